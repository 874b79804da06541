import { test } from 'node:test';
import assert from 'node:assert/strict';
import { defaultDoctor, deskFigures, deskGreeting, doctorOption, doctorWarning, queueBadge, shownSession, tokenWait } from '../../../web/src/lib/desk/desk.js';
import { billBadges, billDiscount, capPaise, changePaise, discountPercent, rateMatches, toCollect } from '../../../web/src/lib/billing/settle.js';
import { paperChoice, reprintLink } from '../../../web/src/lib/billing/paper.js';
import { addPackage, addRateItem, linesTotal, raiseBody, typedLine } from '../../../web/src/lib/billing/newBill.js';
import { formatRupees } from '../../../web/src/lib/format.js';

test('a queue row\'s badge: a due amount outranks casualty, then the status', () => {
  const cases = [
    [{ duePaise: 40000, kind: 'casualty', status: 'registered' }, 'Payment due · ₹400.00', 'warn'],
    [{ duePaise: 0, kind: 'casualty', status: 'with_doctor' }, 'In casualty', 'warn'],
    [{ duePaise: 0, kind: 'op', status: 'waiting' }, 'waiting', 'neutral'],
    [{ duePaise: 0, kind: 'op', status: 'with_doctor' }, 'with doctor', 'good']
  ];
  for (const [row, text, tone] of cases) assert.deepEqual(queueBadge(row, formatRupees), { text, tone }, JSON.stringify(row));
});

test('the desk greets the whole name by the clinic\'s hour, and its day figures are the shift\'s', () => {
  assert.equal(deskGreeting('Dr  Asha Rao', new Date(2026, 11, 17, 0, 4)), 'Good evening, Dr Asha Rao');
  assert.equal(deskGreeting('Rekha Nair', new Date(2026, 11, 17, 9, 0)), 'Good morning, Rekha Nair');
  assert.equal(deskGreeting('', new Date(2026, 11, 17, 14, 0)), 'Good afternoon');
  // ₹2,170 taken, ₹120 given back: the desk shows what the till kept;
  // closed visits are still today's patients.
  assert.deepEqual(deskFigures({ collectedPaise: 217000, refundedPaise: 12000, registered: 6 }), { collectedPaise: 205000, patients: 6 });
  assert.deepEqual(deskFigures(null), { collectedPaise: 0, patients: 0 });
});

