// How the owner's report pages word and scale their figures: changes against
// the previous period, greetings, the chart geometry and the busy-hours grid.
import { clinicClock, clinicText } from '../format.js';

/**
 * "Good morning" from 05:00 to 12:00, "Good afternoon" before 17:00, else
 * "Good evening" (through the night: no "morning" at midnight).
 */
export function greeting(date = new Date()) {
  const h = clinicClock(date).hour;
  if (h < 5) return 'Good evening';
  if (h < 12) return 'Good morning';
  if (h < 17) return 'Good afternoon';
  return 'Good evening';
}

/** Today as "14 December 2026". */
export function fullDate(date = new Date()) {
  return clinicText(date, { day: 'numeric', month: 'long', year: 'numeric' });
}

/**
 * A percent change: "—" when there is none (null or not finite), else
 * "▲ 12%" / "▼ 3.5%", whole from 10 up, one decimal below.
 */
export function percentText(percent) {
  if (percent === null || percent === undefined || !Number.isFinite(Number(percent))) return '—';
  const p = Number(percent);
  const mag = Math.abs(p);
  const shown = mag >= 10 ? String(Math.round(mag)) : mag.toFixed(1);
  return `${p >= 0 ? '▲ ' : '▼ '}${shown}%`;
}

/** A change in points: "▲ 1.2 pts". */
export function pointsText(points) {
  const p = Number(points) || 0;
  return `${p >= 0 ? '▲ ' : '▼ '}${Math.abs(p).toFixed(1)} pts`;
}

/** A change with its unit: "no change", "▲ 1 min", "▼ 3 points". */
export function changeText(change, unit) {
  const c = Number(change) || 0;
  if (c === 0) return 'no change';
  const mag = Math.abs(c);
  const word = mag === 1 && unit.endsWith('s') ? unit.slice(0, -1) : unit;
  return `${c > 0 ? '▲ ' : '▼ '}${mag} ${word}`;
}

/** n with its noun: "1 bill", "3 bills". */
export function plural(n, one, many = `${one}s`) {
  return `${n} ${n === 1 ? one : many}`;
}

/**
 * The points of a line through values on a width × height box, scaled to
 * max (the values' own largest when not given). A single value sits at the
 * right edge.
 */
export function linePoints(values, width, height, max = undefined) {
  const top = Math.max(max ?? Math.max(0, ...values), 0);
  const n = values.length;
  return values.map((v, i) => {
    const x = n <= 1 ? width : (i / (n - 1)) * width;
    const y = top > 0 ? height - (Math.max(0, Number(v) || 0) / top) * height : height;
    return [Number(x.toFixed(2)), Number(y.toFixed(2))];
  });
}

/** The day nearest a pointer at fraction (0 left, 1 right) of a series of n days. */
export function nearestDay(fraction, n) {
  const f = Math.min(1, Math.max(0, fraction));
  return Math.round(f * Math.max(0, n - 1));
}

/** The hours the busy grid shows, 9 to 20. */
export const gridHours = [9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20];

/** The weekdays of the busy grid, 0 to 6. */
export const gridDays = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];

/** An hour on the 12-hour clock: 13 → 1. */
export const hour12 = (h) => (h % 12 === 0 ? 12 : h % 12);

/** The busy grid's cells: [weekday][hour index] → {amount, share}. */
export function hourGrid(hours) {
  const cells = gridDays.map(() => gridHours.map(() => ({ amount: 0, share: 0 })));
  let top = 0;
  for (const h of hours ?? []) {
    const col = gridHours.indexOf(h.hour);
    if (col < 0 || h.weekday < 0 || h.weekday > 6) continue;
    cells[h.weekday][col].amount += h.collectedPaise;
    top = Math.max(top, cells[h.weekday][col].amount);
  }
  for (const row of cells) for (const c of row) c.share = top > 0 ? c.amount / top : 0;
  return cells;
}

/** A cell's fill: muted when empty, else teal at 12% plus 88% of its share. */
export function heatColour(share) {
  if (!(share > 0)) return 'var(--color-muted)';
  const pct = Math.round(12 + 88 * share);
  return `color-mix(in srgb, #0a9086 ${pct}%, var(--color-muted))`;
}

/** The palette a split bar takes its parts' colours from, in turn. */
export const sourcePalette = ['#0a9086', '#b4541f', '#3f5fb8', '#9c3587', '#6b7a1f', '#0e93ad'];

/** The payment modes in the order the "Who pays" bar draws them, with colours. */
export const modeColours = { upi: '#0a9086', cash: '#3f5fb8', card: '#9c3587', account: '#b4541f' };

/** Modes (mode → percent) as ordered parts: unknown modes first, then upi, cash, card, account. */
export function modeParts(modes) {
  const order = Object.keys(modeColours);
  const entries = Object.entries(modes ?? {});
  const known = order.filter((m) => entries.some(([k]) => k === m));
  const other = entries.map(([k]) => k).filter((k) => !order.includes(k));
  return [...other, ...known].map((mode) => ({ mode, percent: modes[mode], colour: modeColours[mode] ?? '#7b8a87' }));
}

const sourceWords = { walk_in: 'walked in', doctor: 'doctors', patient: 'patients', camp: 'camps', online: 'online', '': 'not asked' };

/** The three largest sources of new patients: "60% walked in · 30% doctors · 10% not asked". */
export function newPatientSources(sources, total) {
  return Object.entries(sources ?? {})
    .sort((a, b) => b[1] - a[1])
    .slice(0, 3)
    .map(([key, count]) => `${total > 0 ? Math.round((count / total) * 100) : 0}% ${sourceWords[key] ?? key}`)
    .join(' · ');
}
