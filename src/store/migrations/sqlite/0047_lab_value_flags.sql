-- A lab value with nothing to compare (no number, or neither bound of a
-- reference range) has no flag: ''. The values table is rebuilt to admit it,
-- every row kept; a value stored as normal without anything to compare
-- loses that flag.
CREATE TABLE lab_result_values_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  lab_result_id INTEGER NOT NULL REFERENCES lab_results (id) ON DELETE CASCADE,
  analyte TEXT NOT NULL,
  value_num REAL,
  value_text TEXT NOT NULL DEFAULT '',
  unit TEXT NOT NULL DEFAULT '',
  ref_low REAL,
  ref_high REAL,
  flag TEXT NOT NULL DEFAULT '' CHECK (flag IN ('', 'normal', 'low', 'high')),
  sort_order INTEGER NOT NULL DEFAULT 0,
  original TEXT NOT NULL DEFAULT ''
);
INSERT INTO lab_result_values_new (id, lab_result_id, analyte, value_num, value_text, unit, ref_low, ref_high,
                                   flag, sort_order, original)
SELECT id, lab_result_id, analyte, value_num, value_text, unit, ref_low, ref_high,
       CASE WHEN flag = 'normal' AND (value_num IS NULL OR (ref_low IS NULL AND ref_high IS NULL)) THEN ''
            ELSE flag END,
       sort_order, original
FROM lab_result_values;
DROP TABLE lab_result_values;
ALTER TABLE lab_result_values_new RENAME TO lab_result_values;
CREATE INDEX idx_lab_values_result ON lab_result_values (lab_result_id);
