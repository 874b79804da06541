// The rate card's editing rules: an item editor's draft and what it sends,
// the words the table shows, and a health package's candidates and sums.
import { bpNumber, bpPercent, percentToBp, rupeesToPaise } from '../format.js';

export const rateCategories = ['consultation', 'lab', 'procedure', 'emergency', 'consumable', 'outside', 'registration'];
export const routings = ['none', 'doctor', 'lab', 'nurse', 'stock', 'prints_only'];
export const resultTypes = ['none', 'number', 'multi', 'pdf'];
export const tubes = [
  ['', 'Not set'],
  ['edta', 'EDTA · lavender'],
  ['plain', 'Plain · red'],
  ['fluoride', 'Fluoride · grey'],
  ['citrate', 'Citrate · blue'],
  ['heparin', 'Heparin · green'],
  ['urine', 'Urine container'],
  ['stool', 'Stool container'],
  ['swab', 'Swab']
];

/** A routing as the page writes it: "Prints only", else its code word. */
export function routingLabel(routing) {
  return routing === 'prints_only' ? 'Prints only' : routing;
}

/** The table's GST column: the percent (bpPercent) for a consumable, else "exempt". */
export function gstText(item) {
  return item.category === 'consumable' ? bpPercent(item.gstRateBp) : 'exempt';
}

/** Whether the row's rate can be typed in place (not open-priced, not outside). */
export function rateEditable(item) {
  return !item.isOpenPrice && item.category !== 'outside';
}

/** The editor's draft: a new item's defaults, or a row's values. */
export function rateDraft(item) {
  if (!item) {
    return {
      id: 0, code: '', name: '', category: 'lab', routesTo: 'lab', resultType: 'none', unit: '', refLow: '', refHigh: '',
      perUnitLabel: '', hsn: '', rupees: '', gstPercent: '12', modality: '', reportedBy: 'radiologist', tube: '',
      isOpenPrice: false, active: true
    };
  }
  return {
    id: item.id, code: item.code, name: item.name, category: item.category, routesTo: item.routesTo,
    resultType: item.resultType || 'none', unit: item.unit ?? '', refLow: item.refLow ?? '', refHigh: item.refHigh ?? '',
    perUnitLabel: item.perUnitLabel ?? '', hsn: item.hsn ?? '', rupees: String(item.ratePaise / 100),
    gstPercent: bpNumber(item.gstRateBp), modality: item.modality ?? '', reportedBy: item.reportedBy || 'radiologist',
    tube: item.tube ?? '', isOpenPrice: Boolean(item.isOpenPrice), active: item.active !== false
  };
}

// A bound typed into the editor, or undefined when blank or not a number.
function bound(value) {
  const text = String(value ?? '').trim();
  if (text === '') return undefined;
  const n = Number(text);
  return Number.isFinite(n) ? n : undefined;
}

/**
 * What the editor sends: a non-consumable goes with GST 0 and no HSN,
 * bounds only for numbers; ratePaise is NaN when the rate does not read,
 * gstRateBp when the GST percent does not.
 */
export function rateItemBody(draft) {
  const consumable = draft.category === 'consumable';
  const paise = rupeesToPaise(draft.rupees);
  const body = {
    id: draft.id || 0,
    code: String(draft.code).trim().toUpperCase(),
    name: String(draft.name).trim(),
    category: draft.category,
    routesTo: draft.routesTo,
    resultType: draft.resultType,
    unit: String(draft.unit ?? '').trim(),
    perUnitLabel: String(draft.perUnitLabel ?? '').trim(),
    hsn: consumable ? String(draft.hsn ?? '').trim() : '',
    ratePaise: paise,
    gstRateBp: consumable ? percentToBp(draft.gstPercent) : 0,
    modality: draft.modality,
    reportedBy: draft.reportedBy,
    tube: draft.tube,
    isOpenPrice: draft.isOpenPrice,
    active: draft.active
  };
  if (draft.resultType === 'number') {
    const low = bound(draft.refLow);
    const high = bound(draft.refHigh);
    if (low !== undefined) body.refLow = low;
    if (high !== undefined) body.refHigh = high;
  }
  return body;
}

/** An item as loaded, with only its rate changed (NaN when it does not read): the inline price save. */
export function repricedItem(item, rupees) {
  return { ...item, ratePaise: rupeesToPaise(rupees) };
}

/** The rate card's items a package may take, matching search, not yet chosen: the first 8. */
export function packageCandidates(items, pieces, search) {
  const text = String(search ?? '').trim().toLowerCase();
  if (text === '') return [];
  const chosen = new Set(pieces.map((p) => p.rateItemId));
  return items
    .filter(
      (i) =>
        i.active !== false &&
        i.routesTo !== 'stock' &&
        i.category !== 'consumable' &&
        !i.isOpenPrice &&
        i.name.toLowerCase().includes(text) &&
        !chosen.has(i.id)
    )
    .slice(0, 8);
}

/** A piece of a package from a rate-card item. */
export function pieceOf(item) {
  return { rateItemId: item.id, name: item.name, category: item.category, routesTo: item.routesTo, modality: item.modality ?? '', ratePaise: item.ratePaise };
}

/** Where a package's piece goes, as the package dialog writes it. */
export function goesTo(piece) {
  if (piece.modality) return 'Radiology';
  const words = { lab: 'Lab', nurse: 'Nurse', doctor: 'Doctor', none: '—', prints_only: 'Outside' };
  return words[piece.routesTo] ?? piece.routesTo;
}

/** The pieces' rates added, and what the patient saves at pricePaise (0 when nothing). */
export function packageSums(pieces, pricePaise) {
  const alone = pieces.reduce((sum, p) => sum + p.ratePaise, 0);
  const saves = pricePaise > 0 && alone > pricePaise ? alone - pricePaise : 0;
  return { alone, saves };
}

/** A package's current pieces: the rate card's items whose ids it names (retired ones drop out). */
export function currentPieces(pkg, items) {
  const byId = new Map(items.map((i) => [i.id, i]));
  return (pkg.pieces ?? []).map((p) => byId.get(p.rateItemId)).filter(Boolean).map(pieceOf);
}
