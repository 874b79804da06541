-- The queues hold today's visits and the earlier days' visits not yet
-- closed or cancelled. The earlier days are reached through an index of the
-- unfinished visits alone (the queues' condition names the same statuses),
-- so a list costs the visits still open, not the clinic's whole history;
-- the doctor on it lets a doctor's list and the nurse's pass over the other
-- rows without reading them.
CREATE INDEX idx_visits_unfinished ON visits (token_date, status, doctor_id)
  WHERE status IN ('registered', 'waiting', 'with_doctor', 'in_service');
-- A doctor's day by the day first: led by the doctor, the index drew a
-- doctor's list over every visit the doctor ever had.
DROP INDEX idx_visits_doctor_day;
CREATE INDEX idx_visits_day_doctor ON visits (token_date, doctor_id);
-- Whether a visit is a home collection's, and whether it came from an
-- appointment (a session's walk-ins), asked of one visit at a time.
CREATE INDEX idx_home_collections_visit ON home_collections (visit_id);
CREATE INDEX idx_appointments_visit ON appointments (visit_id);
-- An earlier day's visit closed on the day is the day's too: reached by the
-- time it was closed, never by walking the closed history.
CREATE INDEX idx_visits_closed ON visits (closed_at) WHERE status = 'closed';
