-- Who opened, printed or exported whose record.
CREATE TABLE record_access (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  staff_id INTEGER NOT NULL REFERENCES staff (id),
  patient_id INTEGER NOT NULL REFERENCES patients (id) ON DELETE CASCADE,
  action TEXT NOT NULL DEFAULT 'view',
  context TEXT NOT NULL DEFAULT '',
  ip TEXT NOT NULL DEFAULT '',
  at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_record_access_patient ON record_access (patient_id, at);
CREATE INDEX idx_record_access_at ON record_access (at);
