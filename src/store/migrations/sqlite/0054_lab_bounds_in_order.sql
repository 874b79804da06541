-- One rule reads a lab value against its bounds, for the values filed
-- before as for those filed now. A range stored the wrong way round (16
-- down to 12) is put in order, on the tests and the analyser codes. A
-- panic limit guards its range from outside: one inside the range moves
-- out to the range's bound, and one that guards nothing (a
-- panic low at or above the top of a range open below, or a panic high at
-- or below the bottom of one open above) is dropped.
UPDATE rate_items SET ref_low = ref_high, ref_high = ref_low WHERE ref_low > ref_high;
UPDATE analyser_codes SET ref_low = ref_high, ref_high = ref_low WHERE ref_low > ref_high;
UPDATE rate_items SET panic_low = ref_low WHERE panic_low > ref_low;
UPDATE rate_items SET panic_low = NULL WHERE ref_low IS NULL AND panic_low >= ref_high;
UPDATE rate_items SET panic_high = ref_high WHERE panic_high < ref_high;
UPDATE rate_items SET panic_high = NULL WHERE ref_high IS NULL AND panic_high <= ref_low;
UPDATE analyser_codes SET panic_low = ref_low WHERE panic_low > ref_low;
UPDATE analyser_codes SET panic_low = NULL WHERE ref_low IS NULL AND panic_low >= ref_high;
UPDATE analyser_codes SET panic_high = ref_high WHERE panic_high < ref_high;
UPDATE analyser_codes SET panic_high = NULL WHERE ref_high IS NULL AND panic_high <= ref_low;

-- The filed values are judged again by 0060, for every clinic, whether it
-- ran this script before or not: the flag a doctor was told is kept, and a
-- value is read against the bounds of the run or entry that produced it.
