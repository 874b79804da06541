-- Open password-reset links, stored only as the hash of their token. A reset
-- begins before anyone is signed in, so the table stays outside the
-- isolation and carries the clinic the rest of the reset binds to.
CREATE TABLE password_resets (
  token_hash TEXT PRIMARY KEY,
  clinic_id BIGINT NOT NULL REFERENCES clinics (id) ON DELETE CASCADE,
  staff_id BIGINT NOT NULL REFERENCES staff (id) ON DELETE CASCADE,
  email TEXT NOT NULL,
  expires_at TIMESTAMP NOT NULL,
  used_at TIMESTAMP,
  requested_ip TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_password_resets_staff ON password_resets (staff_id, created_at);
CREATE INDEX idx_password_resets_expiry ON password_resets (expires_at);
