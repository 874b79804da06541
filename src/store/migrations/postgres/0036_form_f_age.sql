-- A filed Form F keeps the age she was filed with, whatever her record says
-- later. Forms filed before take it from her date of birth at the date of
-- filing (the stored UTC date: the database does not know the clinic's
-- zone) where one is recorded and falls before it, else from her record's
-- age now. The tables' owner reaches every clinic's rows while row
-- security is not forced on them, which lasts only inside this
-- migration's transaction.
ALTER TABLE form_f ADD COLUMN age_years BIGINT;
ALTER TABLE form_f NO FORCE ROW LEVEL SECURITY;
ALTER TABLE patients NO FORCE ROW LEVEL SECURITY;
UPDATE form_f f SET age_years = CASE
    WHEN p.date_of_birth ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}$' AND p.date_of_birth <= to_char(f.created_at, 'YYYY-MM-DD') THEN
      EXTRACT(YEAR FROM f.created_at)::BIGINT - substr(p.date_of_birth, 1, 4)::BIGINT
        - CASE WHEN to_char(f.created_at, 'MM-DD') < substr(p.date_of_birth, 6, 5) THEN 1 ELSE 0 END
    ELSE p.age_years
  END
FROM patients p WHERE p.id = f.patient_id AND p.clinic_id = f.clinic_id;
ALTER TABLE patients FORCE ROW LEVEL SECURITY;
ALTER TABLE form_f FORCE ROW LEVEL SECURITY;
