import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  changeText,
  greeting,
  heatColour,
  hourGrid,
  linePoints,
  modeParts,
  nearestDay,
  newPatientSources,
  percentText,
  pointsText
} from '../../../web/src/lib/reports/figures.js';
import { editableLines, offeredStart, savedLines, shiftMonth } from '../../../web/src/lib/payouts/terms.js';
import { formToPayer, newPayerForm, payerReady, payerToForm } from '../../../web/src/lib/billing/payer.js';
import { statementBadge, statementLine } from '../../../web/src/lib/billing/statement.js';

test('changes against the previous period read as the owner expects', () => {
  for (const [percent, text] of [
    [12.46, '▲ 12%'],
    [-3.46, '▼ 3.5%'],
    [0, '▲ 0.0%'],
    [9.96, '▲ 10.0%'],
    [null, '—'],
    [undefined, '—'],
    [Infinity, '—'],
    [NaN, '—']
  ]) {
    assert.equal(percentText(percent), text, String(percent));
  }
  assert.equal(pointsText(-1.26), '▼ 1.3 pts');
  assert.equal(changeText(1, 'min'), '▲ 1 min');
  assert.equal(changeText(0, 'min'), 'no change');
  assert.equal(changeText(-1, 'points'), '▼ 1 point');
  assert.equal(changeText(3, 'points'), '▲ 3 points');
  assert.deepEqual([0, 4, 5, 11, 12, 16, 17].map((h) => greeting(new Date(2026, 0, 1, h, 59))), [
    'Good evening',
    'Good evening',
    'Good morning',
    'Good morning',
    'Good afternoon',
    'Good afternoon',
    'Good evening'
  ]);
});

test('chart geometry: one day at the right edge, nothing drawn below the base, the pointer clamped to the days', () => {
  assert.deepEqual(linePoints([500], 100, 50), [[100, 0]]);
  assert.deepEqual(linePoints([0, 5, 10], 100, 50), [[0, 50], [50, 25], [100, 0]]);
  // Scaled to the larger of two series, so both share one axis.
  assert.deepEqual(linePoints([5], 100, 50, 10), [[100, 25]]);
  assert.deepEqual(linePoints([0, 0], 100, 50), [[0, 50], [100, 50]]);
  assert.deepEqual([-0.2, 0, 0.49, 0.51, 1.3].map((f) => nearestDay(f, 3)), [0, 0, 1, 1, 2]);
  assert.equal(nearestDay(0.7, 1), 0);
});

test('the busy grid adds a cell up, shades by the busiest and leaves hours outside 9 to 8 out', () => {
  const cells = hourGrid([
    { weekday: 0, hour: 9, collectedPaise: 100 },
    { weekday: 0, hour: 9, collectedPaise: 300 },
    { weekday: 6, hour: 20, collectedPaise: 200 },
    { weekday: 2, hour: 21, collectedPaise: 9999 },
    { weekday: 3, hour: 8, collectedPaise: 9999 }
  ]);
  assert.equal(cells[0][0].amount, 400);
  assert.equal(cells[0][0].share, 1);
  assert.equal(cells[6][11].share, 0.5);
  assert.equal(cells.flat().filter((c) => c.amount > 0).length, 2);
  assert.equal(heatColour(0), 'var(--color-muted)');
  assert.equal(heatColour(1), 'color-mix(in srgb, #0a9086 100%, var(--color-muted))');
  assert.equal(heatColour(0.5), 'color-mix(in srgb, #0a9086 56%, var(--color-muted))');
});

test('payment modes are drawn unknown first, then upi, cash, card, account; new patients by their three largest sources', () => {
  assert.deepEqual(
    modeParts({ account: 10, cash: 40, cheque: 5, upi: 45 }).map((p) => [p.mode, p.colour]),
    [['cheque', '#7b8a87'], ['upi', '#0a9086'], ['cash', '#3f5fb8'], ['account', '#b4541f']]
  );
  assert.deepEqual(modeParts({}), []);
  assert.equal(newPatientSources({ walk_in: 6, '': 1, doctor: 3, camp: 0, fair: 2 }, 12), '50% walked in · 25% doctors · 17% fair');
  assert.equal(newPatientSources({ '': 2 }, 0), '0% not asked');
});

