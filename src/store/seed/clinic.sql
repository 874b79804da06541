-- The seed of a new hosted clinic. It runs on a connection bound to the new clinic, so every row lands
-- under its clinic_id; statements that read rows name the clinic themselves, so that nothing of another
-- clinic is copied even by a role that row-level security does not bind.

INSERT INTO clinic (id) VALUES (1);

INSERT INTO settings (key, value) VALUES
  ('schema.edition', 'saas'),
  ('branding.credit_line', 'Powered by Corvantile · Ombrasen'),
  ('discount.cap_percent', '10'),
  ('token.format', 'T-###'),
  ('token.reset', 'daily');

INSERT INTO letterheads (name, is_default, clinic_name, subtitle, footer_text)
SELECT 'Default', 1, name, address || ' · Ph ' || phone, name
FROM clinic
WHERE id = 1 AND clinic_id = corvantile_current_clinic();

INSERT INTO settings (key, value) VALUES
  ('brand.hospital_name', ''),
  ('brand.short_name', ''),
  ('brand.tagline', ''),
  ('brand.accent', 'teal'),
  ('brand.logo_asset_id', ''),
  ('brand.interface_font_id', '');

INSERT INTO settings (key, value) VALUES
  ('storage.backup_dir', ''),
  ('setup.completed', ''),
  ('security.lockout_minutes', '15'),
  ('security.max_attempts', '5');

INSERT INTO rate_items (code, name, category, routes_to, result_type, unit, ref_low, ref_high, rate_paise,
                        per_unit_label, is_open_price, gst_rate_bp, hsn) VALUES
  ('REG', 'Registration fee', 'registration', 'none', 'none', '', NULL, NULL, 10000, '', 0, 0, ''),
  ('OPC-GEN', 'OP consultation — General', 'consultation', 'doctor', 'none', '', NULL, NULL, 30000, '', 0, 0, ''),
  ('OPC-SPL', 'OP consultation — Specialist', 'consultation', 'doctor', 'none', '', NULL, NULL, 50000, '', 0, 0, ''),
  ('OPC-REV', 'Review consultation', 'consultation', 'doctor', 'none', '', NULL, NULL, 15000, '', 0, 0, ''),
  ('LAB-BSF', 'Blood Sugar (Fasting)', 'lab', 'lab', 'number', 'mg/dL', 70, 100, 8000, '', 0, 0, ''),
  ('LAB-BSR', 'Blood Sugar (Random)', 'lab', 'lab', 'number', 'mg/dL', 70, 140, 8000, '', 0, 0, ''),
  ('LAB-CBC', 'CBC — Complete Blood Count', 'lab', 'lab', 'pdf', '', NULL, NULL, 35000, '', 0, 0, ''),
  ('LAB-TSH', 'TSH — Free T4', 'lab', 'lab', 'multi', '', NULL, NULL, 45000, '', 0, 0, ''),
  ('LAB-A1C', 'HbA1c', 'lab', 'lab', 'number', '%', 4.0, 5.6, 55000, '', 0, 0, ''),
  ('LAB-LIP', 'Lipid Profile', 'lab', 'lab', 'pdf', '', NULL, NULL, 70000, '', 0, 0, ''),
  ('LAB-URE', 'Urine Routine', 'lab', 'lab', 'pdf', '', NULL, NULL, 15000, '', 0, 0, ''),
  ('PRC-INJ', 'Injection — IM', 'procedure', 'nurse', 'none', '', NULL, NULL, 15000, '', 0, 0, ''),
  ('PRC-NEB', 'Nebulisation', 'procedure', 'nurse', 'none', '', NULL, NULL, 20000, '', 0, 0, ''),
  ('PRC-DRS', 'Wound Dressing', 'procedure', 'nurse', 'none', '', NULL, NULL, 25000, '', 0, 0, ''),
  ('PRC-BND', 'Banding', 'procedure', 'nurse', 'none', '', NULL, NULL, 150000, '', 0, 0, ''),
  ('PRC-IVF', 'IV fluids', 'procedure', 'nurse', 'none', '', NULL, NULL, 40000, '', 0, 0, ''),
  ('EMG-ATT', 'Emergency attendance', 'emergency', 'doctor', 'none', '', NULL, NULL, 80000, '', 0, 0, ''),
  ('EMG-CLN', 'Wound cleaning & debridement', 'emergency', 'nurse', 'none', '', NULL, NULL, 60000, '', 0, 0, ''),
  ('EMG-SUT', 'Suturing', 'emergency', 'doctor', 'none', '', NULL, NULL, 20000, 'per stitch', 0, 0, ''),
  ('EMG-NRS', 'Nurse assistance', 'emergency', 'nurse', 'none', '', NULL, NULL, 45000, 'per 30 min', 0, 0, ''),
  ('EMG-OBS', 'Observation', 'emergency', 'nurse', 'none', '', NULL, NULL, 15000, 'per hour', 0, 0, ''),
  ('EMG-LAV', 'Gastric lavage', 'emergency', 'doctor', 'none', '', NULL, NULL, 90000, '', 0, 0, ''),
  ('CON-SUT', 'Suture — 3-0 nylon', 'consumable', 'stock', 'none', '', NULL, NULL, 21000, '', 0, 1200, '3006'),
  ('CON-DRS', 'Gauze, betadine, saline', 'consumable', 'stock', 'none', '', NULL, NULL, 18000, '', 0, 1200, '3005'),
  ('CON-GLV', 'Gloves, syringe, band aid', 'consumable', 'stock', 'none', '', NULL, NULL, 22000, '', 0, 1200, '3005'),
  ('EXT-USG', 'USG Abdomen', 'outside', 'prints_only', 'none', '', NULL, NULL, 0, '', 0, 0, ''),
  ('EXT-MRI', 'MRI Brain', 'outside', 'prints_only', 'none', '', NULL, NULL, 0, '', 0, 0, ''),
  ('EXT-XRY', 'X-Ray', 'outside', 'prints_only', 'none', '', NULL, NULL, 0, '', 0, 0, ''),
  ('EXT-ECHO', 'Echocardiogram', 'outside', 'prints_only', 'none', '', NULL, NULL, 0, '', 0, 0, '');

