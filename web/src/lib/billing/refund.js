// The arithmetic of a refund on a paid bill: what each picked line gives
// back and whether a second person must approve the total.

/**
 * Paise a line gives back. `pick` is {ticked, rupees, strips}. A medicine
 * line gives a strip's price per strip and, when every returnable strip
 * comes back, the whole refundable amount (which need not be an exact
 * multiple); any other line the typed rupees, capped at what is refundable.
 */
export function lineRefundPaise(line, pick) {
  if (!pick.ticked) return 0;
  if (line.medicine) {
    const strips = Math.trunc(Number(pick.strips)) || 0;
    if (strips <= 0) return 0;
    if (strips >= line.returnable) return line.refundablePaise;
    return line.unitPaise * strips;
  }
  const paise = Math.round(Number(pick.rupees) * 100) || 0;
  return Math.max(0, Math.min(paise, line.refundablePaise));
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
