-- An applied update keeps the SHA-256 of the program it staged, so the same
-- program is never offered again as newer whatever version its package
-- names. Updates applied before this hold none.
ALTER TABLE updates ADD COLUMN binary_sha256 TEXT NOT NULL DEFAULT '';
