-- A prescribed drug, a pharmacy order and a casualty bill's line are
-- matched to the first active medicine of their name, ignoring case, once
-- for every line a list shows: reached by the name in lower case through
-- its index, never by reading the whole catalogue for each line. A column
-- kept from the name, not an index of LOWER(name): under row-level
-- security the planner searches an index only by a condition whose
-- functions on the table's columns cannot leak what they read, and LOWER
-- is not marked so.
ALTER TABLE medicines ADD COLUMN name_lower TEXT GENERATED ALWAYS AS (lower(name)) STORED;
CREATE INDEX idx_medicines_lower_name ON medicines (clinic_id, name_lower, id) WHERE active = 1;
