-- Forms F filed before a form kept its own age were given her age from her
-- date of birth on the day of filing, but that day was taken in UTC
-- (0036_form_f_age), not in the clinic's zone: a form filed in the clinic's
-- small hours on her birthday was given the age of the year before. Those
-- forms take her age on the clinic's day of filing. Only forms that
-- migration aged are touched: filed before it ran, with a date of birth that
-- still gives, on the UTC day, the age the form holds. A form filed since
-- (its age taken from her record or entered by staff) or one whose date of
-- birth has changed since keeps its age. The clinic's zone is the server's,
-- which the upgrade gives each migration as the setting corvantile.zone. The
-- tables' owner reaches every clinic's rows while row security is not
-- forced on them, which lasts only inside this migration's transaction.
ALTER TABLE form_f NO FORCE ROW LEVEL SECURITY;
ALTER TABLE patients NO FORCE ROW LEVEL SECURITY;
UPDATE form_f f SET age_years = d.local_age
FROM (
  SELECT f2.id,
         EXTRACT(YEAR FROM f2.created_at)::BIGINT - substr(p.date_of_birth, 1, 4)::BIGINT
           - CASE WHEN to_char(f2.created_at, 'MM-DD') < substr(p.date_of_birth, 6, 5) THEN 1 ELSE 0 END
           AS utc_age,
         EXTRACT(YEAR FROM l.at)::BIGINT - substr(p.date_of_birth, 1, 4)::BIGINT
           - CASE WHEN to_char(l.at, 'MM-DD') < substr(p.date_of_birth, 6, 5) THEN 1 ELSE 0 END
           AS local_age
  FROM form_f f2
  JOIN patients p ON p.id = f2.patient_id AND p.clinic_id = f2.clinic_id
  CROSS JOIN LATERAL (
    SELECT timezone(current_setting('corvantile.zone'), f2.created_at AT TIME ZONE 'UTC') AS at) l
  WHERE p.date_of_birth ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}$'
    AND p.date_of_birth <= to_char(f2.created_at, 'YYYY-MM-DD')
    AND p.date_of_birth <= to_char(l.at, 'YYYY-MM-DD')
    AND f2.created_at < (SELECT applied_at FROM schema_migrations WHERE version = '0036_form_f_age')
) d
WHERE d.id = f.id AND f.age_years = d.utc_age AND d.local_age <> d.utc_age;
ALTER TABLE patients FORCE ROW LEVEL SECURITY;
ALTER TABLE form_f FORCE ROW LEVEL SECURITY;
