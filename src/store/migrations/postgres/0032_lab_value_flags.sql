-- A lab value with nothing to compare (no number, or neither bound of a
-- reference range) has no flag: ''. A value stored as normal without
-- anything to compare loses that flag, in every clinic: the table's owner
-- reaches all its rows while row security is not forced on it, which lasts
-- only inside this migration's transaction.
ALTER TABLE lab_result_values DROP CONSTRAINT lab_result_values_flag_check;
ALTER TABLE lab_result_values ADD CONSTRAINT lab_result_values_flag_check
  CHECK (flag IN ('', 'normal', 'low', 'high'));
ALTER TABLE lab_result_values ALTER COLUMN flag SET DEFAULT '';
ALTER TABLE lab_result_values NO FORCE ROW LEVEL SECURITY;
UPDATE lab_result_values SET flag = ''
WHERE flag = 'normal' AND (value_num IS NULL OR (ref_low IS NULL AND ref_high IS NULL));
ALTER TABLE lab_result_values FORCE ROW LEVEL SECURITY;
