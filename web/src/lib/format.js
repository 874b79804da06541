// Number and date formats shared by every page. All dates are the browser's
// own local calendar; money is integer paise.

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

/** The printed name of a till: "RECEPTION", "PHARMACY", "ON ACCOUNT". */
export function tillLabel(till) {
  if (till === 'account') return 'ON ACCOUNT';
  return String(till ?? '').toUpperCase();
}

const pad = (n) => String(n).padStart(2, '0');

/** The local calendar date as YYYY-MM-DD. */
export function todayIso(date = new Date()) {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

/** The local time as HH:MM on the 24-hour clock. */
export function nowClock(date = new Date()) {
  return `${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

function parseIso(iso) {
  const [y, m, d] = String(iso).split('-').map(Number);
  return new Date(y, m - 1, d);
}

/** The local date n days after iso (n may be negative), as YYYY-MM-DD. */
export function addDays(iso, n) {
  const date = parseIso(iso);
  date.setDate(date.getDate() + n);
  return todayIso(date);
}

/** "Saturday, 14 March 2026": the Indian-English long date with the weekday. */
export function longDate(iso) {
  return parseIso(iso).toLocaleDateString('en-IN', {
    weekday: 'long',
    day: 'numeric',
    month: 'long',
    year: 'numeric'
  });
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

/**
 * A time the server sends, as the clinic's clock reads it: "2026-03-14
 * 14:35" in the browser's zone. It is the one way a page shows a server's
 * time. A time with a zone, or in the stored UTC form, is converted; any
 * other date-time text is shown as stampText gives it, and a text the
 * server wrote for people ("2 Jan, 3:04 PM", already local) as it comes.
 */
export function localStamp(text) {
  const raw = String(text ?? '');
  let d = null;
  if (zoned.test(raw)) d = new Date(raw);
  else if (storedUTC.test(raw)) d = new Date(`${raw.replace(' ', 'T')}Z`);
  if (d && !Number.isNaN(d.getTime())) return `${todayIso(d)} ${nowClock(d)}`;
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
 * Rupees as typed into a money field ("12.5", 12.5, "" for none) as integer
 * paise, rounded to the nearest paisa; blank counts as 0, anything that is
 * not a number gives NaN.
 */
export function rupeesToPaise(rupees) {
  const text = String(rupees ?? '').trim();
  if (text === '') return 0;
  const n = Number(text);
  if (!Number.isFinite(n)) return NaN;
  // Shifted as text, so "1.005" is 100.5 paise before rounding, not 100.4999….
  const shifted = Number(`${text}e2`);
  return Math.round(Number.isFinite(shifted) ? shifted : n * 100);
}
