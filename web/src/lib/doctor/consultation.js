// The rules of the doctor's desk and the consultation page that are not
// drawing: names, counts, repeat lines and the body that is saved.
import { addDays, fromEarlier } from '../format.js';
import { plural } from '../reports/figures.js';

/** "Dr Kiran" or "Dr.  Kiran" → "Dr. Kiran"; other names unchanged. */
export function doctorName(name) {
  return String(name ?? '').replace(/^Dr\.?\s*/, (m) => (m.trim() ? 'Dr. ' : m));
}

/** Whether a queue row is waiting to be seen. */
export const isWaiting = (row) => row.status === 'registered' || row.status === 'waiting';

/**
 * The doctor's desk's counts over both its lists, the ready queue and
 * those with the nurse or waiting for results: the subtitle ("2 patients
 * today · 1 from yesterday · 3 waiting"), how many wait to be seen, and
 * how many of those are from earlier days ("1 from yesterday", or "").
 */
export function deskCounts(desk, now = new Date()) {
  const rows = [...(desk?.queue ?? []), ...(desk?.awaitingVitals ?? [])];
  const waiting = rows.filter(isWaiting);
  const today = rows.filter((r) => !r.tokenDate).length;
  return {
    subtitle: [`${plural(today, 'patient')} today`, fromEarlier(rows, now), `${waiting.length} waiting`].filter(Boolean).join(' · '),
    waiting: waiting.length,
    waitingEarlier: fromEarlier(waiting, now)
  };
}

/** The review-date chips: label and days from today. */
export const reviewChips = [
  ['1 week', 7],
  ['2 weeks', 14],
  ['1 month', 30],
  ['6 weeks', 42],
  ['3 months', 90]
].map(([label, days]) => ({ label, days }));

/** The review date of a chip, from today. */
export const reviewDate = (today, days) => addDays(today, days);

/**
 * A prescription line repeating a past medicine {drug, lastDose,
 * instructions}: the last dose "dose · frequency · days" split into its parts.
 */
export function repeatLine(medicine) {
  const [dose = '', frequency = '', days = ''] = String(medicine.lastDose ?? '').split(' · ');
  const n = parseInt(days, 10);
  return { drug: medicine.drug, dose, frequency, days: Number.isFinite(n) ? n : 0, instructions: medicine.instructions ?? '' };
}

/** Whether the prescription already holds drug (without regard to case). */
export function hasDrug(prescription, drug) {
  const k = String(drug ?? '').trim().toLowerCase();
  return prescription.some((l) => String(l.drug ?? '').trim().toLowerCase() === k);
}

/** The consultation body as it is saved: blank drug lines dropped, orders as ids. */
export function consultationBody(form, prescription, orders, advised) {
  return {
    ...form,
    referTo: Number(form.referTo) || 0,
    prescription: prescription
      .filter((l) => String(l.drug ?? '').trim() !== '')
      .map((l) => ({ ...l, days: Math.max(0, Math.trunc(Number(l.days) || 0)) })),
    orders: orders.map((o) => ({ rateItemId: o.item.id, qty: Math.max(1, Math.trunc(Number(o.qty) || 1)) })),
    advised
  };
}

/** "Your last 30 days: …" of the doctor's own figures, or '' without planned sessions. */
export function figuresLine(d) {
  if (!d || !(d.sessionsPlanned > 0)) return '';
  let s = `Your last 30 days: ${d.sessionsHeld} of ${d.sessionsPlanned} sessions · ${d.patients} patients, ${d.new} new`;
  if (d.capacity >= 0) s += ` · ${d.capacity}% of capacity`;
  s += ` · median wait ${d.waitMinutes} min`;
  if (d.noShow) s += ` · ${d.noShow}% did not come`;
  return s + '.';
}

/**
 * A result summary's key, unique across kinds: lab results carry their
 * order's id, radiology results their study's id and an order id of 0.
 */
export const resultKey = (r) => (r.studyId ? `radiology-${r.studyId}` : `lab-${r.orderId}`);

/** Whether a result summary is flagged low or high. */
export const outOfRange = (r) => r.flag === 'low' || r.flag === 'high';

/**
 * The flag badge of a result summary, or null: the flag in the warning tone
 * when low or high, "Normal" in the good tone when normal, and nothing for
 * a result without a flag (a written report, or values without a range).
 */
export function resultBadge(r) {
  if (outOfRange(r)) return { label: r.flag, tone: 'warn' };
  if (r.flag === 'normal') return { label: 'Normal', tone: 'good' };
  return null;
}
