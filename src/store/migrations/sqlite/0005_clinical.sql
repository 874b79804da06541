-- The clinical record of a visit: vitals, notes, prescriptions, advice and lab results.
CREATE TABLE vitals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  visit_id INTEGER NOT NULL REFERENCES visits (id) ON DELETE CASCADE,
  bp_systolic INTEGER,
  bp_diastolic INTEGER,
  pulse INTEGER,
  temp_f REAL,
  spo2 INTEGER,
  weight_kg REAL,
  recorded_by INTEGER REFERENCES staff (id),
  recorded_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_vitals_visit ON vitals (visit_id);

CREATE TABLE consultations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  visit_id INTEGER NOT NULL REFERENCES visits (id) ON DELETE CASCADE,
  doctor_id INTEGER NOT NULL REFERENCES staff (id),
  complaint TEXT NOT NULL DEFAULT '',
  examination TEXT NOT NULL DEFAULT '',
  diagnosis TEXT NOT NULL DEFAULT '',
  icd_code TEXT NOT NULL DEFAULT '',
  advice TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_consultations_visit ON consultations (visit_id);

CREATE TABLE prescriptions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  visit_id INTEGER NOT NULL REFERENCES visits (id) ON DELETE CASCADE,
  drug TEXT NOT NULL,
  medicine_id INTEGER,
  dose TEXT NOT NULL DEFAULT '',
  frequency TEXT NOT NULL DEFAULT '',
  days INTEGER,
  instructions TEXT NOT NULL DEFAULT '',
  prescribed_by INTEGER REFERENCES staff (id),
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_prescriptions_visit ON prescriptions (visit_id);

CREATE TABLE advised_outside (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  visit_id INTEGER NOT NULL REFERENCES visits (id) ON DELETE CASCADE,
  rate_item_id INTEGER REFERENCES rate_items (id),
  text TEXT NOT NULL,
  advised_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_advised_visit ON advised_outside (visit_id);

CREATE TABLE lab_results (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  order_id INTEGER NOT NULL UNIQUE REFERENCES orders (id) ON DELETE CASCADE,
  remarks TEXT NOT NULL DEFAULT '',
  report_path TEXT NOT NULL DEFAULT '',
  entered_by INTEGER REFERENCES staff (id),
  completed_at TIMESTAMP
);

CREATE TABLE lab_result_values (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  lab_result_id INTEGER NOT NULL REFERENCES lab_results (id) ON DELETE CASCADE,
  analyte TEXT NOT NULL,
  value_num REAL,
  value_text TEXT NOT NULL DEFAULT '',
  unit TEXT NOT NULL DEFAULT '',
  ref_low REAL,
  ref_high REAL,
  flag TEXT NOT NULL DEFAULT 'normal' CHECK (flag IN ('normal', 'low', 'high')),
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_lab_values_result ON lab_result_values (lab_result_id);