test('months move across the year; terms lines keep every kind and save basis points and paise', () => {
  assert.deepEqual([shiftMonth('2026-12', 1), shiftMonth('2027-01', -1), shiftMonth('2026-06', -13)], ['2027-01', '2026-12', '2025-05']);

  const categories = [{ key: 'consultation' }, { key: 'lab' }, { key: 'medicine' }];
  const rule = {
    lines: [
      { rateItemId: 9, itemName: 'HbA1c', kind: 'fixed', shareBp: 0, fixedPaise: 5000 },
      { category: 'lab', kind: 'share', shareBp: 1000, fixedPaise: 0 }
    ]
  };
  const lines = editableLines(rule, categories);
  assert.deepEqual(lines.map((l) => [l.category ?? l.rateItemId, l.kind, l.value]), [
    ['consultation', 'none', '0'],
    ['lab', 'share', '10'],
    ['medicine', 'none', '0'],
    [9, 'fixed', '50']
  ]);
  lines[0].kind = 'share';
  lines[0].value = 12.5;
  lines[2].value = 30; // a value typed under "Nothing" is not sent
  lines[3].value = '99.95';
  assert.deepEqual(savedLines(lines), [
    { category: 'consultation', kind: 'share', shareBp: 1250, fixedPaise: 0 },
    { category: 'lab', kind: 'share', shareBp: 1000, fixedPaise: 0 },
    { category: 'medicine', kind: 'none', shareBp: 0, fixedPaise: 0 },
    { rateItemId: 9, kind: 'fixed', shareBp: 0, fixedPaise: 9995 }
  ]);
  // A fixed amount reads as money does: exactly, or not at all (for the page to refuse).
  for (const [typed, paise] of [[50, 5000], ['', 0], ['12.345', NaN], ['-5', NaN], ['1e3', NaN], ['12,50', NaN]]) {
    lines[3].value = typed;
    assert.deepEqual(savedLines(lines)[3].fixedPaise, paise, String(typed));
  }
  // A share reads to the basis point it is stored in, or not at all: never
  // a 0 or a rounded figure the owner did not type.
  for (const [typed, bp] of [[' 42.5 ', 4250], ['12.34', 1234], ['12.345', NaN], ['ten', NaN], ['', NaN], ['101', NaN], ['1e3', NaN]]) {
    lines[0].value = typed;
    assert.deepEqual(savedLines(lines)[0].shareBp, bp, typed);
  }
});

test('new terms start after what is paid up, and never before today', () => {
  const today = '2026-04-10';
  for (const [rule, start] of [
    [{ set: true, startsOn: '2026-01-01', paidUpTo: '2026-03-31' }, '2026-04-10'],
    [{ set: true, startsOn: '2026-01-01', paidUpTo: '2026-04-30' }, '2026-05-01'],
    [{ set: false, startsOn: '2026-04-10' }, '2026-04-10'],
    [{ set: false, startsOn: '2026-06-01' }, '2026-06-01'],
    [{ set: false, startsOn: '2026-04-20', paidUpTo: '2026-05-31' }, '2026-06-01']
  ]) {
    assert.equal(offeredStart(rule, today), start, JSON.stringify(rule));
  }
});

test('the company-account form: a blank limit is none, rupees become paise, a name and a cover are needed', () => {
  const fresh = newPayerForm();
  assert.deepEqual(fresh.covers, ['consultation', 'lab', 'procedure', 'package']);
  assert.equal(payerReady(fresh), false);
  assert.equal(formToPayer({ ...fresh, name: 'A' }).creditLimitPaise, 0);
  assert.equal(payerReady({ ...fresh, name: '  ' }), false);
  assert.equal(payerReady({ ...fresh, name: 'A', covers: [] }), false);

  const stored = { id: 4, name: 'Tata', place: 'Pune', covers: ['lab'], active: false, creditLimitPaise: 250050 };
  const form = payerToForm(stored);
  assert.equal(form.limit, 2500.5);
  assert.equal(payerToForm({ ...stored, creditLimitPaise: 0 }).limit, '');
  const back = formToPayer(form);
  assert.equal(back.creditLimitPaise, 250050);
  assert.equal('limit' in back, false);
  assert.deepEqual([back.id, back.active, back.covers], [4, false, ['lab']]);
});

test("a month's statement line and badge", () => {
  const due = { count: 1, totalPaise: 40000, receivedPaise: 10000, tdsPaise: 1000, balancePaise: 29000, status: 'due', sentAt: '16 Dec 2026', dueBy: '31 Dec 2026' };
  assert.equal(statementLine(due), '1 bill · sent 16 Dec 2026 · received ₹100.00 + TDS ₹10.00 · due 31 Dec 2026');
  assert.deepEqual(statementBadge(due), { tone: 'warn', text: 'Due · ₹290.00 left' });
  assert.deepEqual(statementBadge({ ...due, receivedPaise: 0, tdsPaise: 0, balancePaise: 40000 }), { tone: 'warn', text: 'Due' });
  const open = { count: 3, totalPaise: 90000, receivedPaise: 0, tdsPaise: 0, balancePaise: 90000, status: 'open', dueBy: '31 Jan 2027' };
  assert.equal(statementLine(open), '3 bills');
  assert.deepEqual(statementBadge({ ...open, status: 'paid', balancePaise: 0 }), { tone: 'good', text: 'Paid' });
});
