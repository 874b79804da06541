import { test } from 'node:test';
import assert from 'node:assert/strict';
import { roleCan } from '../../../web/src/lib/rules.js';
import { doseTitle, drawnTrends, entryBadge, entryLine, entryReport, showsVaccinations, trendPoints, typedAge } from '../../../web/src/lib/patients/record.js';

test('a trend spreads its points across the width, lowest at the bottom', () => {
  assert.equal(trendPoints([5]), '');
  assert.equal(trendPoints([10, 12, 11]), '0,28 50,4 100,16');
  // All equal: a flat line at the bottom.
  assert.equal(trendPoints([7, 7, 7]), '0,28 50,28 100,28');
  const trends = { Haemoglobin: [{ value: 10 }, { value: 12 }], Platelets: [{ value: 250 }] };
  assert.deepEqual(drawnTrends(trends).map((t) => [t.analyte, t.values]), [['Haemoglobin', [10, 12]]]);
});

test('the vaccination card is for nurses and doctors, for a child or anyone with a date of birth', () => {
  const cases = [
    ['nurse', { ageYears: 16 }, true],
    ['nurse', { ageYears: 17 }, false],
    ['nurse', {}, false], // an unknown age counts as 99
    ['doctor', { ageYears: 40, dateOfBirth: '1986-01-02' }, true],
    ['owner', { ageYears: 2 }, true],
    ['receptionist', { ageYears: 2, dateOfBirth: '2024-01-02' }, false],
    ['lab', { ageYears: 2 }, false]
  ];
  for (const [role, patient, shows] of cases) {
    assert.equal(showsVaccinations(patient, (...roles) => roleCan(role, ...roles)), shows, `${role} ${JSON.stringify(patient)}`);
  }
});

test('timeline entries: a bill in rupees with its status, a lab flag unless normal', () => {
  assert.equal(entryLine({ kind: 'bill', when: '2026-03-14', detail: '123456' }), '2026-03-14 · ₹1,234.56');
  assert.equal(entryLine({ kind: 'lab', when: '2026-03-14', detail: 'Hb 10.1' }), '2026-03-14 · Hb 10.1');
  assert.equal(entryLine({ kind: 'consultation', when: '2026-03-14', detail: '' }), '2026-03-14');
  const cases = [
    [{ kind: 'bill', flag: 'paid' }, { text: 'paid', tone: 'good' }],
    [{ kind: 'bill', flag: 'pending_payment' }, { text: 'pending payment', tone: 'warn' }],
    [{ kind: 'lab', flag: 'low' }, { text: 'low', tone: 'warn' }],
    [{ kind: 'lab', flag: 'normal' }, null],
    [{ kind: 'radiology', flag: 'reported' }, null]
  ];
  for (const [entry, badge] of cases) assert.deepEqual(entryBadge(entry), badge, JSON.stringify(entry));
});

test('a lab entry opens its order, a radiology entry its study only once reported', () => {
  const cases = [
    [{ kind: 'lab', orderId: 7 }, ['lab', 7]],
    [{ kind: 'lab' }, null],
    [{ kind: 'radiology', studyId: 3, flag: 'reported' }, ['radiology', 3]],
    [{ kind: 'radiology', studyId: 3, flag: '' }, null],
    [{ kind: 'bill', invoiceId: 2 }, null]
  ];
  for (const [entry, report] of cases) assert.deepEqual(entryReport(entry), report, JSON.stringify(entry));
});

test('a dose says when, where or by whom, and its batch', () => {
  const cases = [
    [{ given: { on: '2026-03-14', by: 'Nisha', batch: 'B1' } }, '2026-03-14 · Nisha · batch B1'],
    [{ given: { on: '2026-03-14', elsewhere: true, place: 'PHC Hunsur', by: 'Nisha' } }, '2026-03-14 · PHC Hunsur'],
    [{ optional: true }, 'Only where Japanese encephalitis occurs'],
    [{}, '']
  ];
  for (const [dose, title] of cases) assert.equal(doseTitle(dose), title);
});

test('an age typed is whole years from 1 to 120; anything else is none', () => {
  for (const [text, want] of [['34', 34], [' 7 ', 7], [120, 120], [1, 1], ['0', null], ['121', null], ['-2', null], ['3.5', null], ['thirty', null], ['', null], [null, null]]) {
    assert.equal(typedAge(text), want, JSON.stringify(text));
  }
});
