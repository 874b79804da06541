-- Emergency case sheets and the record of every bypass of the payment gate.
CREATE TABLE casualty_cases (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  visit_id INTEGER NOT NULL UNIQUE REFERENCES visits (id) ON DELETE CASCADE,
  case_type TEXT NOT NULL
    CHECK (case_type IN ('accident', 'poisoning', 'assault', 'burns', 'animal_bite', 'cardiac', 'collapse', 'other')),
  brought_by TEXT NOT NULL DEFAULT '',
  attending_doctor INTEGER REFERENCES staff (id),
  assisting_nurse INTEGER REFERENCES staff (id),
  on_arrival TEXT NOT NULL DEFAULT '',
  treatment TEXT NOT NULL DEFAULT '',
  outcome TEXT NOT NULL DEFAULT ''
    CHECK (outcome IN ('', 'discharged', 'referred', 'admitted', 'absconded', 'died')),
  is_mlc INTEGER NOT NULL DEFAULT 0 CHECK (is_mlc IN (0, 1)),
  police_station TEXT NOT NULL DEFAULT '',
  mlc_number TEXT NOT NULL DEFAULT '',
  mlc_intimated_at TIMESTAMP,
  arrived_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  discharged_at TIMESTAMP,
  closed_at TIMESTAMP,
  closed_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  -- A medico-legal case cannot close without the police intimation.
  CHECK (closed_at IS NULL OR is_mlc = 0
         OR (police_station <> '' AND mlc_number <> '' AND mlc_intimated_at IS NOT NULL))
);
CREATE INDEX idx_casualty_open ON casualty_cases (closed_at);

CREATE TABLE gate_exemptions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  visit_id INTEGER NOT NULL REFERENCES visits (id) ON DELETE CASCADE,
  order_id INTEGER REFERENCES orders (id) ON DELETE CASCADE,
  reason TEXT NOT NULL CHECK (reason IN ('casualty', 'owner_override')),
  note TEXT NOT NULL DEFAULT '',
  authorised_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_exemptions_visit ON gate_exemptions (visit_id);
