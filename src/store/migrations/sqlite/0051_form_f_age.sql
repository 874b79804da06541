-- A filed Form F keeps the age she was filed with, whatever her record says
-- later. Forms filed before take it from her date of birth at the local
-- date of filing where one is recorded (and falls before it), else from her
-- record's age now.
ALTER TABLE form_f ADD COLUMN age_years INTEGER;
UPDATE form_f SET age_years = (
  SELECT CASE
    WHEN p.date_of_birth GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'
         AND p.date_of_birth <= date(form_f.created_at, 'localtime') THEN
      CAST(strftime('%Y', form_f.created_at, 'localtime') AS INTEGER) - CAST(substr(p.date_of_birth, 1, 4) AS INTEGER)
        - (strftime('%m-%d', form_f.created_at, 'localtime') < substr(p.date_of_birth, 6, 5))
    ELSE p.age_years
  END
  FROM patients p WHERE p.id = form_f.patient_id);
