-- A home collection's visit stays registered for good: it takes no token
-- and is never called. The visit now carries that mark, so the index of the
-- unfinished visits leaves it out and the day's lists no longer pass over
-- every collection the clinic has ever booked. The tables' owner reaches
-- every clinic's rows while row security is not forced on them, which
-- lasts only inside this migration's transaction.
ALTER TABLE visits ADD COLUMN home_collection BIGINT NOT NULL DEFAULT 0 CHECK (home_collection IN (0, 1));
ALTER TABLE visits NO FORCE ROW LEVEL SECURITY;
ALTER TABLE home_collections NO FORCE ROW LEVEL SECURITY;
UPDATE visits v SET home_collection = 1
FROM home_collections h WHERE h.visit_id = v.id AND h.clinic_id = v.clinic_id;
ALTER TABLE home_collections FORCE ROW LEVEL SECURITY;
ALTER TABLE visits FORCE ROW LEVEL SECURITY;
DROP INDEX idx_visits_unfinished;
CREATE INDEX idx_visits_unfinished ON visits (clinic_id, token_date, status, doctor_id)
  WHERE status IN ('registered', 'waiting', 'with_doctor', 'in_service')
    AND (home_collection = 0 OR status <> 'registered');
