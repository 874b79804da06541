// The lines of a bill being put together before it is raised: a package
// goes on once, a rate item again raises its quantity, a typed charge is a
// line of its own; and what raising sends. Lines are kept as
// {key, description, ratePaise, qty, rateItemId?, packageId?, includes?}.
import { rupeesToPaise } from '../format.js';

let typedCount = 0;

/** lines with the rate item added: quantity 1, or one more when it is there. */
export function addRateItem(lines, item) {
  const key = `item-${item.id}`;
  if (lines.some((l) => l.key === key)) return lines.map((l) => (l.key === key ? { ...l, qty: l.qty + 1 } : l));
  return [...lines, { key, rateItemId: item.id, description: item.name, ratePaise: item.ratePaise, qty: 1 }];
}

/** lines with the package added once; a second time changes nothing. */
export function addPackage(lines, pkg) {
  const key = `package-${pkg.id}`;
  if (lines.some((l) => l.key === key)) return lines;
  return [...lines, { key, packageId: pkg.id, description: pkg.name, ratePaise: pkg.pricePaise, qty: 1, includes: pkg.includes ?? '' }];
}

/**
 * A typed charge's line, or null while it cannot be added: the description
 * blank, or the price in rupees or the quantity not above zero.
 */
export function typedLine(description, rupees, qty) {
  const text = String(description ?? '').trim();
  const paise = rupeesToPaise(rupees);
  const count = Math.trunc(Number(qty));
  if (text === '' || !(paise > 0) || !(count >= 1)) return null;
  return { key: `typed-${++typedCount}`, description: text, ratePaise: paise, qty: count };
}

/** What the bill comes to: each line's rate times its quantity. */
export function linesTotal(lines) {
  return lines.reduce((sum, l) => sum + l.ratePaise * l.qty, 0);
}

/** The body that raises the bill. */
export function raiseBody(patientId, till, lines) {
  return {
    patientId,
    till,
    lines: lines.map((l) => {
      if (l.packageId) return { packageId: l.packageId, qty: 1 };
      if (l.rateItemId) return { rateItemId: l.rateItemId, qty: l.qty };
      return { description: l.description, unitPricePaise: l.ratePaise, qty: l.qty };
    })
  };
}
