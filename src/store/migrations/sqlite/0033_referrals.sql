-- How patients came: referring doctors, camps and online listings; referral reply letters.
CREATE TABLE referrers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL CHECK (kind IN ('doctor', 'camp', 'online')),
  name TEXT NOT NULL,
  place TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_referrers_kind ON referrers (kind, name);

ALTER TABLE patients ADD COLUMN came_through TEXT NOT NULL DEFAULT ''
  CHECK (came_through IN ('', 'walk_in', 'doctor', 'patient', 'camp', 'online'));
ALTER TABLE patients ADD COLUMN referrer_id INTEGER REFERENCES referrers (id);
ALTER TABLE patients ADD COLUMN referral_note TEXT NOT NULL DEFAULT '';

ALTER TABLE consultations ADD COLUMN refer_to INTEGER REFERENCES staff (id);

-- Certificates are rebuilt to admit the kind 'referral_reply', every row kept.
CREATE TABLE certificates_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  number TEXT NOT NULL,
  visit_id INTEGER NOT NULL REFERENCES visits (id),
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  doctor_id INTEGER NOT NULL REFERENCES staff (id),
  kind TEXT NOT NULL CHECK (kind IN ('medical_leave', 'fitness_resume', 'fitness_activity', 'referral_reply')),
  diagnosis TEXT NOT NULL DEFAULT '',
  rest_from TEXT NOT NULL DEFAULT '',
  rest_until TEXT NOT NULL DEFAULT '',
  activity TEXT NOT NULL DEFAULT '',
  remarks TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL,
  issued_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  cancelled_at TIMESTAMP,
  cancelled_by INTEGER REFERENCES staff (id),
  cancel_reason TEXT NOT NULL DEFAULT ''
);
INSERT INTO certificates_new (id, number, visit_id, patient_id, doctor_id, kind, diagnosis, rest_from,
                              rest_until, activity, remarks, body, issued_at, cancelled_at, cancelled_by,
                              cancel_reason)
SELECT id, number, visit_id, patient_id, doctor_id, kind, diagnosis, rest_from, rest_until, activity, remarks,
       body, issued_at, cancelled_at, cancelled_by, cancel_reason
FROM certificates;
DROP TABLE certificates;
ALTER TABLE certificates_new RENAME TO certificates;
CREATE UNIQUE INDEX idx_certificates_number ON certificates (number);
CREATE INDEX idx_certificates_visit ON certificates (visit_id);
CREATE INDEX idx_certificates_patient ON certificates (patient_id);
