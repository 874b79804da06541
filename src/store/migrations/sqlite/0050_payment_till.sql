-- The till that took each payment: a pharmacy bill may be paid at the
-- reception desk, its money then in the reception's drawer. Payments from
-- before this name none and count at their bill's till, except a pharmacy
-- bill's taken by a receptionist, which only the desk could have taken.
ALTER TABLE payments ADD COLUMN till TEXT CHECK (till IN ('reception', 'pharmacy'));
UPDATE payments SET till = 'reception'
WHERE invoice_id IN (SELECT id FROM invoices WHERE till = 'pharmacy')
  AND collected_by IN (SELECT id FROM staff WHERE role = 'receptionist');
