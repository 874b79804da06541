// How the pharmacy pages read the queue and the batch stock: the visits
// waiting to be dispensed, the counter's shelf, the batches that need
// attention, and the percent texts of tax and margin.
import { addDays, bpPercent, paiseToRupeesText } from '../format.js';

/**
 * The queue rows not yet dispensed nor on a raised bill that waits to be
 * paid, grouped by visit: [{visitId, rows}] in the order each visit first
 * occurs, each visit's rows in queue order.
 */
export function waitingVisits(queue) {
  const byVisit = new Map();
  for (const row of queue ?? []) {
    if (row.dispensed || row.billed) continue;
    if (!byVisit.has(row.visitId)) byVisit.set(row.visitId, []);
    byVisit.get(row.visitId).push(row);
  }
  return [...byVisit].map(([visitId, rows]) => ({ visitId, rows }));
}

/**
 * The counter's shelf: one entry per medicine with an unexpired batch, in
 * the stock's order, carrying its first such batch's fields and, as qty,
 * the quantity of all of them.
 */
export function shelfList(stock) {
  const byMedicine = new Map();
  for (const row of stock ?? []) {
    if (row.expired) continue;
    const seen = byMedicine.get(row.medicineId);
    if (seen) seen.qty += row.qty;
    else byMedicine.set(row.medicineId, { ...row });
  }
  return [...byMedicine.values()];
}

/**
 * What a work order can be handed over from: the medicine of its name
 * (`matched`: its shelf entry, or its name with nothing on the shelf), and
 * the consumables on the shelf that may stand in for it, never a Schedule
 * H medicine (`others`).
 */
export function orderSources(shelf, order) {
  const id = order.matchedMedicineId;
  const onShelf = id ? shelf.find((m) => m.medicineId === id) : undefined;
  const matched = id ? (onShelf ?? { medicineId: id, name: order.matchedName ?? '', qty: 0 }) : null;
  const others = shelf.filter((m) => m.medicineId !== id && m.isConsumable && !m.scheduleH);
  return { matched, others };
}

/** The first `limit` shelf entries whose name or generic name holds text, ignoring case. */
export function shelfMatches(shelf, text, limit = 8) {
  const wanted = text.trim().toLowerCase();
  if (wanted === '') return [];
  return shelf
    .filter((m) => m.name.toLowerCase().includes(wanted) || (m.generic ?? '').toLowerCase().includes(wanted))
    .slice(0, limit);
}

/** Whether a batch is low, expiring or expired. */
export const needsAttention = (row) => row.lowStock || row.expiring || row.expired;

/** A batch's warning: {tone, label} for the worst of expired, expiring and low, or null. */
export function batchWarning(row) {
  if (row.expired) return { tone: 'danger', label: 'Expired' };
  if (row.expiring) return { tone: 'warn', label: 'Expiring' };
  if (row.lowStock) return { tone: 'warn', label: 'Low' };
  return null;
}

/** "{hsn} · {percent}" (bpPercent: 250 → "2.5%"), or "not set" without an HSN code. */
export const taxText = (hsn, bp) => (hsn ? `${hsn} · ${bpPercent(bp)}` : 'not set');

/**
 * The margin of a price over its cost (both paise): {tone, label}, "below
 * cost" when the price is under the cost, else the whole percent of the
 * price (0% for a price of 0).
 */
export function marginBadge(cost, price) {
  if (price < cost) return { tone: 'danger', label: 'below cost' };
  const m = price === 0 ? 0 : Math.round(((price - cost) / price) * 100);
  return { tone: 'good', label: `${m}%` };
}

/** The tone of a movement's reason: warn for an adjustment, neutral for stock going out, else good. */
export function movementTone(reason, delta) {
  if (reason === 'adjustment') return 'warn';
  return delta < 0 ? 'neutral' : 'good';
}

/**
 * The quantity a prescription row works out to: the dose pattern's sum
 * ("1-0-1" → 2, "½-0-½" → 1) times the days, rounded up, when both read as
 * numbers; else 1 with `check` set, for the pharmacist to count by hand.
 * Gives {qty, check}.
 */
export function prescribedQty(row) {
  const parts = String(row?.frequency ?? '').trim().split(/\s*-\s*/);
  const amounts = parts.map((p) => (p === '½' ? 0.5 : /^\d+(\.\d+)?$/.test(p) ? Number(p) : NaN));
  const perDay = amounts.reduce((a, b) => a + b, 0);
  const days = Number(row?.days);
  if (parts.length < 2 || !Number.isFinite(perDay) || perDay <= 0 || !Number.isInteger(days) || days <= 0) {
    return { qty: 1, check: true };
  }
  return { qty: Math.ceil(perDay * days), check: false };
}

/**
 * The prescription rows a counter has set aside as not stocked here, kept
 * in the browser with the day they were last set aside: {day, ids}. The
 * queue keeps the day before's rows still to be dispensed, so a list of
 * today or the day before holds; an older one, or one that does not read,
 * counts as none.
 */
export function setAsideOf(stored, today) {
  try {
    const kept = JSON.parse(stored ?? '');
    const current = kept?.day === today || kept?.day === addDays(today, -1);
    if (current && Array.isArray(kept.ids)) return kept.ids.filter(Number.isInteger);
  } catch {
    // nothing kept
  }
  return [];
}

/**
 * A purchase line moved to another medicine: the medicine and its MRP (in
 * rupees, as the field holds it) are the new one's, so a line is never
 * stocked at the medicine it replaced's price. Batch, expiry, quantity,
 * cost and tax stay as typed.
 */
export function lineForMedicine(line, medicine) {
  if (!medicine) return line;
  return { ...line, medicineId: medicine.medicineId, mrp: paiseToRupeesText(medicine.mrpPaise) };
}
