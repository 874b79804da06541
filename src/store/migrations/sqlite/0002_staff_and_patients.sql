-- Staff with their sessions; patients and their visits.
CREATE TABLE staff (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('receptionist', 'doctor', 'nurse', 'lab', 'pharmacist', 'owner')),
  pin_hash TEXT NOT NULL,
  speciality TEXT NOT NULL DEFAULT '',
  qualifications TEXT NOT NULL DEFAULT '',
  council_reg_no TEXT NOT NULL DEFAULT '',
  signature_path TEXT NOT NULL DEFAULT '',
  discount_cap_percent INTEGER NOT NULL DEFAULT 0 CHECK (discount_cap_percent BETWEEN 0 AND 100),
  can_approve_discount INTEGER NOT NULL DEFAULT 0 CHECK (can_approve_discount IN (0, 1)),
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  must_change_pin INTEGER NOT NULL DEFAULT 0 CHECK (must_change_pin IN (0, 1)),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_staff_role ON staff (role) WHERE active = 1;

CREATE TABLE sessions (
  token TEXT PRIMARY KEY,
  staff_id INTEGER NOT NULL REFERENCES staff (id) ON DELETE CASCADE,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  expires_at TIMESTAMP NOT NULL,
  user_agent TEXT NOT NULL DEFAULT '',
  ip TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_sessions_staff ON sessions (staff_id);
CREATE INDEX idx_sessions_expiry ON sessions (expires_at);

CREATE TABLE patients (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  code TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  phone TEXT NOT NULL DEFAULT '',
  age_years INTEGER,
  date_of_birth TEXT,
  sex TEXT NOT NULL DEFAULT '' CHECK (sex IN ('', 'male', 'female', 'other')),
  blood_group TEXT NOT NULL DEFAULT '',
  address TEXT NOT NULL DEFAULT '',
  allergies TEXT NOT NULL DEFAULT '',
  conditions TEXT NOT NULL DEFAULT '',
  national_id TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_patients_phone ON patients (phone);
CREATE INDEX idx_patients_name ON patients (name);

CREATE TABLE visits (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  token TEXT,
  token_date TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'op' CHECK (kind IN ('op', 'casualty')),
  doctor_id INTEGER REFERENCES staff (id),
  reason TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'registered'
    CHECK (status IN ('registered', 'waiting', 'with_doctor', 'in_service', 'closed', 'cancelled')),
  arrived_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  called_at TIMESTAMP,
  closed_at TIMESTAMP,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
-- One token per day and series; visits without a token yet are not counted.
CREATE UNIQUE INDEX idx_visits_token_per_day ON visits (token_date, token) WHERE token IS NOT NULL;
CREATE INDEX idx_visits_patient ON visits (patient_id);
CREATE INDEX idx_visits_doctor_day ON visits (doctor_id, token_date);
CREATE INDEX idx_visits_open ON visits (token_date, status);
