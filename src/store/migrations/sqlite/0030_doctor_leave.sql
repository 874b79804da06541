-- Leave, running late, and what booked patients were told.
CREATE TABLE doctor_leave (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  doctor_id INTEGER NOT NULL REFERENCES staff (id),
  from_day TEXT NOT NULL,
  to_day TEXT NOT NULL,
  part TEXT NOT NULL DEFAULT 'day' CHECK (part IN ('day', 'morning', 'evening')),
  reason TEXT NOT NULL DEFAULT '',
  marked_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  removed_by INTEGER REFERENCES staff (id),
  removed_at TIMESTAMP,
  CHECK (to_day >= from_day)
);
CREATE INDEX idx_doctor_leave_doctor ON doctor_leave (doctor_id, to_day);

CREATE TABLE doctor_delays (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  doctor_id INTEGER NOT NULL REFERENCES staff (id),
  day TEXT NOT NULL,
  minutes INTEGER NOT NULL CHECK (minutes BETWEEN 5 AND 300),
  marked_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX idx_doctor_delays_day ON doctor_delays (doctor_id, day);

CREATE TABLE appointment_notices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  appointment_id INTEGER NOT NULL REFERENCES appointments (id),
  reason TEXT NOT NULL CHECK (reason IN ('leave', 'timetable', 'late')),
  text TEXT NOT NULL,
  created_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_appointment_notices_appointment ON appointment_notices (appointment_id);

-- The outbox is rebuilt to admit the kind 'notice', every row kept.
CREATE TABLE messages_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  kind TEXT NOT NULL CHECK (kind IN ('appointment', 'follow_up', 'report', 'vaccine', 'notice')),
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
