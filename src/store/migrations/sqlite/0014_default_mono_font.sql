-- The system font is no longer offered; the built-in one replaces it.
DELETE FROM settings WHERE key = 'brand.interface_font' AND value = 'system';
