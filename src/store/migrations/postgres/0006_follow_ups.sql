-- The follow-up date a doctor asks for.
ALTER TABLE consultations ADD COLUMN review_on TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_consultations_review ON consultations (clinic_id, review_on) WHERE review_on <> '';
