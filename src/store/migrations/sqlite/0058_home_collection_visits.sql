-- A home collection's visit stays registered for good: it takes no token
-- and is never called. The visit now carries that mark, so the index of the
-- unfinished visits leaves it out and the day's lists no longer pass over
-- every collection the clinic has ever booked.
ALTER TABLE visits ADD COLUMN home_collection INTEGER NOT NULL DEFAULT 0 CHECK (home_collection IN (0, 1));
UPDATE visits SET home_collection = 1 WHERE id IN (SELECT visit_id FROM home_collections);
-- The queues' condition names the same terms, word for word.
DROP INDEX idx_visits_unfinished;
CREATE INDEX idx_visits_unfinished ON visits (token_date, status, doctor_id)
  WHERE status IN ('registered', 'waiting', 'with_doctor', 'in_service')
    AND (home_collection = 0 OR status <> 'registered');
