// The payout pages' plain rules: moving a month, the editable lines of a
// doctor's terms and the body they are saved as, and the day new terms may
// start.
import { addDays, bpNumber, percentUnits, rupeesToPaise } from '../format.js';

/** "YYYY-MM" moved by step months; December and January wrap the year. */
export function shiftMonth(month, step) {
  const [y, m] = month.split('-').map(Number);
  const index = y * 12 + (m - 1) + step;
  return `${Math.floor(index / 12)}-${String((index % 12) + 1).padStart(2, '0')}`;
}

/**
 * A share or the tax rate as typed, in basis points (percentUnits with the
 * two places the terms keep; a blank field does not read), or NaN for the
 * page to refuse with the field's own sentence.
 */
export const shareBp = (typed) => percentUnits(typed, { max: 100, places: 2, blank: NaN });
export const tdsBp = (typed) => percentUnits(typed, { max: 30, places: 2, blank: NaN });

/** What the page says when a share, or the tax rate, does not read. */
export const shareRefusal = 'A share is a percent from 0 to 100 with at most two figures after the point, such as 70 or 12.5.';
export const tdsRefusal = 'Tax deducted is a percent from 0 to 30 with at most two figures after the point, such as 10.';

/**
 * The lines the editor shows: one per kind of work in the order of
 * categories (the rule's line of it, or a new `none` line), then the rule's
 * item lines. Each carries `value`, the text its field starts with: rupees
 * for a fixed line, else percent.
 */
export function editableLines(rule, categories) {
  const lines = rule?.lines ?? [];
  const withValue = (l) => ({ ...l, value: l.kind === 'fixed' ? String(l.fixedPaise / 100) : bpNumber(l.shareBp) });
  const kinds = categories.map((c) => {
    const found = lines.find((l) => !l.rateItemId && l.category === c.key);
    return withValue(found ?? { category: c.key, kind: 'none', shareBp: 0, fixedPaise: 0 });
  });
  return [...kinds, ...lines.filter((l) => l.rateItemId).map(withValue)];
}

/**
 * The lines as saved: shares in basis points and fixed amounts in paise,
 * the other one 0. A share is read by shareBp, a fixed amount as a money
 * field is (rupeesToPaise): one that does not read is NaN, for the page to
 * refuse.
 */
export function savedLines(lines) {
  return lines.map((l) => {
    const out = l.rateItemId ? { rateItemId: l.rateItemId } : { category: l.category };
    return {
      ...out,
      kind: l.kind,
      shareBp: l.kind === 'share' ? shareBp(l.value) : 0,
      fixedPaise: l.kind === 'fixed' ? rupeesToPaise(l.value) : 0
    };
  });
}

/** The first day new terms may start: the day after paidUpTo, else today. */
export function firstOpenDay(paidUpTo, today) {
  return paidUpTo ? addDays(paidUpTo, 1) : today;
}

/**
 * The start the editor offers: stored terms (or terms starting before the
 * first open day) start on the later of that day and today.
 */
export function offeredStart(rule, today) {
  const first = firstOpenDay(rule?.paidUpTo, today);
  if (rule?.set || !rule?.startsOn || rule.startsOn < first) return first > today ? first : today;
  return rule.startsOn;
}
