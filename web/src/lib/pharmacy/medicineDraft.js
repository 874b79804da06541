// The medicine editor's draft: a blank one, one made from a catalogue row,
// and the body that saves it. The MRP is typed in rupees (`mrp`) and sent
// in paise.
import { bpNumber, paiseToRupeesText, percentToBp, rupeesToPaise } from '../format.js';

/** A new medicine. */
export function blankMedicine() {
  return {
    name: '',
    generic: '',
    packSize: 10,
    packUnit: 'tab',
    hsn: '',
    gstPercent: '12',
    mrp: '',
    reorderLevel: 10,
    scheduleH: false,
    isConsumable: false
  };
}

/** A draft of a catalogue row, to edit it. */
export function medicineDraft(row) {
  return {
    id: row.medicineId,
    name: row.name,
    generic: row.generic ?? '',
    packSize: row.packSize,
    packUnit: row.packUnit,
    hsn: row.hsn ?? '',
    gstPercent: bpNumber(row.gstRateBp ?? 0),
    mrp: paiseToRupeesText(row.mrpPaise),
    reorderLevel: row.reorderLevel,
    scheduleH: row.scheduleH,
    isConsumable: row.isConsumable
  };
}

/**
 * The body of POST /api/medicines; HSN and GST only when the clinic is
 * registered. mrpPaise is NaN when the MRP does not read as rupees,
 * gstRateBp when the GST percent does not read.
 */
export function medicineBody(draft, gstRegistered) {
  return {
    id: draft.id ?? 0,
    name: draft.name.trim(),
    generic: draft.generic.trim(),
    packSize: Number(draft.packSize),
    packUnit: draft.packUnit.trim(),
    mrpPaise: rupeesToPaise(draft.mrp),
    reorderLevel: Number(draft.reorderLevel),
    scheduleH: draft.scheduleH,
    isConsumable: draft.isConsumable,
    hsn: gstRegistered ? draft.hsn.trim() : '',
    gstRateBp: gstRegistered ? percentToBp(draft.gstPercent) : 0
  };
}
