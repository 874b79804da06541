-- A paid statement keeps the words its tax was worked out by ("TDS 10% ·
-- 194J"...), so its reprint names the figure deducted. Statements paid
-- before this hold none.
ALTER TABLE payout_statements ADD COLUMN tds_note TEXT NOT NULL DEFAULT '';
