-- Refunds as credit notes against a bill, and the lines each amount came off.
CREATE TABLE refunds (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  number TEXT NOT NULL UNIQUE,
  invoice_id INTEGER NOT NULL REFERENCES invoices (id),
  till TEXT NOT NULL CHECK (till IN ('reception', 'pharmacy')),
  mode TEXT NOT NULL CHECK (mode IN ('cash', 'upi', 'card')),
  reference TEXT NOT NULL DEFAULT '',
  amount_paise INTEGER NOT NULL CHECK (amount_paise > 0),
  gst_paise INTEGER NOT NULL DEFAULT 0 CHECK (gst_paise >= 0),
  reason TEXT NOT NULL
    CHECK (reason IN ('doctor_away', 'not_done', 'mistake', 'changed_mind', 'medicine_returned', 'other')),
  note TEXT NOT NULL DEFAULT '',
  given_by INTEGER NOT NULL REFERENCES staff (id),
  approved_by INTEGER NOT NULL REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CHECK (reason <> 'other' OR note <> '')
);
CREATE INDEX idx_refunds_invoice ON refunds (invoice_id);
CREATE INDEX idx_refunds_created ON refunds (created_at);

CREATE TABLE refund_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  refund_id INTEGER NOT NULL REFERENCES refunds (id),
  invoice_item_id INTEGER NOT NULL REFERENCES invoice_items (id),
  amount_paise INTEGER NOT NULL CHECK (amount_paise > 0),
  gst_paise INTEGER NOT NULL DEFAULT 0 CHECK (gst_paise >= 0),
  qty INTEGER NOT NULL DEFAULT 0 CHECK (qty >= 0),
  restocked INTEGER NOT NULL DEFAULT 0 CHECK (restocked IN (0, 1))
);
CREATE INDEX idx_refund_items_refund ON refund_items (refund_id);
CREATE INDEX idx_refund_items_item ON refund_items (invoice_item_id);
