-- What a pharmacy bill raised without settling will hand over once it is
-- paid: one row per bill line, taken off the shelf (and turned into a
-- dispenses row) by the settlement. batch_id NULL lets the settlement choose.
CREATE TABLE dispense_holds (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_item_id INTEGER NOT NULL REFERENCES invoice_items (id) ON DELETE CASCADE,
  prescription_id INTEGER REFERENCES prescriptions (id),
  medicine_id INTEGER NOT NULL REFERENCES medicines (id),
  batch_id INTEGER REFERENCES medicine_batches (id),
  qty INTEGER NOT NULL CHECK (qty > 0),
  substituted INTEGER NOT NULL DEFAULT 0 CHECK (substituted IN (0, 1)),
  held_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_dispense_holds_invoice_item ON dispense_holds (invoice_item_id);
