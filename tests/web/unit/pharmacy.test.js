import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  batchWarning,
  lineForMedicine,
  marginBadge,
  movementTone,
  orderSources,
  shelfList,
  shelfMatches,
  taxText,
  prescribedQty,
  setAsideOf,
  waitingVisits
} from '../../../web/src/lib/pharmacy/stock.js';
import { medicineBody, medicineDraft } from '../../../web/src/lib/pharmacy/medicineDraft.js';
import { lineRefundPaise, ownsTill, unitCount, unitField } from '../../../web/src/lib/billing/refund.js';
import { rupeesToPaise } from '../../../web/src/lib/format.js';

test('waiting visits keep undispensed rows, by visit in order of first appearance', () => {
  const queue = [
    { visitId: 7, prescriptionId: 1, dispensed: true },
    { visitId: 9, prescriptionId: 2, dispensed: false },
    { visitId: 7, prescriptionId: 3, dispensed: false },
    { visitId: 9, prescriptionId: 4, dispensed: false },
    { visitId: 5, prescriptionId: 5, dispensed: true }
  ];
  assert.deepEqual(
    waitingVisits(queue).map((v) => [v.visitId, v.rows.map((r) => r.prescriptionId)]),
    [
      [9, [2, 4]],
      [7, [3]]
    ]
  );
  // Rows on a raised bill wait for the till, not the counter.
  queue[1].billed = true;
  queue[3].billed = true;
  assert.deepEqual(waitingVisits(queue).map((v) => v.visitId), [7]);
});

test('the counter shelf skips expired batches and merges the rest of a medicine', () => {
  const stock = [
    { medicineId: 1, name: 'Paracetamol', generic: 'acetaminophen', qty: 4, mrpPaise: 100, expired: true },
    { medicineId: 1, name: 'Paracetamol', generic: 'acetaminophen', qty: 5, mrpPaise: 120, expired: false },
    { medicineId: 2, name: 'Gauze', generic: '', qty: 0, mrpPaise: 50, expired: false },
    { medicineId: 3, name: 'Old syrup', qty: 9, mrpPaise: 80, expired: true },
    { medicineId: 1, name: 'Paracetamol', generic: 'acetaminophen', qty: 7, mrpPaise: 130, expired: false }
  ];
  const shelf = shelfList(stock);
  assert.deepEqual(
    shelf.map((m) => [m.medicineId, m.qty, m.mrpPaise]),
    [
      [1, 12, 120],
      [2, 0, 50]
    ]
  );
  assert.equal(stock[1].qty, 5, 'the stock rows are not changed');
  const cases = [
    ['', []],
    ['   ', []],
    [' ACETA ', [1]],
    ['gau', [2]],
    ['syrup', []]
  ];
  for (const [text, want] of cases) assert.deepEqual(shelfMatches(shelf, text).map((m) => m.medicineId), want, text);
  const many = Array.from({ length: 10 }, (_, i) => ({ medicineId: i, name: `Tab ${i}` }));
  assert.equal(shelfMatches(many, 'tab').length, 8);
});

test('a work order is handed over from the medicine of its name, or a consumable that is not Schedule H', () => {
  const shelf = [
    { medicineId: 1, name: 'Paracetamol', qty: 200, scheduleH: true, isConsumable: false },
    { medicineId: 2, name: 'Gloves kit', qty: 4, scheduleH: false, isConsumable: true },
    { medicineId: 3, name: 'Lignocaine', qty: 9, scheduleH: true, isConsumable: true },
    { medicineId: 4, name: 'Gauze roll', qty: 3, scheduleH: false, isConsumable: true }
  ];
  const cases = [
    ['named and on the shelf', { matchedMedicineId: 2, matchedName: 'Gloves kit' }, ['Gloves kit', 4], [4]],
    ['named, nothing on the shelf', { matchedMedicineId: 9, matchedName: 'Suture kit' }, ['Suture kit', 0], [2, 4]],
    ['no medicine of its name', {}, null, [2, 4]]
  ];
  for (const [what, order, matched, others] of cases) {
    const got = orderSources(shelf, order);
    assert.deepEqual(got.matched && [got.matched.name, got.matched.qty], matched, what);
    assert.deepEqual(got.others.map((m) => m.medicineId), others, what);
  }
});

