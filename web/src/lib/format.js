// Number and date formats shared by every page. Times and "today" are the
// clinic's (the server's zone, below), whatever zone the browser is set to;
// money is integer paise.

/** Paise as rupees with Indian digit grouping: 12345678 → "₹1,23,456.78". */
export function formatRupees(paise) {
  const n = Math.trunc(Number(paise) || 0);
  const negative = n < 0;
  const abs = Math.abs(n);
  const rupees = String(Math.floor(abs / 100));
  const rest = String(abs % 100).padStart(2, '0');
  let grouped = rupees;
  if (rupees.length > 3) {
    const last = rupees.slice(-3);
    let head = rupees.slice(0, -3);
    const groups = [];
    while (head.length > 2) {
      groups.unshift(head.slice(-2));
      head = head.slice(0, -2);
    }
    if (head) groups.unshift(head);
    grouped = [...groups, last].join(',');
  }
  return `${negative ? '-' : ''}₹${grouped}.${rest}`;
}

/** "{name}, {ageSex}", or the name alone when neither age nor sex is known. */
export const nameAgeSex = (name, ageSex) => (ageSex ? `${name}, ${ageSex}` : name);

/** The printed name of a till: "RECEPTION", "PHARMACY", "ON ACCOUNT". */
export function tillLabel(till) {
  if (till === 'account') return 'ON ACCOUNT';
  return String(till ?? '').toUpperCase();
}

const pad = (n) => String(n).padStart(2, '0');

// The clinic's zone. Every time is shown, and every "today" decided, on the
// clinic's clock, which is the server's: a desk PC set to another zone must
// not move a bill's time or the day's list. The server names its zone and
// gives its current time (with the offset) in its health reply; until that
// is read the browser's own zone stands in.
//   name: a zone the browser knows ("Asia/Kolkata"), or ''
//   offsetMinutes: the server's offset from UTC, when it gave no usable name
let clinicZone = { name: '', offsetMinutes: null };
const formatters = new Map();

function offsetOf(rfc3339) {
  const m = /(Z|([+-])(\d{2}):(\d{2}))$/.exec(String(rfc3339 ?? ''));
  if (!m) return null;
  if (m[1] === 'Z') return 0;
  return (m[2] === '-' ? -1 : 1) * (Number(m[3]) * 60 + Number(m[4]));
}

/**
 * Takes the clinic's zone from the server's health reply ({zone, time}). A
 * name the browser does not know, or one whose offset now differs from the
 * server's own (a zone database older than the server's), gives way to the
 * server's offset; a reply with neither leaves the zone as it was.
 */
export function setClinicZone(health) {
  const offset = offsetOf(health?.time);
  const name = String(health?.zone ?? '');
  formatters.clear();
  if (name) {
    try {
      const at = Date.parse(health.time);
      // Throws for a zone the browser does not know.
      const now = zoneOffset(name, Number.isNaN(at) ? new Date() : new Date(at));
      if (offset === null || Number.isNaN(at) || now === offset) {
        clinicZone = { name, offsetMinutes: null };
        return;
      }
    } catch {
      // not a zone this browser knows
    }
  }
  if (offset !== null) clinicZone = { name: '', offsetMinutes: offset };
}

/** The clinic's zone as set: {name, offsetMinutes}. */
export function clinicZoneOf() {
  return { ...clinicZone };
}

// Minutes east of UTC that zone name reads at date.
function zoneOffset(name, date) {
  const p = partsIn(date, name);
  const asUTC = Date.UTC(p.year, p.month - 1, p.day, p.hour, p.minute);
  return Math.round((asUTC - Math.floor(date.getTime() / 60000) * 60000) / 60000);
}

// The instant and Intl zone that show date on the clinic's clock: the named
// zone; a fixed offset as UTC of the shifted instant; else the browser's.
function onClinicClock(date) {
  if (clinicZone.name) return { at: date, timeZone: clinicZone.name };
  if (clinicZone.offsetMinutes !== null) return { at: new Date(date.getTime() + clinicZone.offsetMinutes * 60000), timeZone: 'UTC' };
  return { at: date, timeZone: undefined };
}

