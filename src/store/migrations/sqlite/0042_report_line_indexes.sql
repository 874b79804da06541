-- The dashboard's best sellers, the revenue by source and the pharmacy
-- margin read every line of the period's bills, and the margin and the cost
-- of goods sold read what was dispensed against each line. These indexes
-- carry every column those reads take, so they walk the index alone instead
-- of fetching each line and each dispense from the table; each takes the
-- place of the narrower index it starts with. Lines of one bill keep coming
-- out in the order they were added (id next after the bill).
DROP INDEX idx_invoice_items_invoice;
CREATE INDEX idx_invoice_items_invoice ON invoice_items (invoice_id, id, category, amount_paise, package_id,
  rate_item_id, qty, unit_price_paise, discount_paise, description);
DROP INDEX idx_dispenses_invoice_item;
CREATE INDEX idx_dispenses_invoice_item ON dispenses (invoice_item_id, batch_id, qty);
