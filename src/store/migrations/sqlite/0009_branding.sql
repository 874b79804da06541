-- Uploaded logos, fonts and signatures; letterheads; the default letterhead
-- drawn from the clinic row.
CREATE TABLE brand_assets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL CHECK (kind IN ('logo', 'font', 'signature')),
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  mime TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  staff_id INTEGER REFERENCES staff (id) ON DELETE CASCADE,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_brand_assets_kind ON brand_assets (kind);

CREATE TABLE letterheads (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
  clinic_name TEXT NOT NULL DEFAULT '',
  subtitle TEXT NOT NULL DEFAULT '',
  registration_no TEXT NOT NULL DEFAULT '',
  footer_text TEXT NOT NULL DEFAULT '',
  paper TEXT NOT NULL DEFAULT 'A5' CHECK (paper IN ('A4', 'A5')),
  margin_top_mm INTEGER NOT NULL DEFAULT 12 CHECK (margin_top_mm >= 0),
  preprinted INTEGER NOT NULL DEFAULT 0 CHECK (preprinted IN (0, 1)),
  show_doctor_block INTEGER NOT NULL DEFAULT 1 CHECK (show_doctor_block IN (0, 1)),
  show_signature INTEGER NOT NULL DEFAULT 1 CHECK (show_signature IN (0, 1)),
  show_credit_line INTEGER NOT NULL DEFAULT 1 CHECK (show_credit_line IN (0, 1)),
  logo_asset_id INTEGER REFERENCES brand_assets (id) ON DELETE SET NULL,
  heading_font_id INTEGER REFERENCES brand_assets (id) ON DELETE SET NULL,
  body_font_id INTEGER REFERENCES brand_assets (id) ON DELETE SET NULL,
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO letterheads (name, is_default, clinic_name, subtitle, footer_text)
  SELECT 'Default', 1, name, address || ' · Ph ' || phone, name FROM clinic WHERE id = 1;

INSERT INTO settings (key, value) VALUES
  ('brand.hospital_name', ''),
  ('brand.short_name', ''),
  ('brand.tagline', ''),
  ('brand.accent', 'teal'),
  ('brand.logo_asset_id', ''),
  ('brand.interface_font_id', '')
  ON CONFLICT DO NOTHING;
