-- A default letterhead still carrying the placeholder name takes the
-- clinic's own name, and its address and phone when the subtitle is empty.
UPDATE letterheads SET
  clinic_name = (SELECT name FROM clinic WHERE id = 1),
  footer_text = CASE
    WHEN TRIM(footer_text) IN ('', 'My Clinic') THEN (SELECT name FROM clinic WHERE id = 1)
    ELSE footer_text
  END,
  subtitle = CASE
    WHEN TRIM(subtitle) IN ('', '· Ph', ' · Ph ') THEN
      (SELECT TRIM(address) || CASE WHEN TRIM(phone) <> '' THEN ' · Ph ' || phone ELSE '' END
       FROM clinic WHERE id = 1)
    ELSE subtitle
  END
WHERE is_default = 1 AND TRIM(clinic_name) IN ('', 'My Clinic');
