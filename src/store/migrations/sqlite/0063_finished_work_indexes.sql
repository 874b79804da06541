-- Finished work is read newest first from indexes that give it in that
-- order, never by sorting every order, result or report the clinic has
-- filed.
--
-- A bench's finished work (the lab's, the nurse's, the pharmacy's) by its
-- kind, then by when it was completed: the queues' index gains the time.
DROP INDEX idx_orders_queue;
CREATE INDEX idx_orders_queue ON orders (kind, status, completed_at);
-- A doctor's newest results. A lab result's time is when it was entered,
-- which for a result held for the pathologist's signature is before its
-- order completed; the order now keeps that time where it differs from the
-- completion (result_entered_at, otherwise NULL), so the result's time is
-- an expression over the order alone. Only the orders whose time differs
-- are written. The same index holds a doctor's tests still out, by status.
ALTER TABLE orders ADD COLUMN result_entered_at TIMESTAMP;
UPDATE orders SET result_entered_at = (SELECT lr.completed_at FROM lab_results lr WHERE lr.order_id = orders.id)
WHERE kind = 'lab' AND status = 'completed'
  AND EXISTS (SELECT 1 FROM lab_results lr WHERE lr.order_id = orders.id AND lr.completed_at IS NOT NULL
              AND (orders.completed_at IS NULL OR lr.completed_at <> orders.completed_at));
CREATE INDEX idx_orders_by_doctor ON orders (ordered_by, status, kind, COALESCE(result_entered_at, completed_at));
-- A doctor's newest X-ray and ultrasound reports, the same way.
CREATE INDEX idx_radiology_studies_by_doctor
  ON radiology_studies (ordered_by, COALESCE(reported_at, taken_at, created_at))
  WHERE status IN ('reported', 'done');
-- The radiology worklist's studies finished today and the pharmacy's work
-- handed over today, by when they were finished: never every study done or
-- every line dispensed.
CREATE INDEX idx_radiology_studies_done ON radiology_studies (status, COALESCE(reported_at, taken_at));
CREATE INDEX idx_dispenses_day ON dispenses (dispensed_at);
