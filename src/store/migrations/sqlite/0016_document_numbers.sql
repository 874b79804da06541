-- Lab results carry a document number once they are made.
ALTER TABLE lab_results ADD COLUMN number TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_lab_results_number ON lab_results (number);
