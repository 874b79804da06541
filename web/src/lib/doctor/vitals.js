// The vitals form: its fields, the clinic's normals it starts from, and the
// reading that is sent (only what was measured).

export const vitalsFields = [
  { key: 'bpSystolic', label: 'BP systolic', step: '1' },
  { key: 'bpDiastolic', label: 'BP diastolic', step: '1' },
  { key: 'pulse', label: 'Pulse', step: '1' },
  { key: 'tempF', label: 'Temp °F', step: '0.1' },
  { key: 'spo2', label: 'SpO₂ %', step: '1', max: '100' },
  { key: 'weightKg', label: 'Weight kg', step: '0.1' }
];

export const childFields = [
  { key: 'heightCm', label: 'Height cm', step: '0.1' },
  { key: 'headCircumferenceCm', label: 'Head circumference cm', step: '0.1' }
];

/** The normals used until the clinic's own have loaded. */
export const builtInNormals = { systolic: 120, diastolic: 80, pulse: 78, tempF: 98.6, spo2: 98 };

/** Every field at 0. */
export function emptyVitals() {
  return Object.fromEntries([...vitalsFields, ...childFields].map((f) => [f.key, 0]));
}

/** A form filled from the clinic's normals, the other fields 0. */
export function prefilledVitals(n) {
  return { ...emptyVitals(), bpSystolic: n.systolic, bpDiastolic: n.diastolic, pulse: n.pulse, tempF: n.tempF, spo2: n.spo2 };
}

/** The reading to send: only the fields whose value is above zero. */
export function measured(form) {
  const out = {};
  for (const [k, v] of Object.entries(form)) {
    const n = Number(v);
    if (n > 0) out[k] = n;
  }
  return out;
}
