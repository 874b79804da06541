-- The owner's reports sum the bills paid in a period, their lines and the
-- day's payments. These indexes carry the columns those sums read, so a
-- report can scan the index alone; each takes the place of the narrower
-- index it starts with.
DROP INDEX idx_invoices_paid_at;
CREATE INDEX idx_invoices_paid_at ON invoices (clinic_id, paid_at) INCLUDE (status, total_paise, patient_id, visit_id);
DROP INDEX idx_invoice_items_invoice;
CREATE INDEX idx_invoice_items_invoice ON invoice_items (invoice_id) INCLUDE (category, amount_paise);
DROP INDEX idx_payments_day;
CREATE INDEX idx_payments_day ON payments (clinic_id, created_at) INCLUDE (mode, amount_paise, invoice_id, collected_by);
