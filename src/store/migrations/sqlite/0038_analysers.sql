-- Laboratory analysers, their code maps, runs and values; panic limits and critical calls; sign-off.
ALTER TABLE rate_items ADD COLUMN panic_low REAL;
ALTER TABLE rate_items ADD COLUMN panic_high REAL;

CREATE TABLE analysers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  discipline TEXT NOT NULL DEFAULT '',
  protocol TEXT NOT NULL DEFAULT 'astm' CHECK (protocol IN ('astm', 'hl7')),
  port INTEGER NOT NULL DEFAULT 0 CHECK (port BETWEEN 0 AND 65535),
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE analyser_codes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  analyser_id INTEGER NOT NULL REFERENCES analysers (id) ON DELETE CASCADE,
  code TEXT NOT NULL,
  rate_item_id INTEGER NOT NULL REFERENCES rate_items (id),
  analyte TEXT NOT NULL,
  unit TEXT NOT NULL DEFAULT '',
  ref_low REAL,
  ref_high REAL,
  panic_low REAL,
  panic_high REAL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  UNIQUE (analyser_id, code)
);

CREATE TABLE analyser_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  analyser_id INTEGER NOT NULL REFERENCES analysers (id),
  sample_number TEXT NOT NULL DEFAULT '',
  sample_id INTEGER REFERENCES lab_samples (id),
  status TEXT NOT NULL DEFAULT 'unmatched' CHECK (status IN ('unmatched', 'to_verify', 'verified', 'rerun')),
  raw TEXT NOT NULL DEFAULT '',
  remarks TEXT NOT NULL DEFAULT '',
  received_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  verified_by INTEGER REFERENCES staff (id),
  verified_at TIMESTAMP
);
CREATE INDEX idx_analyser_runs_status ON analyser_runs (status, received_at);

CREATE TABLE analyser_values (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id INTEGER NOT NULL REFERENCES analyser_runs (id) ON DELETE CASCADE,
  code TEXT NOT NULL,
  value_num REAL,
  value_text TEXT NOT NULL DEFAULT '',
  unit TEXT NOT NULL DEFAULT '',
  ref_low REAL,
  ref_high REAL,
  original TEXT NOT NULL DEFAULT '',
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_analyser_values_run ON analyser_values (run_id);

CREATE TABLE critical_calls (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  order_id INTEGER NOT NULL REFERENCES orders (id),
  analyte TEXT NOT NULL,
  value TEXT NOT NULL,
  told_whom TEXT NOT NULL,
  told_by INTEGER NOT NULL REFERENCES staff (id),
  told_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_critical_calls_order ON critical_calls (order_id);

ALTER TABLE lab_result_values ADD COLUMN original TEXT NOT NULL DEFAULT '';
ALTER TABLE lab_results ADD COLUMN verified_at TIMESTAMP;
ALTER TABLE lab_results ADD COLUMN signed_by INTEGER REFERENCES staff (id);
ALTER TABLE lab_results ADD COLUMN signed_at TIMESTAMP;

ALTER TABLE staff ADD COLUMN signs_lab_reports INTEGER NOT NULL DEFAULT 0 CHECK (signs_lab_reports IN (0, 1));
