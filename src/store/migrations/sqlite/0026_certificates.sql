-- Certificates issued from a visit; never edited, only cancelled.
CREATE TABLE certificates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  number TEXT NOT NULL,
  visit_id INTEGER NOT NULL REFERENCES visits (id),
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  doctor_id INTEGER NOT NULL REFERENCES staff (id),
  kind TEXT NOT NULL CHECK (kind IN ('medical_leave', 'fitness_resume', 'fitness_activity')),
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
CREATE UNIQUE INDEX idx_certificates_number ON certificates (number);
CREATE INDEX idx_certificates_visit ON certificates (visit_id);
CREATE INDEX idx_certificates_patient ON certificates (patient_id);