function partsIn(date, timeZone) {
  const key = timeZone ?? '';
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat('en-GB', {
      timeZone,
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
      hour: 'numeric',
      minute: 'numeric',
      hourCycle: 'h23'
    });
    formatters.set(key, f);
  }
  const p = {};
  for (const { type, value } of f.formatToParts(date)) p[type] = Number(value);
  return { year: p.year, month: p.month, day: p.day, hour: p.hour % 24, minute: p.minute };
}

/** The clinic's wall clock at date: {year, month, day, hour, minute}. */
export function clinicClock(date = new Date()) {
  const { at, timeZone } = onClinicClock(date);
  return partsIn(at, timeZone);
}

/** date written by toLocaleString's options, on the clinic's clock. */
export function clinicText(date, options, locale = 'en-IN') {
  const { at, timeZone } = onClinicClock(date);
  return at.toLocaleString(locale, { ...options, timeZone });
}

/** The clinic's calendar date as YYYY-MM-DD. */
export function todayIso(date = new Date()) {
  const c = clinicClock(date);
  return `${c.year}-${pad(c.month)}-${pad(c.day)}`;
}

/** The clinic's time as HH:MM on the 24-hour clock. */
export function nowClock(date = new Date()) {
  const c = clinicClock(date);
  return `${pad(c.hour)}:${pad(c.minute)}`;
}

// A calendar date as the UTC midnight that starts it: calendar sums need no zone.
function parseIso(iso) {
  const [y, m, d] = String(iso).split('-').map(Number);
  return new Date(Date.UTC(y, m - 1, d));
}

function isoOf(utcMidnight) {
  return `${utcMidnight.getUTCFullYear()}-${pad(utcMidnight.getUTCMonth() + 1)}-${pad(utcMidnight.getUTCDate())}`;
}

/** The date n days after iso (n may be negative), as YYYY-MM-DD. */
export function addDays(iso, n) {
  const date = parseIso(iso);
  date.setUTCDate(date.getUTCDate() + n);
  return isoOf(date);
}

/** A calendar date (YYYY-MM-DD) written by toLocaleDateString's options ("14 Mar 2026"). */
export function dateText(iso, options, locale = 'en-IN') {
  return parseIso(iso).toLocaleDateString(locale, { ...options, timeZone: 'UTC' });
}

