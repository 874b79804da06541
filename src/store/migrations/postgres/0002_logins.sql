-- Which clinic and staff member an e-mail address signs in to; read before
-- any clinic is known, so it stays outside the isolation. It holds routing
-- only: no password, name or role.
CREATE TABLE logins (
  email TEXT PRIMARY KEY CHECK (email = LOWER(email) AND email <> ''),
  clinic_id BIGINT NOT NULL REFERENCES clinics (id) ON DELETE CASCADE,
  staff_id BIGINT NOT NULL REFERENCES staff (id) ON DELETE CASCADE,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_logins_clinic ON logins (clinic_id);
