-- Sample tubes with their own numbers, and collections at the patient's home.
ALTER TABLE rate_items ADD COLUMN tube TEXT NOT NULL DEFAULT ''
  CHECK (tube IN ('', 'edta', 'plain', 'fluoride', 'citrate', 'heparin', 'urine', 'stool', 'swab'));
UPDATE rate_items SET tube = 'fluoride' WHERE code = 'LAB-BSF';
UPDATE rate_items SET tube = 'fluoride' WHERE code = 'LAB-BSR';
UPDATE rate_items SET tube = 'edta' WHERE code = 'LAB-CBC';
UPDATE rate_items SET tube = 'plain' WHERE code = 'LAB-TSH';
UPDATE rate_items SET tube = 'edta' WHERE code = 'LAB-A1C';
UPDATE rate_items SET tube = 'plain' WHERE code = 'LAB-LIP';
UPDATE rate_items SET tube = 'urine' WHERE code = 'LAB-URE';

CREATE TABLE home_collections (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  visit_id INTEGER NOT NULL REFERENCES visits (id),
  invoice_id INTEGER REFERENCES invoices (id),
  day TEXT NOT NULL,
  slot TEXT NOT NULL,
  address TEXT NOT NULL,
  collector_id INTEGER REFERENCES staff (id),
  note TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'booked' CHECK (status IN ('booked', 'collected', 'cancelled')),
  created_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  collected_at TIMESTAMP
);
CREATE INDEX idx_home_collections_day ON home_collections (day, slot);

CREATE TABLE lab_samples (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  number TEXT NOT NULL UNIQUE,
  visit_id INTEGER NOT NULL REFERENCES visits (id),
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  tube TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'received' CHECK (status IN ('collected', 'received', 'rejected')),
  home_collection_id INTEGER REFERENCES home_collections (id),
  collected_by INTEGER REFERENCES staff (id),
  collected_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  received_by INTEGER REFERENCES staff (id),
  received_at TIMESTAMP,
  reject_reason TEXT NOT NULL DEFAULT '',
  rejected_by INTEGER REFERENCES staff (id),
  rejected_at TIMESTAMP
);
CREATE INDEX idx_lab_samples_status ON lab_samples (status, collected_at);
CREATE INDEX idx_lab_samples_visit ON lab_samples (visit_id);

ALTER TABLE orders ADD COLUMN sample_id INTEGER REFERENCES lab_samples (id);
CREATE INDEX idx_orders_sample ON orders (sample_id);
