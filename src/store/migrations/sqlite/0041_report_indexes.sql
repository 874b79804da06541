-- The owner's reports sum the bills paid in a period, their lines and the
-- day's payments. These indexes carry the columns those sums read, so a
-- report walks the index alone instead of fetching every row; each takes
-- the place of the narrower index it starts with. Rows of one key keep coming
-- out in the order they were added (id next after the key).
DROP INDEX idx_invoices_paid_at;
CREATE INDEX idx_invoices_paid_at ON invoices (paid_at, id, status, total_paise, patient_id, visit_id);
DROP INDEX idx_invoice_items_invoice;
CREATE INDEX idx_invoice_items_invoice ON invoice_items (invoice_id, id, category, amount_paise);
DROP INDEX idx_payments_day;
CREATE INDEX idx_payments_day ON payments (created_at, id, mode, amount_paise, invoice_id, collected_by);
