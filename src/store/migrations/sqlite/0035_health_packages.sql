-- Health-check packages billed as one line, with the pieces behind the line.
ALTER TABLE packages ADD COLUMN kind TEXT NOT NULL DEFAULT 'casualty' CHECK (kind IN ('casualty', 'health_check'));
ALTER TABLE packages ADD COLUMN price_paise INTEGER NOT NULL DEFAULT 0 CHECK (price_paise >= 0);
ALTER TABLE packages ADD COLUMN instructions TEXT NOT NULL DEFAULT '';

CREATE TABLE package_price_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  package_id INTEGER NOT NULL REFERENCES packages (id),
  price_paise INTEGER NOT NULL,
  changed_by INTEGER REFERENCES staff (id),
  changed_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_package_price_history ON package_price_history (package_id);

ALTER TABLE invoice_items ADD COLUMN package_id INTEGER REFERENCES packages (id);

CREATE TABLE invoice_item_parts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_item_id INTEGER NOT NULL REFERENCES invoice_items (id) ON DELETE CASCADE,
  rate_item_id INTEGER REFERENCES rate_items (id),
  description TEXT NOT NULL,
  category TEXT NOT NULL,
  routes_to TEXT NOT NULL DEFAULT 'none',
  alone_paise INTEGER NOT NULL DEFAULT 0 CHECK (alone_paise >= 0),
  share_ppm INTEGER NOT NULL CHECK (share_ppm BETWEEN 0 AND 1000000)
);
CREATE INDEX idx_invoice_item_parts_item ON invoice_item_parts (invoice_item_id);
