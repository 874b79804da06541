-- A lab order may have several report files; the single report path of a result becomes its first file.
CREATE TABLE lab_report_files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  order_id INTEGER NOT NULL REFERENCES orders (id) ON DELETE CASCADE,
  stored_path TEXT NOT NULL,
  original_name TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  content_hash TEXT NOT NULL DEFAULT '',
  duplicate_of INTEGER REFERENCES lab_report_files (id),
  duplicate_why TEXT NOT NULL DEFAULT '',
  attached_by INTEGER REFERENCES staff (id),
  attached_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_report_files_order ON lab_report_files (order_id, id);

INSERT INTO lab_report_files (order_id, stored_path, original_name, attached_by, attached_at)
SELECT order_id,
       report_path,
       substr(report_path, length(rtrim(report_path, replace(report_path, '/', ''))) + 1),
       entered_by,
       COALESCE(NULLIF(completed_at, ''), CURRENT_TIMESTAMP)
FROM lab_results
WHERE report_path <> ''
ORDER BY id;

ALTER TABLE lab_results DROP COLUMN report_path;
