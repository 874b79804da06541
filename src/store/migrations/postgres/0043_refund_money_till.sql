-- A refund comes out of the drawer that took the bill's money: a pharmacy
-- bill paid at the reception desk is refunded there. The tables' owner
-- reaches every clinic's rows while row security is not forced on them,
-- which lasts only inside this migration's transaction.
ALTER TABLE payments NO FORCE ROW LEVEL SECURITY;
ALTER TABLE refunds NO FORCE ROW LEVEL SECURITY;
ALTER TABLE invoices NO FORCE ROW LEVEL SECURITY;
ALTER TABLE staff NO FORCE ROW LEVEL SECURITY;
-- Payments from before the till was kept: a pharmacy bill's taken by a
-- receptionist was taken at the desk. Migration 0035 meant to say so, but
-- row security hid every row from it.
UPDATE payments p SET till = 'reception'
FROM invoices i, staff s
WHERE p.till IS NULL AND i.id = p.invoice_id AND i.clinic_id = p.clinic_id AND i.till = 'pharmacy'
  AND s.id = p.collected_by AND s.clinic_id = p.clinic_id AND s.role = 'receptionist';
-- Credit notes given before were filed under the bill's own till; each is
-- put under the till that took its bill's payment, where that till is known.
UPDATE refunds r SET till = (
    SELECT p.till FROM payments p WHERE p.invoice_id = r.invoice_id AND p.clinic_id = r.clinic_id
    ORDER BY p.id DESC LIMIT 1)
WHERE (SELECT p.till FROM payments p WHERE p.invoice_id = r.invoice_id AND p.clinic_id = r.clinic_id
       ORDER BY p.id DESC LIMIT 1) <> r.till;
ALTER TABLE staff FORCE ROW LEVEL SECURITY;
ALTER TABLE invoices FORCE ROW LEVEL SECURITY;
ALTER TABLE refunds FORCE ROW LEVEL SECURITY;
ALTER TABLE payments FORCE ROW LEVEL SECURITY;
