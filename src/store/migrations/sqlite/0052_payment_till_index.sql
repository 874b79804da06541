-- The owner's tills sum the period's payments by the till that took each
-- one: the day index carries that till too, so the sum walks the index
-- alone again instead of reading every payment's row.
DROP INDEX idx_payments_day;
CREATE INDEX idx_payments_day ON payments (created_at, id, mode, amount_paise, invoice_id, collected_by, till);
