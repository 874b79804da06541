-- A prescribed drug, a pharmacy order and a casualty bill's line are
-- matched to the first active medicine of their name, ignoring case, once
-- for every line a list shows: reached by the name in lower case (a column
-- worked out from the name, stored nowhere) through its index, never by
-- reading the whole catalogue for each line.
ALTER TABLE medicines ADD COLUMN name_lower TEXT GENERATED ALWAYS AS (LOWER(name)) VIRTUAL;
CREATE INDEX idx_medicines_lower_name ON medicines (name_lower) WHERE active = 1;
