-- One rule reads a lab value against its bounds, for the values filed
-- before as for those filed now. A range stored the wrong way round (16
-- down to 12) is put in order, on the tests and the analyser codes. A
-- panic limit guards its range from outside: one inside the range moves
-- out to the range's bound, and one that guards nothing (a
-- panic low at or above the top of a range open below, or a panic high at
-- or below the bottom of one open above) is dropped. A bound stored as NaN
-- is no number and is left alone.
-- In every clinic: the tables' owner reaches all their rows while row
-- security is not forced on them, which lasts only inside this migration's
-- transaction.
ALTER TABLE rate_items NO FORCE ROW LEVEL SECURITY;
ALTER TABLE analyser_codes NO FORCE ROW LEVEL SECURITY;
UPDATE rate_items SET ref_low = ref_high, ref_high = ref_low WHERE ref_low > ref_high AND ref_low <> 'NaN';
UPDATE analyser_codes SET ref_low = ref_high, ref_high = ref_low WHERE ref_low > ref_high AND ref_low <> 'NaN';
UPDATE rate_items SET panic_low = ref_low WHERE panic_low > ref_low AND panic_low <> 'NaN';
UPDATE rate_items SET panic_low = NULL WHERE ref_low IS NULL AND panic_low >= ref_high AND ref_high <> 'NaN';
UPDATE rate_items SET panic_high = ref_high WHERE panic_high < ref_high AND ref_high <> 'NaN';
UPDATE rate_items SET panic_high = NULL WHERE ref_high IS NULL AND panic_high <= ref_low AND ref_low <> 'NaN';
UPDATE analyser_codes SET panic_low = ref_low WHERE panic_low > ref_low AND panic_low <> 'NaN';
UPDATE analyser_codes SET panic_low = NULL WHERE ref_low IS NULL AND panic_low >= ref_high AND ref_high <> 'NaN';
UPDATE analyser_codes SET panic_high = ref_high WHERE panic_high < ref_high AND ref_high <> 'NaN';
UPDATE analyser_codes SET panic_high = NULL WHERE ref_high IS NULL AND panic_high <= ref_low AND ref_low <> 'NaN';

-- The filed values are judged again by 0045, for every clinic, whether it
-- ran this script before or not: the flag a doctor was told is kept, and a
-- value is read against the bounds of the run or entry that produced it.
ALTER TABLE rate_items FORCE ROW LEVEL SECURITY;
ALTER TABLE analyser_codes FORCE ROW LEVEL SECURITY;
