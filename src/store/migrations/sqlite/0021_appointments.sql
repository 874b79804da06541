-- The appointment book: one live booking per doctor, day and slot.
CREATE TABLE appointments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  doctor_id INTEGER NOT NULL REFERENCES staff (id),
  day TEXT NOT NULL,
  slot TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  specialist INTEGER NOT NULL DEFAULT 0 CHECK (specialist IN (0, 1)),
  status TEXT NOT NULL DEFAULT 'booked' CHECK (status IN ('booked', 'arrived', 'no_show', 'cancelled')),
  visit_id INTEGER REFERENCES visits (id),
  booked_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX idx_appointments_slot ON appointments (doctor_id, day, slot)
  WHERE status IN ('booked', 'arrived');
CREATE INDEX idx_appointments_day ON appointments (day, doctor_id);
CREATE INDEX idx_appointments_patient ON appointments (patient_id);

ALTER TABLE staff ADD COLUMN appointment_minutes INTEGER NOT NULL DEFAULT 15
  CHECK (appointment_minutes BETWEEN 5 AND 120);
