-- Bills on the two tills, their lines, payments, discounts, and the work a bill pays for.
CREATE TABLE invoices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  number TEXT NOT NULL UNIQUE,
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  visit_id INTEGER REFERENCES visits (id),
  status TEXT NOT NULL DEFAULT 'pending_payment' CHECK (status IN ('pending_payment', 'paid', 'due', 'cancelled')),
  till TEXT NOT NULL DEFAULT 'reception' CHECK (till IN ('reception', 'pharmacy')),
  subtotal_paise INTEGER NOT NULL DEFAULT 0 CHECK (subtotal_paise >= 0),
  discount_paise INTEGER NOT NULL DEFAULT 0 CHECK (discount_paise >= 0),
  total_paise INTEGER NOT NULL DEFAULT 0 CHECK (total_paise >= 0),
  tax_paise INTEGER NOT NULL DEFAULT 0 CHECK (tax_paise >= 0),
  created_by INTEGER REFERENCES staff (id),
  paid_at TIMESTAMP,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CHECK (total_paise = subtotal_paise - discount_paise),
  CHECK (status <> 'paid' OR paid_at IS NOT NULL)
);
CREATE INDEX idx_invoices_patient ON invoices (patient_id);
CREATE INDEX idx_invoices_visit ON invoices (visit_id);
CREATE INDEX idx_invoices_pending ON invoices (status) WHERE status IN ('pending_payment', 'due');
CREATE INDEX idx_invoices_paid_at ON invoices (paid_at);

CREATE TABLE invoice_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
  rate_item_id INTEGER REFERENCES rate_items (id),
  medicine_id INTEGER,
  description TEXT NOT NULL,
  category TEXT NOT NULL,
  qty INTEGER NOT NULL DEFAULT 1 CHECK (qty > 0),
  unit_price_paise INTEGER NOT NULL CHECK (unit_price_paise >= 0),
  discount_paise INTEGER NOT NULL DEFAULT 0 CHECK (discount_paise >= 0),
  amount_paise INTEGER NOT NULL CHECK (amount_paise >= 0),
  gst_rate_bp INTEGER NOT NULL DEFAULT 0,
  gst_paise INTEGER NOT NULL DEFAULT 0,
  is_custom INTEGER NOT NULL DEFAULT 0 CHECK (is_custom IN (0, 1)),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CHECK (amount_paise = qty * unit_price_paise - discount_paise),
  CHECK (discount_paise <= qty * unit_price_paise)
);
CREATE INDEX idx_invoice_items_invoice ON invoice_items (invoice_id);

CREATE TABLE payments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
  mode TEXT NOT NULL CHECK (mode IN ('cash', 'upi', 'card')),
  amount_paise INTEGER NOT NULL CHECK (amount_paise > 0),
  tendered_paise INTEGER,
  change_paise INTEGER,
  collected_by INTEGER NOT NULL REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_payments_invoice ON payments (invoice_id);
CREATE INDEX idx_payments_day ON payments (created_at);

CREATE TABLE discounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
  invoice_item_id INTEGER REFERENCES invoice_items (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('flat', 'percent')),
  value INTEGER NOT NULL CHECK (value > 0),
  amount_paise INTEGER NOT NULL CHECK (amount_paise > 0),
  reason TEXT NOT NULL,
  suggested_by INTEGER REFERENCES staff (id),
  approved_by INTEGER NOT NULL REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_discounts_invoice ON discounts (invoice_id);

CREATE TABLE orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  visit_id INTEGER NOT NULL REFERENCES visits (id),
  invoice_item_id INTEGER REFERENCES invoice_items (id) ON DELETE SET NULL,
  rate_item_id INTEGER REFERENCES rate_items (id),
  kind TEXT NOT NULL CHECK (kind IN ('lab', 'procedure', 'pharmacy')),
  description TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending_payment'
    CHECK (status IN ('pending_payment', 'in_queue', 'in_progress', 'completed', 'cancelled')),
  ordered_by INTEGER REFERENCES staff (id),
  ordered_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  released_at TIMESTAMP,
  started_at TIMESTAMP,
  completed_at TIMESTAMP,
  completed_by INTEGER REFERENCES staff (id),
  notes TEXT NOT NULL DEFAULT '',
  -- Work reaches a bench only once released; an order cancelled before that keeps no release time.
  CHECK (status IN ('pending_payment', 'cancelled') OR released_at IS NOT NULL)
);
CREATE INDEX idx_orders_queue ON orders (kind, status);
CREATE INDEX idx_orders_visit ON orders (visit_id);
CREATE INDEX idx_orders_invoice_item ON orders (invoice_item_id);
