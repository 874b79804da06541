-- The queues hold today's visits and the earlier days' visits not yet
-- closed or cancelled: the earlier days are reached through an index of the
-- unfinished visits alone (the queues' condition names the same statuses).
CREATE INDEX idx_visits_unfinished ON visits (clinic_id, token_date, status, doctor_id)
  WHERE status IN ('registered', 'waiting', 'with_doctor', 'in_service');
-- Whether a visit is a home collection's, and whether it came from an
-- appointment (a session's walk-ins), asked of one visit at a time.
CREATE INDEX idx_home_collections_visit ON home_collections (visit_id);
CREATE INDEX idx_appointments_visit ON appointments (visit_id);
-- An earlier day's visit closed on the day is the day's too: reached by the
-- time it was closed, never by walking the closed history.
CREATE INDEX idx_visits_closed ON visits (clinic_id, closed_at) WHERE status = 'closed';
