-- In-house radiology: studies, their files, report templates and the Form F records.
ALTER TABLE rate_items ADD COLUMN modality TEXT NOT NULL DEFAULT '' CHECK (modality IN ('', 'xray', 'usg'));
ALTER TABLE rate_items ADD COLUMN reported_by TEXT NOT NULL DEFAULT 'radiologist'
  CHECK (reported_by IN ('radiologist', 'ordering'));

ALTER TABLE staff ADD COLUMN reports_radiology INTEGER NOT NULL DEFAULT 0 CHECK (reports_radiology IN (0, 1));
ALTER TABLE staff ADD COLUMN pcpndt_listed INTEGER NOT NULL DEFAULT 0 CHECK (pcpndt_listed IN (0, 1));

CREATE TABLE radiology_studies (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  visit_id INTEGER NOT NULL REFERENCES visits (id),
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  invoice_item_id INTEGER REFERENCES invoice_items (id) ON DELETE CASCADE,
  rate_item_id INTEGER REFERENCES rate_items (id),
  modality TEXT NOT NULL CHECK (modality IN ('xray', 'usg')),
  description TEXT NOT NULL,
  ordered_by INTEGER REFERENCES staff (id),
  reporting TEXT NOT NULL DEFAULT 'radiologist' CHECK (reporting IN ('radiologist', 'ordering')),
  status TEXT NOT NULL DEFAULT 'pending_payment'
    CHECK (status IN ('pending_payment', 'waiting', 'in_room', 'to_report', 'done', 'reported', 'cancelled')),
  released_at TIMESTAMP,
  pregnant TEXT NOT NULL DEFAULT '' CHECK (pregnant IN ('', 'no', 'yes', 'unsure')),
  taken_by INTEGER REFERENCES staff (id),
  taken_at TIMESTAMP,
  clinical TEXT NOT NULL DEFAULT '',
  findings TEXT NOT NULL DEFAULT '',
  impression TEXT NOT NULL DEFAULT '',
  number TEXT NOT NULL DEFAULT '',
  reported_by INTEGER REFERENCES staff (id),
  reported_at TIMESTAMP,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_radiology_studies_status ON radiology_studies (status, created_at);
CREATE INDEX idx_radiology_studies_patient ON radiology_studies (patient_id);
CREATE INDEX idx_radiology_studies_item ON radiology_studies (invoice_item_id);

CREATE TABLE radiology_files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  study_id INTEGER NOT NULL REFERENCES radiology_studies (id) ON DELETE CASCADE,
  stored_path TEXT NOT NULL,
  original_name TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  content_hash TEXT NOT NULL DEFAULT '',
  attached_by INTEGER REFERENCES staff (id),
  attached_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_radiology_files_study ON radiology_files (study_id);

CREATE TABLE radiology_templates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  modality TEXT NOT NULL CHECK (modality IN ('xray', 'usg')),
  name TEXT NOT NULL,
  findings TEXT NOT NULL DEFAULT '',
  impression TEXT NOT NULL DEFAULT '',
  starred INTEGER NOT NULL DEFAULT 0 CHECK (starred IN (0, 1)),
  created_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX idx_radiology_templates_name ON radiology_templates (modality, name);

CREATE TABLE form_f (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  number TEXT NOT NULL UNIQUE,
  study_id INTEGER NOT NULL UNIQUE REFERENCES radiology_studies (id),
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  relative_name TEXT NOT NULL,
  address TEXT NOT NULL,
  mobile TEXT NOT NULL,
  referred_by TEXT NOT NULL,
  children TEXT NOT NULL,
  lmp TEXT NOT NULL,
  indication TEXT NOT NULL,
  sonologist_id INTEGER REFERENCES staff (id),
  created_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_form_f_created ON form_f (created_at);

CREATE TABLE form_f_notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  form_id INTEGER NOT NULL REFERENCES form_f (id),
  note TEXT NOT NULL,
  created_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_form_f_notes_form ON form_f_notes (form_id);

-- Payout lines are rebuilt to admit the category 'radiology', every row kept.
CREATE TABLE payout_rule_lines_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  rule_id INTEGER NOT NULL REFERENCES payout_rules (id),
  category TEXT NOT NULL DEFAULT ''
    CHECK (category IN ('', 'consultation', 'procedure', 'lab', 'medicine', 'radiology')),
  rate_item_id INTEGER REFERENCES rate_items (id),
  kind TEXT NOT NULL CHECK (kind IN ('share', 'fixed', 'none')),
  share_bp INTEGER NOT NULL DEFAULT 0 CHECK (share_bp BETWEEN 0 AND 10000),
  fixed_paise INTEGER NOT NULL DEFAULT 0 CHECK (fixed_paise >= 0),
  CHECK ((category = '') <> (rate_item_id IS NULL))
);
INSERT INTO payout_rule_lines_new (id, rule_id, category, rate_item_id, kind, share_bp, fixed_paise)
SELECT id, rule_id, category, rate_item_id, kind, share_bp, fixed_paise FROM payout_rule_lines;
DROP TABLE payout_rule_lines;
ALTER TABLE payout_rule_lines_new RENAME TO payout_rule_lines;
CREATE INDEX idx_payout_rule_lines_rule ON payout_rule_lines (rule_id);
