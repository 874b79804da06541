// The appointment book's small decisions, kept free of the browser: which
// session or time may still be booked, what a chip says, which of today's
// free times have passed, and how a follow-up's state reads.
import { dateText } from '../format.js';

/** A session chip: "09:00–13:00 · 3 of 20", "… · 2 booked", then " · full" when full. */
export function sessionChipLabel(s) {
  let text = `${s.starts}–${s.ends}`;
  if (s.limit > 0) text += ` · ${s.taken} of ${s.limit}`;
  else if (s.taken > 0) text += ` · ${s.taken} booked`;
  if (s.full) text += ' · full';
  return text;
}

/**
 * Whether a token session can no longer be chosen: full, or on today's date
 * ended at or before now (HH:MM compared as text).
 */
export function sessionClosed(s, isToday, now) {
  return Boolean(s.full) || (isToday && s.ends <= now);
}

/** The session that holds an HH:MM time: starts at or before it, ends after it. */
export function sessionOf(sessions, time) {
  return (sessions ?? []).find((s) => s.starts <= time && time < s.ends) ?? null;
}

/**
 * Whether a time slot can no longer be chosen: booked or arrived, inside a
 * full session, or on today's date before now.
 */
export function slotClosed(slot, sessions, isToday, now) {
  const status = slot.appointment?.status;
  if (status === 'booked' || status === 'arrived') return true;
  if (sessionOf(sessions, slot.time)?.full) return true;
  return isToday && slot.time < now;
}

/**
 * A time-slot doctor's slots as the day book lists them: today, free slots
 * before now are left out and counted. Gives {shown, passed}.
 */
export function visibleSlots(slots, isToday, now) {
  const shown = [];
  let passed = 0;
  for (const slot of slots ?? []) {
    if (isToday && !slot.appointment && slot.time < now) passed += 1;
    else shown.push(slot);
  }
  return { shown, passed };
}

/** Whether "Running late" may be offered: today, while some session ends later than now. */
export function canRunLate(doctor, isToday, now) {
  return isToday && (doctor.sessions ?? []).some((s) => s.ends > now);
}

/** The sorted distinct specialities of the day's doctors. */
export function specialities(doctors) {
  return [...new Set((doctors ?? []).map((d) => d.speciality).filter(Boolean))].sort();
}

/** "Dr Rao — Paediatrics", the speciality part only when there is one. */
export function doctorChoice(d) {
  return d.speciality ? `${d.name} — ${d.speciality}` : d.name;
}

/** "14 Mar": a date as day and short month in Indian English. */
export function dayMonth(iso) {
  const [y, m, d] = String(iso ?? '').split('-').map(Number);
  if (!y || !m || !d) return String(iso ?? '');
  return dateText(iso, { day: 'numeric', month: 'short' });
}

/** How a follow-up's state reads, with its badge tone. */
export function followUpStatus(f) {
  switch (f.status) {
    case 'back':
      return { text: `Came back ${dayMonth(f.cameBackOn)}`, tone: 'good' };
    case 'booked': {
      // The booking's own day and slot ("2026-03-14 09:30"), not a server time.
      const [day, slot = ''] = String(f.bookedFor ?? '').split(' ');
      return { text: `Booked ${dayMonth(day)} ${slot}`.trim(), tone: 'good' };
    }
    case 'overdue':
      return { text: `Overdue ${f.daysOverdue} ${f.daysOverdue === 1 ? 'day' : 'days'}`, tone: 'warn' };
    case 'due':
      return { text: 'Due today', tone: 'neutral' };
    default:
      return { text: 'Coming up', tone: 'neutral' };
  }
}

/** Whether a follow-up still waits for the patient: neither back nor booked. */
export function followUpOpen(f) {
  return f.status !== 'back' && f.status !== 'booked';
}
