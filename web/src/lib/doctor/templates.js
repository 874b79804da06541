// Prescription templates: their one-line summary, the dialog's search, and
// merging a template into the consultation form without overwriting what
// the doctor has already written.

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
const key = (s) => String(s ?? '').trim().toLowerCase();
const hasDrug = (line) => key(line.drug) !== '';

/** "2 drugs · 1 test · advice": the parts a template carries. */
export function templateSummary(t) {
  const drugs = (t.prescription ?? []).length;
  const tests = (t.orders ?? []).length;
  const parts = [];
  if (drugs) parts.push(plural(drugs, 'drug', 'drugs'));
  if (tests) parts.push(plural(tests, 'test', 'tests'));
  if (String(t.advice ?? '').trim()) parts.push('advice');
  return parts.join(' · ');
}

/** The templates whose name and diagnosis hold the search text. */
export function searchTemplates(templates, search) {
  const q = key(search);
  return templates.filter((t) => `${t.name} ${t.diagnosis ?? ''}`.toLowerCase().includes(q));
}

/**
 * Merges template t into form {diagnosis, advice, prescription, orders
 * ([{item, qty}]), advised} given the active rate items; gives {form, message}
 * with a new form and the sentence that says what was added.
 */
export function mergeTemplate(form, t, rateItems) {
  const prescription = form.prescription.filter(hasDrug).map((l) => ({ ...l }));
  const present = new Set(prescription.map((l) => key(l.drug)));
  let drugs = 0;
  for (const line of t.prescription ?? []) {
    if (!hasDrug(line) || present.has(key(line.drug))) continue;
    present.add(key(line.drug));
    prescription.push({ ...line });
    drugs++;
  }

  const orders = form.orders.map((o) => ({ ...o }));
  let tests = 0;
  let missing = 0;
  for (const o of t.orders ?? []) {
    const item = rateItems.find((r) => r.id === o.rateItemId);
    if (!item) {
      missing++;
      continue;
    }
    if (orders.some((x) => x.item.id === item.id)) continue;
    orders.push({ item, qty: Math.max(1, o.qty || 1) });
    tests++;
  }

  const advised = form.advised.map((a) => ({ ...a }));
  for (const a of t.advised ?? []) {
    const dup = advised.some((x) => (a.rateItemId ? x.rateItemId === a.rateItemId : !x.rateItemId && key(x.text) === key(a.text)));
    if (!dup) advised.push({ rateItemId: a.rateItemId ?? 0, text: a.text });
  }

  let advice = form.advice;
  let addedAdvice = false;
  const extra = String(t.advice ?? '').trim();
  if (extra && !String(form.advice ?? '').includes(extra)) {
    const mine = String(form.advice ?? '').trim();
    advice = mine ? `${mine}\n${extra}` : extra;
    addedAdvice = true;
  }

  const diagnosis = String(form.diagnosis ?? '').trim() ? form.diagnosis : (t.diagnosis ?? '');

  const parts = [];
  if (drugs) parts.push(plural(drugs, 'drug', 'drugs'));
  if (tests) parts.push(plural(tests, 'test', 'tests'));
  if (addedAdvice) parts.push('the advice');
  let message = parts.length ? `${t.name} added ${parts.join(', ')}.` : `${t.name} had nothing that is not already here.`;
  if (missing === 1) message += ' 1 test is no longer on the rate card and was left out.';
  else if (missing > 1) message += ` ${missing} tests are no longer on the rate card and were left out.`;
  message += ' Change anything before saving.';

  return { form: { diagnosis, advice, prescription, orders, advised }, message };
}