test('batch warnings, margins, tax texts and movement tones', () => {
  const warnings = [
    [{ expired: true, expiring: true, lowStock: true }, 'danger Expired'],
    [{ expiring: true, lowStock: true }, 'warn Expiring'],
    [{ lowStock: true }, 'warn Low'],
    [{}, null]
  ];
  for (const [row, want] of warnings) {
    const w = batchWarning(row);
    assert.equal(w && `${w.tone} ${w.label}`, want);
  }
  const margins = [
    [100, 99, 'below cost'],
    [0, 0, '0%'],
    [100, 100, '0%'],
    [2050, 3500, '41%'],
    [1, 3, '67%']
  ];
  for (const [cost, price, want] of margins) assert.equal(marginBadge(cost, price).label, want, `${cost}/${price}`);
  assert.equal(taxText('3004', 1200), '3004 · 12%');
  assert.equal(taxText('3004', 250), '3004 · 2.5%');
  assert.equal(taxText('', 1200), 'not set');
  assert.equal(movementTone('adjustment', 5), 'warn');
  assert.equal(movementTone('return', -2), 'neutral');
  assert.equal(movementTone('purchase', 10), 'good');
});

test('rupees typed become paise exactly, and a third figure after the point is refused', () => {
  const cases = [
    ['', 0],
    ['  ', 0],
    ['42', 4200],
    ['12', 1200],
    ['12.3', 1230],
    ['20.5', 2050],
    [' 0.29 ', 29],
    ['.5', 50],
    ['1.10', 110],
    ['4.35', 435],
    ['99999999.99', 9999999999],
    ['1.005', NaN],
    ['12.345', NaN],
    [12.34, 1234],
    [0.1 + 0.2, NaN],
    ['12,50', NaN],
    ['-3', NaN],
    ['1e3', NaN],
    ['.', NaN],
    ['abc', NaN]
  ];
  for (const [typed, want] of cases) assert.deepEqual(rupeesToPaise(typed), want, String(typed));
});

test('a medicine draft round-trips, and HSN and GST go only to a registered clinic', () => {
  const row = {
    medicineId: 4,
    name: 'Amoxicillin 500',
    generic: null,
    packSize: 10,
    packUnit: 'cap',
    hsn: '3004',
    gstRateBp: 1200,
    mrpPaise: 8900,
    reorderLevel: 5,
    scheduleH: true,
    isConsumable: false
  };
  const draft = { ...medicineDraft(row), name: '  Amoxicillin 500 ', gstPercent: '5.5' };
  assert.equal(medicineDraft(row).gstPercent, '12');
  assert.equal(medicineDraft(row).mrp, '89.00', 'the MRP is edited in rupees');
  for (const [mrp, paise] of [['12', 1200], ['12.3', 1230], ['', 0], ['12.345', NaN]]) {
    assert.deepEqual(medicineBody({ ...draft, mrp }, true).mrpPaise, paise, `MRP ${mrp}`);
  }
  for (const [gstPercent, bp] of [['18', 1800], ['0.25', 25], ['28', 2800], ['ten', NaN], ['28.5', NaN], ['-5', NaN]]) {
    assert.deepEqual(medicineBody({ ...draft, gstPercent }, true).gstRateBp, bp, `GST ${gstPercent}`);
  }
  assert.deepEqual(medicineBody(draft, true), {
    id: 4,
    name: 'Amoxicillin 500',
    generic: '',
    packSize: 10,
    packUnit: 'cap',
    mrpPaise: 8900,
    reorderLevel: 5,
    scheduleH: true,
    isConsumable: false,
    hsn: '3004',
    gstRateBp: 550
  });
  const unregistered = medicineBody(draft, false);
  assert.equal(unregistered.hsn, '');
  assert.equal(unregistered.gstRateBp, 0);
});

