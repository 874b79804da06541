-- Vaccination doses, and vaccine reminders in the outbox.
CREATE TABLE immunisations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  vaccine TEXT NOT NULL,
  given_on TEXT NOT NULL,
  given_by INTEGER REFERENCES staff (id),
  elsewhere INTEGER NOT NULL DEFAULT 0 CHECK (elsewhere IN (0, 1)),
  place TEXT NOT NULL DEFAULT '',
  batch TEXT NOT NULL DEFAULT '',
  recorded_by INTEGER REFERENCES staff (id),
  recorded_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX idx_immunisations_dose ON immunisations (patient_id, vaccine);

-- The outbox is rebuilt to admit the kind 'vaccine', every row kept.
CREATE TABLE messages_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  kind TEXT NOT NULL CHECK (kind IN ('appointment', 'follow_up', 'report', 'vaccine')),
  ref_id INTEGER NOT NULL,
  phone TEXT NOT NULL,
  body TEXT NOT NULL,
  params TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL DEFAULT 'queued'
    CHECK (status IN ('queued', 'opened', 'sent', 'failed', 'no_consent', 'withdrawn')),
  due_at TIMESTAMP NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  provider_id TEXT NOT NULL DEFAULT '',
  opened_by INTEGER REFERENCES staff (id),
  done_at TIMESTAMP,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO messages_new (id, patient_id, kind, ref_id, phone, body, params, status, due_at, attempts,
                          last_error, provider_id, opened_by, done_at, created_at)
SELECT id, patient_id, kind, ref_id, phone, body, params, status, due_at, attempts,
       last_error, provider_id, opened_by, done_at, created_at
FROM messages;
DROP TABLE messages;
ALTER TABLE messages_new RENAME TO messages;
CREATE UNIQUE INDEX idx_messages_once ON messages (kind, ref_id);
CREATE INDEX idx_messages_due ON messages (status, due_at);
CREATE INDEX idx_messages_patient ON messages (patient_id);
