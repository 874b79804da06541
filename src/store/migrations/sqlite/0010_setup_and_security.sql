-- Accepted agreements, sign-in attempts, applied updates and backups taken;
-- the settings of first-run setup, backups and the lockout.
CREATE TABLE agreements (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL CHECK (kind IN ('terms', 'privacy')),
  version TEXT NOT NULL,
  accepted_by TEXT NOT NULL,
  accepted_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (kind, version)
);

CREATE TABLE auth_attempts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  staff_id INTEGER REFERENCES staff (id) ON DELETE CASCADE,
  succeeded INTEGER NOT NULL CHECK (succeeded IN (0, 1)),
  ip TEXT NOT NULL DEFAULT '',
  user_agent TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_auth_attempts_staff ON auth_attempts (staff_id, created_at);

CREATE TABLE updates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  version TEXT NOT NULL,
  from_version TEXT NOT NULL DEFAULT '',
  applied_by INTEGER REFERENCES staff (id),
  applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  result TEXT NOT NULL DEFAULT 'installed' CHECK (result IN ('installed', 'rolled_back', 'failed')),
  backup_path TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT ''
);

CREATE TABLE backups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  reason TEXT NOT NULL DEFAULT 'manual' CHECK (reason IN ('manual', 'scheduled', 'pre_update')),
  taken_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT INTO settings (key, value) VALUES
  ('storage.backup_dir', ''),
  ('setup.completed', ''),
  ('security.lockout_minutes', '15'),
  ('security.max_attempts', '5')
  ON CONFLICT DO NOTHING;
