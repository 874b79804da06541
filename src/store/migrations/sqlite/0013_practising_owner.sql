-- An owner who also consults is listed among the doctors; doctors practise.
ALTER TABLE staff ADD COLUMN practises INTEGER NOT NULL DEFAULT 0 CHECK (practises IN (0, 1));
UPDATE staff SET practises = 1 WHERE role = 'doctor';
