// The arithmetic of a refund on a paid bill: what each picked line gives
// back and whether a second person must approve the total.
import { rupeesToPaise } from '../format.js';

/**
 * Paise a line gives back. `pick` is {ticked, rupees, units}. A medicine
 * line is counted in the unit it is kept in (its pack unit: tablets,
 * capsules, ml...) and gives one unit's price per unit and, when every
 * returnable unit comes back, the whole refundable amount (which need not be
 * an exact multiple); any other line the typed rupees, capped at what is
 * refundable.
 */
export function lineRefundPaise(line, pick) {
  if (!pick.ticked) return 0;
  if (line.medicine) {
    const units = Math.trunc(Number(pick.units)) || 0;
    if (units <= 0) return 0;
    if (units >= line.returnable) return line.refundablePaise;
    return line.unitPaise * units;
  }
  const paise = rupeesToPaise(pick.rupees) || 0;
  return Math.max(0, Math.min(paise, line.refundablePaise));
}

// The words of the pack units a clinic usually keeps: [one, many].
const unitWords = {
  tab: ['tablet', 'tablets'],
  tabs: ['tablet', 'tablets'],
  tablet: ['tablet', 'tablets'],
  cap: ['capsule', 'capsules'],
  caps: ['capsule', 'capsules'],
  capsule: ['capsule', 'capsules'],
  strip: ['strip', 'strips'],
  bottle: ['bottle', 'bottles'],
  tube: ['tube', 'tubes'],
  vial: ['vial', 'vials'],
  amp: ['ampoule', 'ampoules'],
  ampoule: ['ampoule', 'ampoules'],
  sachet: ['sachet', 'sachets'],
  inhaler: ['inhaler', 'inhalers'],
  pc: ['piece', 'pieces'],
  piece: ['piece', 'pieces'],
  unit: ['unit', 'units']
};

/** "1 capsule", "10 tablets", "60 ml": n of a medicine's pack unit (units when it has none). */
export function unitCount(unit, n) {
  const u = String(unit ?? '').trim();
  const [one, many] = unitWords[u.toLowerCase()] ?? (u ? [u, u] : ['unit', 'units']);
  return `${n} ${n === 1 ? one : many}`;
}

/** The label of the field that counts a medicine's units: "Capsules", "Tablets", "Quantity (ml)". */
export function unitField(unit) {
  const u = String(unit ?? '').trim();
  const words = unitWords[u.toLowerCase()];
  if (words) return words[1][0].toUpperCase() + words[1].slice(1);
  return u ? `Quantity (${u})` : 'Units';
}

/** Whether a ticked line's typed rupees do not read as an amount (the dialog then refuses with moneyRefusal). */
export function refundUnread(lines, picks) {
  return lines.some((line, i) => picks[i]?.ticked && !line.medicine && Number.isNaN(rupeesToPaise(picks[i].rupees)));
}

/** The refund's total over the picked lines, by plan line order. */
export function refundTotalPaise(lines, picks) {
  return lines.reduce((sum, line, i) => sum + Math.max(0, lineRefundPaise(line, picks[i])), 0);
}

/** What a member may give back on a bill of `totalPaise` on their own. */
export function ownRefundLimit(totalPaise, staff) {
  if (!staff?.canApproveDiscount) return 0;
  return Math.floor((totalPaise * (staff.discountCapPercent ?? 0)) / 100);
}

/**
 * The approvers able to cover `givenPaise` in all on the bill (earlier
 * refunds included), the member themself left out.
 */
export function approversFor(approvers, totalPaise, givenPaise, selfId) {
  return approvers.filter((a) => a.id !== selfId && Math.floor((totalPaise * a.capPercent) / 100) >= givenPaise);
}

/** Whether role gives refunds at till: each till refunds its own money; the owner both. */
export function ownsTill(role, till) {
  if (role === 'owner') return till === 'reception' || till === 'pharmacy';
  return (role === 'receptionist' && till === 'reception') || (role === 'pharmacist' && till === 'pharmacy');
}
