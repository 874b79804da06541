-- Settings and agreements are keyed by clinic, as in the hosted schema.
CREATE TABLE settings_rebuilt (
  clinic_id INTEGER NOT NULL DEFAULT 1,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (clinic_id, key)
);
INSERT INTO settings_rebuilt (clinic_id, key, value, updated_at)
  SELECT 1, key, value, updated_at FROM settings;
DROP TABLE settings;
ALTER TABLE settings_rebuilt RENAME TO settings;

CREATE TABLE agreements_rebuilt (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  clinic_id INTEGER NOT NULL DEFAULT 1,
  kind TEXT NOT NULL CHECK (kind IN ('terms', 'privacy')),
  version TEXT NOT NULL,
  accepted_by TEXT NOT NULL,
  accepted_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (clinic_id, kind, version)
);
INSERT INTO agreements_rebuilt (id, clinic_id, kind, version, accepted_by, accepted_at)
  SELECT id, 1, kind, version, accepted_by, accepted_at FROM agreements;
DROP TABLE agreements;
ALTER TABLE agreements_rebuilt RENAME TO agreements;
