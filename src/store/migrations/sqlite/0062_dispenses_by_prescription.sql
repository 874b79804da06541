-- Whether a prescribed line has been handed over, or is held on a bill
-- still unpaid, is asked of every line the pharmacy's queue lists: reached
-- by the line, never by reading every dispense the clinic has made.
CREATE INDEX idx_dispenses_prescription ON dispenses (prescription_id);
CREATE INDEX idx_dispense_holds_prescription ON dispense_holds (prescription_id);
