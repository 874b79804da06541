-- A consumable handed over against a work order is dispensed against the
-- order's bill line, so the line's cost is what left the shelf. Those
-- handed over before left only their stock movements (logged against the
-- order): each gets the dispenses row it would have had, in its own
-- clinic, marked substituted when it was not the medicine of the order's
-- name. The tables' owner reaches every clinic's rows while row security
-- is not forced on them, which lasts only inside this migration's
-- transaction.
ALTER TABLE stock_movements NO FORCE ROW LEVEL SECURITY;
ALTER TABLE orders NO FORCE ROW LEVEL SECURITY;
ALTER TABLE medicines NO FORCE ROW LEVEL SECURITY;
ALTER TABLE dispenses NO FORCE ROW LEVEL SECURITY;
INSERT INTO dispenses (clinic_id, invoice_item_id, medicine_id, batch_id, qty, substituted, dispensed_by,
                       dispensed_at)
SELECT sm.clinic_id, o.invoice_item_id, sm.medicine_id, sm.batch_id, -sm.delta,
       CASE WHEN EXISTS (SELECT 1 FROM medicines m WHERE m.id = sm.medicine_id AND m.clinic_id = sm.clinic_id
                         AND LOWER(m.name) = LOWER(o.description)) THEN 0 ELSE 1 END,
       sm.created_by, sm.created_at
FROM stock_movements sm JOIN orders o ON o.id = sm.ref_id AND o.clinic_id = sm.clinic_id
WHERE sm.ref_type = 'order' AND sm.reason = 'dispense' AND sm.delta < 0 AND o.invoice_item_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM dispenses d WHERE d.invoice_item_id = o.invoice_item_id)
ORDER BY sm.id;
ALTER TABLE dispenses FORCE ROW LEVEL SECURITY;
ALTER TABLE medicines FORCE ROW LEVEL SECURITY;
ALTER TABLE orders FORCE ROW LEVEL SECURITY;
ALTER TABLE stock_movements FORCE ROW LEVEL SECURITY;
