-- When a study was finished (its report's time, else the time it was
-- taken) as a column worked out from the two, stored nowhere: the
-- worklist's studies finished today are reached through its index as the
-- hosted edition reaches them (there, under row-level security, an index of
-- the expression is not searched).
ALTER TABLE radiology_studies ADD COLUMN done_at TIMESTAMP GENERATED ALWAYS AS (COALESCE(reported_at, taken_at)) VIRTUAL;
DROP INDEX idx_radiology_studies_done;
CREATE INDEX idx_radiology_studies_done ON radiology_studies (status, done_at);
