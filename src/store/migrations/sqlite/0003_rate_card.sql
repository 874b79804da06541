-- The rate card: every billable item and where its work goes; packages of items.
CREATE TABLE rate_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  code TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  category TEXT NOT NULL
    CHECK (category IN ('registration', 'consultation', 'lab', 'procedure', 'emergency', 'consumable', 'outside')),
  routes_to TEXT NOT NULL DEFAULT 'none'
    CHECK (routes_to IN ('none', 'doctor', 'lab', 'nurse', 'stock', 'prints_only')),
  result_type TEXT NOT NULL DEFAULT 'none' CHECK (result_type IN ('none', 'number', 'multi', 'pdf')),
  unit TEXT NOT NULL DEFAULT '',
  ref_low REAL,
  ref_high REAL,
  rate_paise INTEGER NOT NULL DEFAULT 0 CHECK (rate_paise >= 0),
  per_unit_label TEXT NOT NULL DEFAULT '',
  is_open_price INTEGER NOT NULL DEFAULT 0 CHECK (is_open_price IN (0, 1)),
  gst_rate_bp INTEGER NOT NULL DEFAULT 0 CHECK (gst_rate_bp >= 0),
  hsn TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  retired_at TIMESTAMP,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  -- Services are exempt: only goods may carry a GST rate.
  CHECK (category NOT IN ('registration', 'consultation', 'lab', 'procedure', 'emergency') OR gst_rate_bp = 0)
);
CREATE INDEX idx_rate_items_category ON rate_items (category) WHERE active = 1;
CREATE INDEX idx_rate_items_routes ON rate_items (routes_to) WHERE active = 1;

CREATE TABLE rate_item_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  rate_item_id INTEGER NOT NULL REFERENCES rate_items (id),
  rate_paise INTEGER NOT NULL,
  changed_by INTEGER REFERENCES staff (id),
  changed_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_rate_history_item ON rate_item_history (rate_item_id);

CREATE TABLE packages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  code TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE package_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  package_id INTEGER NOT NULL REFERENCES packages (id) ON DELETE CASCADE,
  rate_item_id INTEGER NOT NULL REFERENCES rate_items (id),
  default_qty INTEGER NOT NULL DEFAULT 1 CHECK (default_qty > 0),
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_package_items_package ON package_items (package_id);
