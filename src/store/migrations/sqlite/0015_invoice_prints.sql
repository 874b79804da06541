-- Every printed copy of a bill, numbered 1, 2, 3 per bill.
CREATE TABLE invoice_prints (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
  copy_no INTEGER NOT NULL CHECK (copy_no > 0),
  paper TEXT NOT NULL DEFAULT '80mm',
  printed_by INTEGER REFERENCES staff (id),
  printed_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (invoice_id, copy_no)
);
CREATE INDEX idx_invoice_prints_invoice ON invoice_prints (invoice_id);
