-- A credit note is filed under the till whose drawer paid it. Until a
-- refund was given at the till that took its bill's money, every credit
-- note was given at, and filed under, its bill's own till, and its cash came
-- out of that till's drawer. The upgrade that brought the new rule in
-- (0057_refund_money_till) moved those to the till of their bill's last
-- payment; each it moved goes back. What it moved is known: a credit note
-- given before it ran (stamped earlier than its record, both by the
-- server's clock) that stands under another till than its bill's. Nothing
-- else ever changes a credit note's till, and those given since stand
-- under the till that took the money, which gave them: they keep it.
UPDATE refunds SET till = (SELECT i.till FROM invoices i WHERE i.id = refunds.invoice_id)
WHERE created_at < (SELECT applied_at FROM schema_migrations WHERE version = '0057_refund_money_till')
  AND till <> (SELECT i.till FROM invoices i WHERE i.id = refunds.invoice_id);
