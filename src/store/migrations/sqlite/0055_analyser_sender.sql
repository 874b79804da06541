-- The address each analyser message came from over the network; empty for
-- an imported file and for messages kept before the address was recorded.
ALTER TABLE analyser_messages ADD COLUMN from_address TEXT NOT NULL DEFAULT '';
-- An analyser's messages by the address they came from, the runs of a
-- message, and an analyser's runs by time: who sent its results lately.
CREATE INDEX idx_analyser_messages_from ON analyser_messages (analyser_id, from_address);
CREATE INDEX idx_analyser_runs_message ON analyser_runs (message_id);
CREATE INDEX idx_analyser_runs_analyser ON analyser_runs (analyser_id, received_at);