INSERT INTO rate_items (code, name, category, routes_to, result_type, rate_paise, is_open_price)
VALUES ('OPN-CUS', 'Custom charge', 'emergency', 'none', 'none', 0, 1);

INSERT INTO packages (code, name) VALUES
  ('PKG-SUT', 'Wound suturing'),
  ('PKG-BITE', 'Dog bite'),
  ('PKG-POI', 'Poisoning'),
  ('PKG-BRN', 'Burns dressing');

WITH lines (package_code, item_code, qty, sort) AS (VALUES
  ('PKG-SUT', 'EMG-ATT', 1, 1), ('PKG-SUT', 'EMG-CLN', 1, 2), ('PKG-SUT', 'EMG-SUT', 4, 3),
  ('PKG-SUT', 'PRC-INJ', 2, 4), ('PKG-SUT', 'EMG-NRS', 1, 5), ('PKG-SUT', 'CON-SUT', 1, 6),
  ('PKG-SUT', 'CON-DRS', 1, 7),
  ('PKG-BITE', 'EMG-ATT', 1, 1), ('PKG-BITE', 'EMG-CLN', 1, 2), ('PKG-BITE', 'PRC-INJ', 2, 3),
  ('PKG-BITE', 'PRC-DRS', 1, 4), ('PKG-BITE', 'CON-DRS', 1, 5),
  ('PKG-POI', 'EMG-ATT', 1, 1), ('PKG-POI', 'EMG-LAV', 1, 2), ('PKG-POI', 'PRC-IVF', 1, 3),
  ('PKG-POI', 'EMG-OBS', 4, 4), ('PKG-POI', 'EMG-NRS', 2, 5),
  ('PKG-BRN', 'EMG-ATT', 1, 1), ('PKG-BRN', 'EMG-CLN', 1, 2), ('PKG-BRN', 'PRC-DRS', 1, 3),
  ('PKG-BRN', 'PRC-INJ', 1, 4), ('PKG-BRN', 'CON-DRS', 1, 5))
INSERT INTO package_items (package_id, rate_item_id, default_qty, sort_order)
SELECT p.id, r.id, l.qty, l.sort
FROM lines l
JOIN packages p ON p.code = l.package_code AND p.clinic_id = corvantile_current_clinic()
JOIN rate_items r ON r.code = l.item_code AND r.clinic_id = corvantile_current_clinic()
ORDER BY p.id, l.sort;

INSERT INTO settings (key, value) VALUES ('vitals.default_systolic', '120') ON CONFLICT (clinic_id, key) DO NOTHING;
INSERT INTO settings (key, value) VALUES ('vitals.default_diastolic', '80') ON CONFLICT (clinic_id, key) DO NOTHING;
INSERT INTO settings (key, value) VALUES ('vitals.default_pulse', '78') ON CONFLICT (clinic_id, key) DO NOTHING;
INSERT INTO settings (key, value) VALUES ('vitals.default_temp_f', '98.6') ON CONFLICT (clinic_id, key) DO NOTHING;
INSERT INTO settings (key, value) VALUES ('vitals.default_spo2', '98') ON CONFLICT (clinic_id, key) DO NOTHING;

UPDATE rate_items SET tube = 'fluoride' WHERE code = 'LAB-BSF' AND clinic_id = corvantile_current_clinic();
UPDATE rate_items SET tube = 'fluoride' WHERE code = 'LAB-BSR' AND clinic_id = corvantile_current_clinic();
UPDATE rate_items SET tube = 'edta' WHERE code = 'LAB-CBC' AND clinic_id = corvantile_current_clinic();
UPDATE rate_items SET tube = 'plain' WHERE code = 'LAB-TSH' AND clinic_id = corvantile_current_clinic();
UPDATE rate_items SET tube = 'edta' WHERE code = 'LAB-A1C' AND clinic_id = corvantile_current_clinic();
UPDATE rate_items SET tube = 'plain' WHERE code = 'LAB-LIP' AND clinic_id = corvantile_current_clinic();
UPDATE rate_items SET tube = 'urine' WHERE code = 'LAB-URE' AND clinic_id = corvantile_current_clinic();
