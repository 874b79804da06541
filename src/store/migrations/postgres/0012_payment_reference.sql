-- The reference of a payment, such as the UTR of a UPI transfer.
ALTER TABLE payments ADD COLUMN reference TEXT NOT NULL DEFAULT '';
