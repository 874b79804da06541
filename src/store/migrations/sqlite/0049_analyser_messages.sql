-- Each message an analyser delivered, kept once: the runs filed from it
-- refer to it rather than each carrying its whole text (raw stays for the
-- runs filed before).
CREATE TABLE analyser_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  analyser_id INTEGER NOT NULL REFERENCES analysers (id),
  text TEXT NOT NULL DEFAULT '',
  received_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

ALTER TABLE analyser_runs ADD COLUMN message_id INTEGER REFERENCES analyser_messages (id);
