-- Sign-in by e-mail and password (hosted edition); any number of staff may
-- have no address.
ALTER TABLE staff ADD COLUMN email TEXT NOT NULL DEFAULT '';
ALTER TABLE staff ADD COLUMN password_hash TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX idx_staff_email ON staff (email) WHERE email <> '';
