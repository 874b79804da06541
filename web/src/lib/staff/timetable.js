// A doctor's weekly timetable as the page edits it, and the staff list's
// wording and discount cap.
import { percentUnits } from '../format.js';

// Monday first, Sunday last; weekday numbers count from Sunday = 0.
export const weekDays = [
  [1, 'Monday'],
  [2, 'Tuesday'],
  [3, 'Wednesday'],
  [4, 'Thursday'],
  [5, 'Friday'],
  [6, 'Saturday'],
  [0, 'Sunday']
];

const ordinals = ['1st', '2nd', '3rd', '4th', '5th'];

/** A day's sessions, by their start compared as text. */
export function sessionsOf(sessions, weekday) {
  return sessions.filter((s) => s.weekday === weekday).sort((a, b) => (a.starts < b.starts ? -1 : a.starts > b.starts ? 1 : 0));
}

/** A session's badge: "{starts}–{ends}", with " · 1st and 3rd only" when limited to some weeks. */
export function sessionText(s) {
  const weeks = s.weeks ?? [];
  const base = `${s.starts}–${s.ends}`;
  return weeks.length === 0 ? base : `${base} · ${weeks.map((w) => ordinals[w - 1] ?? String(w)).join(' and ')} only`;
}

/** Each ticked day's sessions replaced by copies of Monday's. */
export function copyMonday(sessions, days) {
  const monday = sessions.filter((s) => s.weekday === 1);
  const kept = sessions.filter((s) => !days.includes(s.weekday));
  const copies = days.flatMap((day) => monday.map((s) => ({ ...s, weekday: day, weeks: [...(s.weeks ?? [])] })));
  return [...kept, ...copies];
}

/** The weeks of a new session: empty for every week, else the chosen ones ascending. */
export function chosenWeeks(everyWeek, ticked) {
  return everyWeek ? [] : [...ticked].sort((a, b) => a - b);
}

/**
 * Why a new session {weekday, starts, ends, weeks} cannot join sessions, in
 * the server's words, or '' when it can: it must end after it starts (on the
 * same day: a session past midnight is two sessions), and not overlap
 * another of that day in a week both fall in.
 */
export function sessionProblem(draft, sessions) {
  const { starts, ends } = draft;
  if (!/^\d{2}:\d{2}$/.test(starts ?? '') || !/^\d{2}:\d{2}$/.test(ends ?? '') || ends <= starts) {
    return `A session runs from a start to a later end on the same day, like 17:00 to 20:00${
      starts && ends && ends <= starts ? `; ${starts} to ${ends} does not — past midnight, add two sessions` : ''
    }.`;
  }
  const weeks = draft.weeks ?? [];
  const shareAWeek = (other) => weeks.length === 0 || (other.weeks ?? []).length === 0 || weeks.some((w) => other.weeks.includes(w));
  const clash = sessions.find((o) => o.weekday === draft.weekday && o.starts < ends && starts < o.ends && shareAWeek(o));
  if (clash) return `It overlaps ${clash.starts}–${clash.ends} that day.`;
  return '';
}

/**
 * A discount cap as typed: a whole percent from 0 to 100 (percentUnits; a
 * blank field does not read), or NaN for the page to refuse with
 * capRefusal.
 */
export const discountCap = (typed) => percentUnits(typed, { max: 100, places: 0, blank: NaN });

/** What the person editor says when the discount cap does not read. */
export const capRefusal = 'A discount cap is a whole percent from 0 to 100, such as 10.';

/** What the staff table says a person may discount. */
export function discountText(person) {
  if (!person.canApproveDiscount) return 'Suggest only';
  return person.discountCapPercent >= 100 ? 'Unlimited' : `up to ${person.discountCapPercent}%`;
}

/** The note after a timetable save. */
export function savedText(doctorName, strandedCount) {
  const head = `${doctorName}'s timetable is saved.`;
  if (strandedCount === 0) return head;
  return strandedCount === 1
    ? `${head} 1 booked patient falls outside it — listed below to ring.`
    : `${head} ${strandedCount} booked patients fall outside it — listed below to ring.`;
}
