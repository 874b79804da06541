-- The address each analyser message came from over the network; empty for
-- an imported file and for messages kept before the address was recorded.
ALTER TABLE analyser_messages ADD COLUMN from_address TEXT NOT NULL DEFAULT '';
-- An analyser's messages by the address they came from, the runs of a
-- message, and an analyser's runs by time: who sent its results lately.
CREATE INDEX idx_analyser_messages_from ON analyser_messages (analyser_id, from_address);
CREATE INDEX idx_analyser_runs_message ON analyser_runs (message_id);
CREATE INDEX idx_analyser_runs_analyser ON analyser_runs (analyser_id, received_at);

-- A lab value past a panic limit is flagged low or high though its test has
-- no reference range. Values filed before then without a flag, for which a
-- call was recorded as past a panic limit, are flagged against the panic
-- limits their test has now (its analyser code's for that analyte, else the
-- test's own); a value inside them keeps no flag.
UPDATE lab_result_values SET flag = CASE
    WHEN value_num < COALESCE(
        (SELECT c.panic_low FROM lab_results lr JOIN orders o ON o.id = lr.order_id
         JOIN analyser_codes c ON c.rate_item_id = o.rate_item_id AND c.analyte = lab_result_values.analyte
         WHERE lr.id = lab_result_values.lab_result_id AND c.panic_low IS NOT NULL ORDER BY c.id LIMIT 1),
        (SELECT ri.panic_low FROM lab_results lr JOIN orders o ON o.id = lr.order_id
         JOIN rate_items ri ON ri.id = o.rate_item_id WHERE lr.id = lab_result_values.lab_result_id)) THEN 'low'
    WHEN value_num > COALESCE(
        (SELECT c.panic_high FROM lab_results lr JOIN orders o ON o.id = lr.order_id
         JOIN analyser_codes c ON c.rate_item_id = o.rate_item_id AND c.analyte = lab_result_values.analyte
         WHERE lr.id = lab_result_values.lab_result_id AND c.panic_high IS NOT NULL ORDER BY c.id LIMIT 1),
        (SELECT ri.panic_high FROM lab_results lr JOIN orders o ON o.id = lr.order_id
         JOIN rate_items ri ON ri.id = o.rate_item_id WHERE lr.id = lab_result_values.lab_result_id)) THEN 'high'
    ELSE flag END
WHERE flag = '' AND value_num IS NOT NULL AND EXISTS (
    SELECT 1 FROM lab_results lr JOIN critical_calls cc ON cc.order_id = lr.order_id
    WHERE lr.id = lab_result_values.lab_result_id AND cc.analyte = lab_result_values.analyte);
