-- When a study was finished (its report's time, else the time it was
-- taken) as a column kept from the two: the worklist's studies finished
-- today are reached through its index. An index of the expression
-- COALESCE(reported_at, taken_at) is not searched under row-level
-- security (the planner searches an index only by a condition it knows
-- cannot leak what it reads), so the worklist read every study the clinic
-- ever had.
ALTER TABLE radiology_studies ADD COLUMN done_at TIMESTAMP GENERATED ALWAYS AS (COALESCE(reported_at, taken_at)) STORED;
DROP INDEX idx_radiology_studies_done;
CREATE INDEX idx_radiology_studies_done ON radiology_studies (clinic_id, status, done_at);
