-- Company (credit) accounts: payers, bills on account, monthly statements and receipts.
CREATE TABLE payers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL DEFAULT 'company' CHECK (kind IN ('company')),
  name TEXT NOT NULL,
  place TEXT NOT NULL DEFAULT '',
  gstin TEXT NOT NULL DEFAULT '',
  address TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL DEFAULT '',
  credit_limit_paise INTEGER NOT NULL DEFAULT 0 CHECK (credit_limit_paise >= 0),
  covers TEXT NOT NULL DEFAULT 'consultation,lab,procedure,package',
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

ALTER TABLE invoices ADD COLUMN payer_id INTEGER REFERENCES payers (id);
ALTER TABLE invoices ADD COLUMN payer_ref TEXT NOT NULL DEFAULT '';
ALTER TABLE invoices ADD COLUMN payer_slip TEXT NOT NULL DEFAULT '';
ALTER TABLE invoices ADD COLUMN account_month TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_invoices_payer ON invoices (payer_id, account_month);

-- Payments are rebuilt to admit the mode 'account', every row kept.
CREATE TABLE payments_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
  mode TEXT NOT NULL CHECK (mode IN ('cash', 'upi', 'card', 'account')),
  amount_paise INTEGER NOT NULL CHECK (amount_paise > 0),
  tendered_paise INTEGER,
  change_paise INTEGER,
  collected_by INTEGER NOT NULL REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  reference TEXT NOT NULL DEFAULT ''
);
INSERT INTO payments_new (id, invoice_id, mode, amount_paise, tendered_paise, change_paise, collected_by,
                          created_at, reference)
SELECT id, invoice_id, mode, amount_paise, tendered_paise, change_paise, collected_by, created_at, reference
FROM payments;
DROP TABLE payments;
ALTER TABLE payments_new RENAME TO payments;
CREATE INDEX idx_payments_invoice ON payments (invoice_id);
CREATE INDEX idx_payments_day ON payments (created_at);

CREATE TABLE account_months (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  payer_id INTEGER NOT NULL REFERENCES payers (id),
  month TEXT NOT NULL,
  sent_at TIMESTAMP,
  sent_by INTEGER REFERENCES staff (id),
  settled_at TIMESTAMP,
  UNIQUE (payer_id, month)
);

CREATE TABLE account_receipts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  payer_id INTEGER NOT NULL REFERENCES payers (id),
  month TEXT NOT NULL,
  amount_paise INTEGER NOT NULL CHECK (amount_paise >= 0),
  tds_paise INTEGER NOT NULL DEFAULT 0 CHECK (tds_paise >= 0),
  mode TEXT NOT NULL CHECK (mode IN ('neft', 'cheque', 'upi', 'cash')),
  reference TEXT NOT NULL DEFAULT '',
  received_on TEXT NOT NULL,
  recorded_by INTEGER NOT NULL REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CHECK (amount_paise + tds_paise > 0)
);
CREATE INDEX idx_account_receipts ON account_receipts (payer_id, month);
