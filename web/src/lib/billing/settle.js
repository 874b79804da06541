// The sums of settling a bill at a till, the bill list's badges and the
// rate-card search. Free of the
// browser, so they can be checked on their own. Money is integer paise;
// rupees are what the member typed.
import { percentUnits, rupeesToPaise } from '../format.js';

// Typed rupees as paise; blank, negative or not a number count as 0.
function typedPaise(rupees) {
  const p = rupeesToPaise(rupees);
  return Number.isFinite(p) && p > 0 ? p : 0;
}

/**
 * The whole percent typed as the bill's discount (percentUnits: 0 to 100,
 * blank 0), or NaN when it does not read, for the page to refuse with
 * discountPercentRefusal and send nothing.
 */
export const discountPercent = (value) => percentUnits(value, { max: 100, places: 0 });

/** What the bill page says when its discount in percent does not read. */
export const discountPercentRefusal = 'A discount in percent is a whole number from 0 to 100, such as 10.';

/**
 * The bill's own discount in paise: a whole percent of base, or rupees;
 * 0 when the figure does not read (the page refuses it) or is 0.
 */
export function billDiscount(base, mode, value) {
  if (mode !== '%') return typedPaise(value);
  const p = discountPercent(value);
  return Number.isFinite(p) && p > 0 ? Math.round((base * p) / 100) : 0;
}

/** What is left to collect after the discount; never below 0. */
export function toCollect(base, discount) {
  return Math.max(0, base - discount);
}

/** The largest discount the member may give on base: round(base × cap ÷ 100). */
export function capPaise(base, capPercent) {
  return Math.round((base * (capPercent ?? 0)) / 100);
}

/** Change for rupees tendered against paise to collect; never below 0. */
export function changePaise(tenderedRupees, due) {
  return Math.max(0, typedPaise(tenderedRupees) - due);
}

/** Paise rounded up to whole rupees, as the rupee figure. */
export function wholeRupeesUp(paise) {
  return Math.ceil((paise ?? 0) / 100);
}

/** The status badges of a row of the bill list: [{text, tone}]. */
export function billBadges(row, money) {
  if (row.status === 'paid') {
    const out = [{ text: `paid${row.mode ? ` · ${row.mode}` : ''}`, tone: 'good' }];
    const back = row.refundedPaise ?? 0;
    if (back > 0) out.push({ text: back >= row.totalPaise ? 'refunded' : `${money(back)} back`, tone: 'warn' });
    return out;
  }
  if (row.status === 'cancelled') return [{ text: 'cancelled', tone: 'neutral' }];
  return [{ text: String(row.status ?? '').replaceAll('_', ' '), tone: 'warn' }];
}

/** Rate items whose name holds the trimmed text (any case), up to limit; none for blank text. */
export function rateMatches(items, text, limit) {
  const q = String(text ?? '').trim().toLowerCase();
  if (!q) return [];
  return (items ?? []).filter((i) => i.name.toLowerCase().includes(q)).slice(0, limit);
}
