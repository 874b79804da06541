-- Who put each bill line on the bill, so a line's own discount counts
-- against the cap of the person who gave it. Lines from before this name
-- no one.
ALTER TABLE invoice_items ADD COLUMN added_by BIGINT REFERENCES staff (id);