test('a doctor\'s option shows the session still to end, else the last; and why one is not in', () => {
  const two = {
    name: 'Dr Kiran Shah',
    sessions: [
      { starts: '09:00', ends: '13:00', limit: 20, taken: 20, full: true },
      { starts: '17:00', ends: '20:00', limit: 0, taken: 3, full: false }
    ],
    lateMinutes: 15
  };
  assert.equal(doctorOption(two, '10:30'), 'Dr Kiran Shah — 09:00–13:00 · 20 of 20 · full · running 15 min late');
  assert.equal(shownSession(two, '13:00').starts, '17:00', 'a session ending now is over');
  assert.equal(doctorOption(two, '21:00'), 'Dr Kiran Shah — 17:00–20:00 · running 15 min late');
  assert.equal(doctorOption({ name: 'Dr A', sessions: [], onLeave: 'day' }, '10:00'), 'Dr A — on leave today');
  assert.equal(doctorOption({ name: 'Dr A', sessions: [], onLeave: 'morning' }, '10:00'), 'Dr A — not in today');

  assert.match(doctorWarning(two, '10:30'), /^This doctor's session is full\./);
  assert.equal(doctorWarning(two, '14:00'), '');
  assert.match(doctorWarning({ sessions: [], onLeave: 'day' }, '10:00'), /^This doctor is on leave today\./);
  assert.match(doctorWarning({ sessions: [] }, '10:00'), /^This doctor is not in today by their timetable\./);
});

test('the form starts with the first doctor in today, else the first, else none', () => {
  assert.equal(defaultDoctor([{ id: 4, sessions: [] }, { id: 7, sessions: [{}] }]), 7);
  assert.equal(defaultDoctor([{ id: 4, sessions: [] }, { id: 7 }]), 4);
  assert.equal(defaultDoctor([]), 0);
});

test('settling: the discount, what is left, the cap and the change', () => {
  // A 10 % discount on ₹1,000.00 asks ₹900.00, above a 5 % cap.
  const base = 100000;
  assert.equal(billDiscount(base, '%', '10'), 10000);
  assert.equal(toCollect(base, billDiscount(base, '%', '10')), 90000);
  assert.ok(billDiscount(base, '%', '10') > capPaise(base, 5));
  // A percent that does not read as a whole 0 to 100 takes nothing off and
  // is NaN for the page to refuse, never a discount of 0 sent as if typed.
  for (const typed of ['250', 'ten', '1,000', '₹42', '-5', '42.5', '12.345', '1e3']) {
    assert.equal(billDiscount(base, '%', typed), 0, typed);
    assert.ok(Number.isNaN(discountPercent(typed)), typed);
  }
  assert.equal(discountPercent(' 42 '), 42);
  assert.equal(discountPercent(''), 0);
  assert.equal(billDiscount(1001, '%', '50'), 501, 'rounded');
  for (const typed of ['', '-5', 'abc', '12.345']) assert.equal(billDiscount(base, '₹', typed), 0, typed);
  assert.equal(billDiscount(base, '₹', '12.3'), 1230);
  assert.equal(toCollect(base, base + 500), 0);
  assert.equal(capPaise(base, undefined), 0, 'no cap set');
  // Tendering ₹500 against ₹420.00 gives ₹80.00; less gives nothing back.
  assert.equal(changePaise('500', 42000), 8000);
  assert.equal(changePaise('400', 42000), 0);
});

test('the bill list\'s status badges', () => {
  const money = formatRupees;
  assert.deepEqual(billBadges({ status: 'paid', mode: 'cash', totalPaise: 40000, refundedPaise: 40000 }, money).map((b) => b.text), ['paid · cash', 'refunded']);
  assert.deepEqual(billBadges({ status: 'paid', mode: '', totalPaise: 40000, refundedPaise: 30000 }, money).map((b) => b.text), ['paid', '₹300.00 back']);
  assert.deepEqual(billBadges({ status: 'pending_payment', totalPaise: 1 }, money), [{ text: 'pending payment', tone: 'warn' }]);
  assert.deepEqual(billBadges({ status: 'cancelled' }, money), [{ text: 'cancelled', tone: 'neutral' }]);
});

test('the reprint paper: only "a4" changes the link', () => {
  for (const [stored, paper] of [['a4', 'a4'], ['80mm', '80mm'], ['A4', '80mm'], [null, '80mm'], ['letter', '80mm']]) {
    assert.equal(paperChoice(stored), paper, String(stored));
  }
  assert.equal(reprintLink(12, 'a4'), '/api/print/invoice/12.pdf?paper=a4');
  assert.equal(reprintLink(12, '80mm'), '/api/print/invoice/12.pdf');
});

test('rate-card search: trimmed, any case, limited, nothing for blank', () => {
  const items = ['Lipid Profile', 'CBC — Complete Blood Count', 'Blood Sugar (Fasting)', 'Blood Sugar (Random)'].map((name, id) => ({ id, name }));
  assert.deepEqual(rateMatches(items, '  blood ', 2).map((i) => i.id), [1, 2]);
  assert.deepEqual(rateMatches(items, '   ', 8), []);
});

test('a new bill\'s lines: an item again raises its quantity, a package goes on once, a typed charge needs all three', () => {
  const xray = { id: 3, name: 'X-ray chest', ratePaise: 45000 };
  const checkup = { id: 9, name: 'Basic health check', pricePaise: 150000, includes: '2 lab tests and a review' };
  let lines = addRateItem([], xray);
  lines = addRateItem(lines, xray);
  lines = addPackage(lines, checkup);
  lines = addPackage(lines, checkup);
  for (const [text, rupees, qty] of [['', '50', 1], ['Dressing', '0', 1], ['Dressing', 'abc', 1], ['Dressing', '50', 0], ['  ', '50', 2]]) {
    assert.equal(typedLine(text, rupees, qty), null, JSON.stringify([text, rupees, qty]));
  }
  lines = [...lines, typedLine('  Dressing ', '120.5', '2')];
  assert.equal(lines.length, 3);
  assert.equal(linesTotal(lines), 2 * 45000 + 150000 + 2 * 12050);
  assert.deepEqual(raiseBody(41, 'pharmacy', lines), {
    patientId: 41,
    till: 'pharmacy',
    lines: [
      { rateItemId: 3, qty: 2 },
      { packageId: 9, qty: 1 },
      { description: 'Dressing', unitPricePaise: 12050, qty: 2 }
    ]
  });
  // Two typed charges of the same words stay two lines.
  const twice = [typedLine('Dressing', '50', 1), typedLine('Dressing', '50', 1)];
  assert.notEqual(twice[0].key, twice[1].key);
});

test('a slip without a token says why: the bill waits, it is settled, the visit ended or is being seen', () => {
  const op = { kind: 'op', status: 'registered' };
  const cases = [
    [op, true, true, 'The token is issued when the bill is settled.'],
    [op, false, true, 'The bill is settled: the token is issued from this page.'],
    [op, false, false, 'Nothing is owed: the token is issued from this page.'],
    [{ ...op, status: 'closed' }, false, true, 'This visit has ended.'],
    [{ ...op, status: 'with_doctor' }, false, true, 'Already with the doctor.'],
    [{ kind: 'casualty', status: 'in_service' }, false, false, 'Seen at once in casualty.']
  ];
  for (const [visit, unpaid, billed, said] of cases) assert.equal(tokenWait(visit, unpaid, billed), said, JSON.stringify([visit, unpaid, billed]));
});
