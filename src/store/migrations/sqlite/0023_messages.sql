-- WhatsApp consent and the outbox of patient messages.
ALTER TABLE patients ADD COLUMN whatsapp_consent_at TIMESTAMP;

CREATE TABLE messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  kind TEXT NOT NULL CHECK (kind IN ('appointment', 'follow_up', 'report')),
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
CREATE UNIQUE INDEX idx_messages_once ON messages (kind, ref_id);
CREATE INDEX idx_messages_due ON messages (status, due_at);
CREATE INDEX idx_messages_patient ON messages (patient_id);
