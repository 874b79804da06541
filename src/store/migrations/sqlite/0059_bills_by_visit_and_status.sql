-- Whether a visit has a bill paid, or one still unpaid, is answered from
-- the index alone: the day's lists ask it of every registered visit of an
-- earlier day, and a registration whose bill is never paid stays
-- registered, so those questions grow with the clinic's years.
DROP INDEX idx_invoices_visit;
CREATE INDEX idx_invoices_visit ON invoices (visit_id, status);
