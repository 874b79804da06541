// A patient's record as its page shows it: the trend drawing, when the
// vaccination card applies, and how timeline entries and doses read.
import { formatRupees } from '../format.js';

/**
 * The points of a trend line in a drawing 100 wide and 30 high: x spreads
 * the points evenly, y puts the lowest value at 28 and the highest at 4
 * (every point at 28 when all are equal). Gives "x,y x,y …".
 */
export function trendPoints(values) {
  const n = values.length;
  if (n < 2) return '';
  const low = Math.min(...values);
  const high = Math.max(...values);
  const range = high - low || 1;
  return values
    .map((v, i) => {
      const x = (i / (n - 1)) * 100;
      const y = 28 - ((v - low) / range) * 24;
      return `${+x.toFixed(2)},${+y.toFixed(2)}`;
    })
    .join(' ');
}

/** The trends worth a card: those with more than one point, by analyte. */
export function drawnTrends(trends) {
  return Object.entries(trends ?? {})
    .filter(([, points]) => (points ?? []).length > 1)
    .map(([analyte, points]) => ({ analyte, points, values: points.map((p) => Number(p.value)) }));
}

/**
 * Whether the vaccination card shows: to nurses, doctors and owners, for a
 * patient with a date of birth or an age below 17 (unknown counts as 99).
 */
export function showsVaccinations(patient, can) {
  if (!can('nurse', 'doctor')) return false;
  if (patient?.dateOfBirth) return true;
  const age = patient?.ageYears ?? 99;
  return (age === null ? 99 : age) < 17;
}

/** An age typed in whole years from 1 to 120, as a number; null for anything else (blank included). */
export function typedAge(text) {
  const t = String(text ?? '').trim();
  if (!/^\d{1,3}$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 120 ? n : null;
}

/** A timeline entry's second line: "{when}", with " · {detail}" (a bill's paise as rupees). */
export function entryLine(e) {
  if (!e.detail) return e.when;
  const detail = e.kind === 'bill' ? formatRupees(Number(e.detail)) : e.detail;
  return `${e.when} · ${detail}`;
}

/**
 * The report a timeline entry opens, as [kind, id], or null: a lab entry's
 * order, a radiology entry's study once reported.
 */
export function entryReport(e) {
  if (e.kind === 'lab' && e.orderId) return ['lab', e.orderId];
  if (e.kind === 'radiology' && e.flag === 'reported' && e.studyId) return ['radiology', e.studyId];
  return null;
}

/** The badge of a timeline entry, or null: a lab flag other than normal, a bill's status. */
export function entryBadge(e) {
  if (e.kind === 'bill' && e.flag) return { text: e.flag.replaceAll('_', ' '), tone: e.flag === 'paid' ? 'good' : 'warn' };
  if (e.kind === 'lab' && e.flag && e.flag !== 'normal') return { text: e.flag, tone: 'warn' };
  return null;
}

export { shortDate } from '../format.js';

/** A dose's tooltip: when, then where (given elsewhere) or by whom, then its batch. */
export function doseTitle(dose) {
  const g = dose.given;
  if (!g) return dose.optional ? 'Only where Japanese encephalitis occurs' : '';
  let text = g.on;
  if (g.elsewhere) text += g.place ? ` · ${g.place}` : '';
  else if (g.by) text += ` · ${g.by}`;
  if (g.batch) text += ` · batch ${g.batch}`;
  return text;
}

/** The doses of a group not given yet. */
export function openDoses(group) {
  return (group?.doses ?? []).filter((d) => !d.given);
}

export const vaccineStatus = {
  done: { text: 'Given', tone: 'good' },
  due: { text: 'Due now', tone: 'neutral' },
  overdue: { text: 'Overdue', tone: 'warn' },
  upcoming: { text: 'Coming up', tone: 'neutral' }
};
