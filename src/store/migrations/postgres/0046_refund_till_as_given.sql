-- A credit note is filed under the till whose drawer paid it. Until a
-- refund was given at the till that took its bill's money, every credit
-- note was given at, and filed under, its bill's own till, and its cash came
-- out of that till's drawer. The upgrade that brought the new rule in
-- (0043_refund_money_till) moved those to the till of their bill's last
-- payment; each it moved goes back. What it moved is known: a credit note
-- given before it ran (stamped earlier than its record, both by the
-- server's clock) that stands under another till than its bill's. Nothing
-- else ever changes a credit note's till, and those given since stand
-- under the till that took the money, which gave them: they keep it. The
-- tables' owner reaches every clinic's rows while row security is not
-- forced on them, which lasts only inside this migration's transaction.
ALTER TABLE refunds NO FORCE ROW LEVEL SECURITY;
ALTER TABLE invoices NO FORCE ROW LEVEL SECURITY;
UPDATE refunds r SET till = i.till
FROM invoices i
WHERE i.id = r.invoice_id AND i.clinic_id = r.clinic_id AND r.till <> i.till
  AND r.created_at < (SELECT applied_at FROM schema_migrations WHERE version = '0043_refund_money_till');
ALTER TABLE invoices FORCE ROW LEVEL SECURITY;
ALTER TABLE refunds FORCE ROW LEVEL SECURITY;
