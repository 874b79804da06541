-- A patient's record reaches its orders through its visits: one index on
-- the visit and the kind, so an order list of one kind never walks every
-- order of that kind in the clinic (without statistics the planner chose
-- the kind index inside a loop over the visits).
DROP INDEX idx_orders_visit;
CREATE INDEX idx_orders_visit_kind ON orders (visit_id, kind);
