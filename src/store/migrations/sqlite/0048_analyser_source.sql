-- The address an analyser's results come from; its port then takes
-- connections from that address only. Empty: any address.
ALTER TABLE analysers ADD COLUMN source_address TEXT NOT NULL DEFAULT '';