/** "Saturday, 14 March 2026": the Indian-English long date with the weekday. */
export function longDate(iso) {
  return dateText(iso, { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
}

/** Minutes as "45 min", "1 h" or "1 h 15". */
export function formatMinutes(m) {
  if (m < 60) return `${m} min`;
  const h = Math.floor(m / 60);
  const rest = m % 60;
  return rest === 0 ? `${h} h` : `${h} h ${pad(rest)}`;
}

/** A stored RFC 3339 time shown as it comes: "2026-03-14 09:05". */
export function stampText(rfc3339) {
  return String(rfc3339 ?? '').slice(0, 16).replace('T', ' ');
}

// A time that names its zone ("…T09:05:00Z", "…+05:30"), or the stored form
// "2026-03-14 09:05:00" in which the server keeps every time in UTC.
const zoned = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/;
const storedUTC = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)?$/;
const numericStamp = /^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/;

// The instant of a time the server sends, or null: a time that names its
// zone, or the stored UTC form.
function instantOf(text) {
  const raw = String(text ?? '');
  let d = null;
  if (zoned.test(raw)) d = new Date(raw);
  else if (storedUTC.test(raw)) d = new Date(`${raw.replace(' ', 'T')}Z`);
  return d && !Number.isNaN(d.getTime()) ? d : null;
}

/**
 * A time the server sends, as the clinic's clock reads it: "2026-03-14
 * 14:35" in the clinic's zone. It is the one way a page shows a server's
 * time. A time with a zone, or in the stored UTC form, is converted; any
 * other date-time text is shown as stampText gives it, and a text the
 * server wrote for people ("2 Jan, 3:04 PM", already local) as it comes.
 */
export function localStamp(text) {
  const d = instantOf(text);
  if (d) return `${todayIso(d)} ${nowClock(d)}`;
  const raw = String(text ?? '');
  return numericStamp.test(raw) ? stampText(raw) : raw;
}

/** The clinic's HH:MM of a time the server sends (localStamp's clock part). */
export function localClock(text) {
  const stamp = localStamp(text);
  return numericStamp.test(stamp) ? stamp.slice(11, 16) : stamp;
}

/** The clinic's YYYY-MM-DD of a time the server sends; a plain date as it is. */
export function localDay(text) {
  const stamp = localStamp(text);
  return numericStamp.test(stamp) ? stamp.slice(0, 10) : stamp;
}

/**
 * A time the server sends, as short as the clinic's day allows: "21:26"
 * when it falls on the clinic's today (at now), "16 Dec, 21:26" on another
 * day of this year and "16 Dec 2025, 21:26" in another year, so that last
 * night's work never reads as today's.
 */
export function localWhen(text, now = new Date()) {
  const stamp = localStamp(text);
  if (!numericStamp.test(stamp)) return stamp;
  const day = stamp.slice(0, 10);
  const today = todayIso(now);
  if (day === today) return stamp.slice(11, 16);
  return `${shortDay(day, today)}, ${stamp.slice(11, 16)}`;
}

/**
 * "14 Mar 2026": a calendar date ("2026-03-14") as day, short month and
 * year, the one form a date takes on paper; a text that is not a date is
 * given back as it is.
 */
export function shortDate(iso) {
  const [y, m, d] = String(iso ?? '').split('-').map(Number);
  if (!y || !m || !d) return String(iso ?? '');
  return dateText(iso, { day: 'numeric', month: 'short', year: 'numeric' });
}

/**
 * A time the server sends, as paper and downloads carry it: its full date
 * and the clinic's clock, "16 Dec 2026, 21:26", whatever day it is read on.
 * The clock-alone form of localWhen is for screens of today.
 */
export function paperWhen(text) {
  const stamp = localStamp(text);
  if (!numericStamp.test(stamp)) return stamp;
  return `${shortDate(stamp.slice(0, 10))}, ${stamp.slice(11, 16)}`;
}

// A calendar date as "16 Dec", or "16 Dec 2025" outside today's year.
function shortDay(day, today) {
  const sameYear = day.slice(0, 4) === today.slice(0, 4);
  return dateText(day, sameYear ? { day: 'numeric', month: 'short' } : { day: 'numeric', month: 'short', year: 'numeric' });
}

/**
 * The mark of a queue row still open from an earlier day of the clinic
 * (its token date, YYYY-MM-DD, at now): "Yesterday", "16 Dec" or "16 Dec
 * 2025"; "" for none, and for today.
 */
export function dayMark(day, now = new Date()) {
  if (!day) return '';
  const today = todayIso(now);
  if (day === today) return '';
  return day === addDays(today, -1) ? 'Yesterday' : shortDay(day, today);
}

/**
 * How many of the rows are still open from earlier days (those with a
 * tokenDate): "2 from yesterday", "3 from earlier days", or "" for none.
 */
export function fromEarlier(rows, now = new Date()) {
  const days = (rows ?? []).map((r) => r.tokenDate).filter(Boolean);
  if (days.length === 0) return '';
  const yesterday = addDays(todayIso(now), -1);
  return `${days.length} from ${days.every((d) => d === yesterday) ? 'yesterday' : 'earlier days'}`;
}

/**
 * Rupees as typed into a money field ("12", "12.5", 12.5, "" for none) as
 * integer paise: "12" is 1200 and "12.3" is 1230. The digits are read as
 * text, so nothing drifts through floating point; blank counts as 0, and
 * anything that is not an amount of rupees with at most two figures after
 * the point ("12.345", "12,50", "-3", "abc") gives NaN, for the form to
 * refuse with moneyRefusal.
 */
export function rupeesToPaise(rupees) {
  const text = String(rupees ?? '').trim();
  if (text === '') return 0;
  const m = /^(\d*)(?:\.(\d{0,2}))?$/.exec(text);
  if (!m || (m[1] === '' && !m[2])) return NaN;
  return Number(m[1] || '0') * 100 + Number((m[2] ?? '').padEnd(2, '0'));
}

/** What a form says when a money field does not read (rupeesToPaise gave NaN). */
export const moneyRefusal = 'Amounts are in rupees, with at most two figures after the point, such as 42.50.';

/**
 * A percent as typed ("10", "12.5", " 7 ", "" for none) read as text into
 * a whole number of the smallest step its field keeps, places figures after
 * the point: with places 0 a whole percent ("10" is 10), with places 2
 * basis points ("12.5" is 1250).
 * Nothing goes through floating point and nothing is rounded: a figure
 * with more places than the field keeps ("12.345" at 2, "42.5" at 0), one
 * above max, a sign, a grouping comma, a unit or an exponent ("-5",
 * "1,000", "₹42", "1e3", "ten") gives NaN, for the form to refuse in its
 * own words. Noughts past the places are no extra figure ("10.0" is 10).
 * Blank gives `blank`: 0 unless the field must be filled.
 */
export function percentUnits(typed, { max = 100, places = 0, blank = 0 } = {}) {
  const text = String(typed ?? '').trim();
  if (text === '') return blank;
  const m = /^(\d*)(?:\.(\d*))?$/.exec(text);
  if (!m || (m[1] === '' && !m[2])) return NaN;
  const after = (m[2] ?? '').replace(/0+$/, '');
  if (after.length > places) return NaN;
  const units = Number(m[1] || '0') * 10 ** places + Number(after.padEnd(places, '0') || '0');
  return units > max * 10 ** places ? NaN : units;
}

/**
 * A tax rate typed as a percent ("12", "2.5", "" for none) as basis points
 * (percentUnits with two places): "18" is 1800. Anything that is not a
 * percent from 0 to 28 (the highest GST rate) with at most two figures
 * after the point gives NaN, for the form to refuse with percentRefusal.
 */
export function percentToBp(percent) {
  return percentUnits(percent, { max: 28, places: 2 });
}

/** What a form says when a tax rate does not read (percentToBp gave NaN). */
export const percentRefusal = 'A GST rate is a percent from 0 to 28, such as 12 or 18.';

/**
 * Basis points as a percent in the fewest figures that give it exactly,
 * without the sign: 250 → "2.5", 1800 → "18", 25 → "0.25", 3333 →
 * "33.33". A field that edits a percent starts with it.
 */
export function bpNumber(bp) {
  const n = Math.trunc(Number(bp) || 0);
  const whole = Math.trunc(Math.abs(n) / 100);
  const after = String(Math.abs(n) % 100).padStart(2, '0').replace(/0+$/, '');
  return `${n < 0 ? '-' : ''}${whole}${after ? `.${after}` : ''}`;
}

/**
 * A text cut around the document numbers in it (bills "IN-"/"PH-", credit
 * notes "CN-", reports "LB-"/"RD-" with their seventeen digits): [{text,
 * number}], number true for a document number, for a page to keep each
 * on one line.
 */
export function documentParts(text) {
  return String(text ?? '')
    .split(/\b((?:IN|PH|CN|LB|RD)-\d{17})\b/)
    .filter((t) => t !== '')
    .map((t) => ({ text: t, number: /^(?:IN|PH|CN|LB|RD)-\d{17}$/.test(t) }));
}

/** Basis points as a percent to show: 250 → "2.5%", 1800 → "18%". */
export const bpPercent = (bp) => `${bpNumber(bp)}%`;

/** Paise as the text a money field starts with: 1250 → "12.50", 1200 → "12.00". */
export function paiseToRupeesText(paise) {
  return ((Number(paise) || 0) / 100).toFixed(2);
}
