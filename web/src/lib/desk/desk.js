// The front desk's small decisions: the queue's status badges, which of a
// doctor's sessions the register form shows, its option text and warnings,
// and the doctor the form starts with. Free of the browser, so they can be
// checked on their own. `now` is the local time as HH:MM.
import { greeting } from '../reports/figures.js';

/** The badge of a queue row: {text, tone}. A due amount outranks casualty. */
export function queueBadge(row, money) {
  if ((row.duePaise ?? 0) > 0) return { text: `Payment due · ${money(row.duePaise)}`, tone: 'warn' };
  if (row.kind === 'casualty') return { text: 'In casualty', tone: 'warn' };
  const text = String(row.status ?? '').replaceAll('_', ' ');
  return { text, tone: row.status === 'registered' || row.status === 'waiting' ? 'neutral' : 'good' };
}

/** The first blank-separated word of a name. */
export function firstName(name) {
  return String(name ?? '').trim().split(/\s+/)[0] ?? '';
}

/** The desk's greeting by the clinic's clock, with the whole name ("Dr" alone greets nobody). */
export function deskGreeting(name, date = new Date()) {
  const whole = String(name ?? '').trim().replace(/\s+/g, ' ');
  return whole ? `${greeting(date)}, ${whole}` : greeting(date);
}

/**
 * The desk's day figures from the shift summary, so they agree with "My
 * shift": the money kept at the reception till (taken less given back) and
 * everyone registered today, closed visits included.
 */
export function deskFigures(shift) {
  return {
    collectedPaise: (shift?.collectedPaise ?? 0) - (shift?.refundedPaise ?? 0),
    patients: shift?.registered ?? 0
  };
}

/**
 * The session of a day-book doctor the desk speaks of: the first that ends
 * after now, else the day's last; null without sessions.
 */
export function shownSession(doctor, now) {
  const sessions = doctor?.sessions ?? [];
  if (sessions.length === 0) return null;
  return sessions.find((s) => s.ends > now) ?? sessions[sessions.length - 1];
}

/** "{name} — 09:00–13:00 · 3 of 20 · full · running 15 min late", or why they are not in. */
export function doctorOption(doctor, now) {
  const s = shownSession(doctor, now);
  if (!s) return `${doctor.name} — ${doctor.onLeave === 'day' ? 'on leave today' : 'not in today'}`;
  let text = `${doctor.name} — ${s.starts}–${s.ends}`;
  if (s.limit) text += ` · ${s.taken} of ${s.limit}`;
  if (s.full) text += ' · full';
  if (doctor.lateMinutes) text += ` · running ${doctor.lateMinutes} min late`;
  return text;
}

/** The warning shown under the chosen doctor, or "" for none. */
export function doctorWarning(doctor, now) {
  if (!doctor) return '';
  const s = shownSession(doctor, now);
  if (!s) {
    return doctor.onLeave
      ? 'This doctor is on leave today. Register only if they have come in after all.'
      : 'This doctor is not in today by their timetable. Register only if they have come in after all.';
  }
  if (s.full) return "This doctor's session is full. The patient can still be registered — tell them the wait, or offer another doctor.";
  return '';
}

/** The doctor the form starts with: the first with a session today, else the first, else 0. */
export function defaultDoctor(doctors) {
  const list = doctors ?? [];
  return (list.find((d) => (d.sessions ?? []).length > 0) ?? list[0])?.id ?? 0;
}

/** Only the digits of a phone number as typed. */
export function phoneDigits(value) {
  return String(value ?? '').replace(/\D/g, '');
}

/**
 * Why a visit's slip has no token yet, under "No token yet": visit is
 * {kind, status}, unpaid whether a bill of it still waits at the till,
 * billed whether the slip holds a bill (paid, as none waits).
 */
export function tokenWait(visit, unpaid, billed) {
  if (visit.status === 'with_doctor' || visit.status === 'in_service') {
    return visit.kind === 'casualty' ? 'Seen at once in casualty.' : 'Already with the doctor.';
  }
  if (visit.status === 'closed' || visit.status === 'cancelled') return 'This visit has ended.';
  if (unpaid) return 'The token is issued when the bill is settled.';
  if (visit.kind === 'casualty') return 'Casualty pays later: the token is issued from this page.';
  return billed ? 'The bill is settled: the token is issued from this page.' : 'Nothing is owed: the token is issued from this page.';
}
