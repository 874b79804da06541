-- Doctors' weekly timetables, how they book, and token bookings within a session.
CREATE TABLE doctor_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  doctor_id INTEGER NOT NULL REFERENCES staff (id),
  weekday INTEGER NOT NULL CHECK (weekday BETWEEN 0 AND 6),
  starts TEXT NOT NULL,
  ends TEXT NOT NULL,
  weeks TEXT NOT NULL DEFAULT '',
  CHECK (ends > starts)
);
CREATE INDEX idx_doctor_sessions_doctor ON doctor_sessions (doctor_id, weekday);

ALTER TABLE staff ADD COLUMN booking TEXT NOT NULL DEFAULT 'slots' CHECK (booking IN ('slots', 'tokens'));
ALTER TABLE staff ADD COLUMN session_limit INTEGER NOT NULL DEFAULT 0 CHECK (session_limit BETWEEN 0 AND 500);
ALTER TABLE staff ADD COLUMN room TEXT NOT NULL DEFAULT '';
ALTER TABLE staff ADD COLUMN consultation_item_id INTEGER REFERENCES rate_items (id);
ALTER TABLE staff ADD COLUMN review_item_id INTEGER REFERENCES rate_items (id);
ALTER TABLE staff ADD COLUMN review_days INTEGER NOT NULL DEFAULT 0 CHECK (review_days BETWEEN 0 AND 90);

ALTER TABLE appointments ADD COLUMN token_no INTEGER NOT NULL DEFAULT 0;
DROP INDEX idx_appointments_slot;
CREATE UNIQUE INDEX idx_appointments_slot ON appointments (doctor_id, day, slot, token_no)
  WHERE status IN ('booked', 'arrived');
