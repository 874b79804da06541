-- The language a patient reads, for the prescription.
ALTER TABLE patients ADD COLUMN language TEXT NOT NULL DEFAULT '';
