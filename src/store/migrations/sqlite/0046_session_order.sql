-- The order in which a person's sessions were opened, counted per person:
-- created_at holds whole seconds, so sign-ins within one second could not
-- be told apart when the oldest are ended. Sessions from before this are 0.
ALTER TABLE sessions ADD COLUMN opened_seq INTEGER NOT NULL DEFAULT 0;
