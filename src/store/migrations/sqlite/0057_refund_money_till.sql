-- A refund comes out of the drawer that took the bill's money: a pharmacy
-- bill paid at the reception desk is refunded there. Credit notes given
-- before were filed under the bill's own till; each is put under the till
-- that took its bill's payment, where that till is known.
UPDATE refunds SET till = (
    SELECT p.till FROM payments p WHERE p.invoice_id = refunds.invoice_id ORDER BY p.id DESC LIMIT 1)
WHERE (SELECT p.till FROM payments p WHERE p.invoice_id = refunds.invoice_id ORDER BY p.id DESC LIMIT 1)
      <> till;
