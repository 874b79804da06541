-- One rule reads a lab value against its bounds, for the values filed
-- before as for those filed now. A range stored the wrong way round (16
-- down to 12) is put in order, on the tests, the analyser codes and the
-- filed values. A panic limit guards its range from outside: one inside
-- the range moves out to the range's bound, and one that guards nothing (a
-- panic low at or above the top of a range open below, or a panic high at
-- or below the bottom of one open above) is dropped.
UPDATE rate_items SET ref_low = ref_high, ref_high = ref_low WHERE ref_low > ref_high;
UPDATE analyser_codes SET ref_low = ref_high, ref_high = ref_low WHERE ref_low > ref_high;
UPDATE lab_result_values SET ref_low = ref_high, ref_high = ref_low WHERE ref_low > ref_high;
UPDATE rate_items SET panic_low = ref_low WHERE panic_low > ref_low;
UPDATE rate_items SET panic_low = NULL WHERE ref_low IS NULL AND panic_low >= ref_high;
UPDATE rate_items SET panic_high = ref_high WHERE panic_high < ref_high;
UPDATE rate_items SET panic_high = NULL WHERE ref_high IS NULL AND panic_high <= ref_low;
UPDATE analyser_codes SET panic_low = ref_low WHERE panic_low > ref_low;
UPDATE analyser_codes SET panic_low = NULL WHERE ref_low IS NULL AND panic_low >= ref_high;
UPDATE analyser_codes SET panic_high = ref_high WHERE panic_high < ref_high;
UPDATE analyser_codes SET panic_high = NULL WHERE ref_high IS NULL AND panic_high <= ref_low;

-- Every filed value then takes the flag that rule gives it: low below its
-- range, high above it, normal inside it. A panic limit counts only for a
-- value that was called in as past one (a call for its order and analyte):
-- one that was not called in was inside the limits it was filed with. Its
-- limits are the ones its test has now (its analyser code's for that
-- analyte, else, for a result's only value, the test's own); where it has
-- none, the limits it was typed with are gone, and a value inside a range
-- open on one side was past the limit on the open side.
UPDATE lab_result_values SET flag = CASE
    WHEN k.value_num IS NULL THEN ''
    WHEN k.value_num < k.ref_low THEN 'low'
    WHEN k.value_num > k.ref_high THEN 'high'
    WHEN k.called AND k.ref_low IS NULL AND k.value_num < k.panic_low
         AND (k.ref_high IS NULL OR k.panic_low < k.ref_high) THEN 'low'
    WHEN k.called AND k.ref_high IS NULL AND k.value_num > k.panic_high
         AND (k.ref_low IS NULL OR k.panic_high > k.ref_low) THEN 'high'
    WHEN k.called AND k.panic_low IS NULL AND k.panic_high IS NULL AND k.ref_low IS NULL
         AND k.value_num < k.ref_high THEN 'low'
    WHEN k.called AND k.panic_low IS NULL AND k.panic_high IS NULL AND k.ref_high IS NULL
         AND k.value_num > k.ref_low THEN 'high'
    WHEN k.ref_low IS NOT NULL OR k.ref_high IS NOT NULL THEN 'normal'
    ELSE '' END
FROM (
  SELECT v.id, v.value_num AS value_num, v.ref_low AS ref_low, v.ref_high AS ref_high,
         EXISTS (SELECT 1 FROM critical_calls cc WHERE cc.order_id = lr.order_id AND cc.analyte = v.analyte)
           AS called,
         COALESCE(
           (SELECT c.panic_low FROM analyser_codes c
            WHERE c.rate_item_id = o.rate_item_id AND c.analyte = v.analyte AND c.panic_low IS NOT NULL
            ORDER BY c.id LIMIT 1),
           CASE WHEN (SELECT COUNT(*) FROM lab_result_values w WHERE w.lab_result_id = v.lab_result_id) = 1
                THEN ri.panic_low END) AS panic_low,
         COALESCE(
           (SELECT c.panic_high FROM analyser_codes c
            WHERE c.rate_item_id = o.rate_item_id AND c.analyte = v.analyte AND c.panic_high IS NOT NULL
            ORDER BY c.id LIMIT 1),
           CASE WHEN (SELECT COUNT(*) FROM lab_result_values w WHERE w.lab_result_id = v.lab_result_id) = 1
                THEN ri.panic_high END) AS panic_high
  FROM lab_result_values v JOIN lab_results lr ON lr.id = v.lab_result_id
  JOIN orders o ON o.id = lr.order_id LEFT JOIN rate_items ri ON ri.id = o.rate_item_id
) AS k
WHERE k.id = lab_result_values.id;