test('a prescription row starts at the dose pattern\'s sum times the days, else 1 to be checked', () => {
  const cases = [
    [{ frequency: '1-1-1', days: 3 }, { qty: 9, check: false }],
    [{ frequency: '1-0-1', days: 5 }, { qty: 10, check: false }],
    [{ frequency: ' 1 - 0 - 1 ', days: 5 }, { qty: 10, check: false }],
    [{ frequency: '½-0-½', days: 5 }, { qty: 5, check: false }],
    [{ frequency: '0.5-0-0', days: 3 }, { qty: 2, check: false }],
    [{ frequency: '1-1-1-1', days: 2 }, { qty: 8, check: false }],
    [{ frequency: 'TDS', days: 3 }, { qty: 1, check: true }],
    [{ frequency: '1', days: 3 }, { qty: 1, check: true }],
    [{ frequency: '1-0-1', days: undefined }, { qty: 1, check: true }],
    [{ frequency: '1-0-1', days: 0 }, { qty: 1, check: true }],
    [{ frequency: '0-0-0', days: 5 }, { qty: 1, check: true }],
    [{ frequency: '1-x-1', days: 5 }, { qty: 1, check: true }],
    [{ frequency: '', days: 5 }, { qty: 1, check: true }]
  ];
  for (const [row, want] of cases) assert.deepEqual(prescribedQty(row), want, JSON.stringify(row));
});

test('rows set aside as not stocked are kept while the queue holds their day: today and the day before', () => {
  assert.deepEqual(setAsideOf(JSON.stringify({ day: '2026-12-17', ids: [4, 9] }), '2026-12-17'), [4, 9]);
  assert.deepEqual(setAsideOf(JSON.stringify({ day: '2026-12-16', ids: [4, 9] }), '2026-12-17'), [4, 9]);
  assert.deepEqual(setAsideOf(JSON.stringify({ day: '2026-12-15', ids: [4, 9] }), '2026-12-17'), []);
  assert.deepEqual(setAsideOf(JSON.stringify({ day: '2026-12-31', ids: [4] }), '2027-01-01'), [4]);
  assert.deepEqual(setAsideOf('not json', '2026-12-17'), []);
  assert.deepEqual(setAsideOf(null, '2026-12-17'), []);
  assert.deepEqual(setAsideOf(JSON.stringify({ day: '2026-12-17', ids: [4, 'x'] }), '2026-12-17'), [4]);
});

test('a purchase line moved to another medicine takes that medicine\'s MRP and keeps what was typed', () => {
  const line = { key: 1, medicineId: 7, batch: 'B12', expiry: '2027-06', qty: 10, cost: '9.50', mrp: '12.00', tax: '1.20' };
  const paracetamol = { medicineId: 3, name: 'Paracetamol 500', mrpPaise: 200 };
  assert.deepEqual(lineForMedicine(line, paracetamol), { ...line, medicineId: 3, mrp: '2.00' });
  assert.deepEqual(lineForMedicine(line, { medicineId: 4 }), { ...line, medicineId: 4, mrp: '0.00' });
  assert.equal(lineForMedicine(line, undefined), line, 'an unknown choice changes nothing');
});

test('a medicine comes back counted in the unit it is kept in', () => {
  // Ten capsules at ₹12.00 each, paid ₹119.99 after rounding.
  const caps = { medicine: true, returnable: 10, unitPaise: 1200, refundablePaise: 11999, packUnit: 'cap' };
  for (const [units, paise] of [[1, 1200], [3, 3600], [10, 11999], [12, 11999], [0, 0], ['', 0], [-1, 0]]) {
    assert.equal(lineRefundPaise(caps, { ticked: true, units }), paise, `${units} back`);
  }
  assert.equal(lineRefundPaise(caps, { ticked: false, units: 3 }), 0);
  const words = [
    ['cap', 1, '1 capsule', 'Capsules'],
    ['cap', 10, '10 capsules', 'Capsules'],
    [' Tab ', 2, '2 tablets', 'Tablets'],
    ['strip', 1, '1 strip', 'Strips'],
    ['ml', 60, '60 ml', 'Quantity (ml)'],
    ['', 3, '3 units', 'Units'],
    [undefined, 1, '1 unit', 'Units']
  ];
  for (const [unit, n, count, field] of words) {
    assert.equal(unitCount(unit, n), count, JSON.stringify(unit));
    assert.equal(unitField(unit), field, JSON.stringify(unit));
  }
});

test('each till gives refunds of its own money; the owner at both', () => {
  const cases = [
    ['owner', 'reception', true], ['owner', 'pharmacy', true], ['owner', 'account', false],
    ['receptionist', 'reception', true], ['receptionist', 'pharmacy', false],
    ['pharmacist', 'pharmacy', true], ['pharmacist', 'reception', false],
    ['doctor', 'reception', false], [null, 'pharmacy', false]
  ];
  for (const [role, till, want] of cases) assert.equal(ownsTill(role, till), want, `${role} at ${till}`);
});
