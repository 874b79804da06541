import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  currentPieces,
  gstText,
  packageCandidates,
  packageSums,
  rateDraft,
  rateItemBody
} from '../../../web/src/lib/billing/rateCard.js';
import { copyMonday, discountText, savedText, sessionProblem, sessionText, sessionsOf } from '../../../web/src/lib/staff/timetable.js';
import { installState, logTime, matchAccess, megabytes, returnRate, secureAddress } from '../../../web/src/lib/settings/clinic.js';

test('a rate item is sent with GST only for a consumable and bounds only for a numeric result', () => {
  const base = { ...rateDraft(null), code: ' lab-hba1c ', name: ' HbA1c ', rupees: '450.5', hsn: '3004', gstPercent: 18 };
  const cases = [
    [{}, { code: 'LAB-HBA1C', name: 'HbA1c', ratePaise: 45050, gstRateBp: 0, hsn: '' }],
    [{ category: 'consumable' }, { gstRateBp: 1800, hsn: '3004' }],
    [{ rupees: '' }, { ratePaise: 0 }],
    // Typed text is read as typed, never as 0: what does not read is NaN, for the page to refuse.
    [{ rupees: 'ten' }, { ratePaise: NaN }],
    [{ rupees: '1e3' }, { ratePaise: NaN }],
    [{ category: 'consumable', gstPercent: 'ten' }, { gstRateBp: NaN }],
    [{ category: 'consumable', gstPercent: '120' }, { gstRateBp: NaN }],
    [{ category: 'consumable', gstPercent: ' 2.5 ' }, { gstRateBp: 250 }],
    [{ resultType: 'number', refLow: '4', refHigh: '5.6' }, { refLow: 4, refHigh: 5.6 }],
    [{ resultType: 'number', refLow: '', refHigh: 'abc' }, { refLow: undefined, refHigh: undefined }],
    [{ resultType: 'none', refLow: '4', refHigh: '5.6' }, { refLow: undefined, refHigh: undefined }]
  ];
  for (const [change, want] of cases) {
    const body = rateItemBody({ ...base, ...change });
    for (const [key, value] of Object.entries(want)) assert.deepEqual(body[key], value, `${JSON.stringify(change)} ${key}`);
  }
  assert.equal('refLow' in rateItemBody({ ...base, resultType: 'multi', refLow: '1' }), false);
});

test('an existing item loads in rupees and percent, and keeps what the editor does not show', () => {
  const row = { id: 9, code: 'CON-SUT', name: 'Suture', category: 'consumable', routesTo: 'stock', resultType: 'none', ratePaise: 21050, gstRateBp: 1200, hsn: '3006', isOpenPrice: false, active: true, reportedBy: 'radiologist', tube: '' };
  const draft = rateDraft(row);
  assert.deepEqual([draft.rupees, draft.gstPercent], ['210.5', '12']);
  const body = rateItemBody(draft);
  assert.deepEqual([body.id, body.ratePaise, body.gstRateBp, body.hsn], [9, 21050, 1200, '3006']);
  assert.equal(gstText(row), '12%');
  assert.equal(gstText({ ...row, gstRateBp: 250 }), '2.5%', 'never rounded to a whole percent');
  assert.equal(rateDraft({ ...row, gstRateBp: 25 }).gstPercent, '0.25');
  assert.equal(gstText({ ...row, category: 'lab' }), 'exempt');
});

test('package candidates leave out stock, consumables, open prices, retired and chosen items; eight at most', () => {
  const items = [
    { id: 1, name: 'CBC', category: 'lab', routesTo: 'lab', ratePaise: 35000, active: true },
    { id: 2, name: 'Crepe bandage', category: 'consumable', routesTo: 'stock', ratePaise: 9000, active: true },
    { id: 3, name: 'Custom charge', category: 'emergency', routesTo: 'none', isOpenPrice: true, ratePaise: 0, active: true },
    { id: 4, name: 'Old CBC', category: 'lab', routesTo: 'lab', ratePaise: 30000, active: false },
    { id: 5, name: 'Dressing kit', category: 'procedure', routesTo: 'stock', ratePaise: 5000, active: true },
    ...Array.from({ length: 10 }, (_, i) => ({ id: 10 + i, name: `Test ${i}`, category: 'lab', routesTo: 'lab', ratePaise: 100, active: true }))
  ];
  assert.deepEqual(packageCandidates(items, [], ' c ').map((i) => i.id), [1]);
  assert.deepEqual(packageCandidates(items, [{ rateItemId: 1 }], 'cbc'), []);
  assert.deepEqual(packageCandidates(items, [], '   '), []);
  assert.equal(packageCandidates(items, [{ rateItemId: 10 }], 'test').length, 8);
  assert.equal(packageCandidates(items, [{ rateItemId: 10 }], 'test')[0].id, 11);

  const pieces = [{ ratePaise: 35000 }, { ratePaise: 50000 }];
  assert.deepEqual(packageSums(pieces, 60000), { alone: 85000, saves: 25000 });
  assert.deepEqual(packageSums(pieces, 90000), { alone: 85000, saves: 0 });
  assert.deepEqual(packageSums(pieces, 0), { alone: 85000, saves: 0 });
  // A piece whose item left the rate card drops out.
  assert.deepEqual(currentPieces({ pieces: [{ rateItemId: 4 }, { rateItemId: 1 }] }, items.filter((i) => i.active)).map((p) => p.rateItemId), [1]);
});

test('a week: sessions by start, limited weeks in words, Monday copied over ticked days', () => {
  const sessions = [
    { weekday: 1, starts: '17:00', ends: '20:00', weeks: [2, 4] },
    { weekday: 1, starts: '09:00', ends: '13:00', weeks: [] },
    { weekday: 3, starts: '10:00', ends: '12:00', weeks: [] }
  ];
  assert.deepEqual(sessionsOf(sessions, 1).map(sessionText), ['09:00–13:00', '17:00–20:00 · 2nd and 4th only']);
  const copied = copyMonday(sessions, [3, 5]);
  assert.deepEqual(
    copied.filter((s) => s.weekday !== 1).map((s) => [s.weekday, s.starts, s.weeks]),
    [[3, '17:00', [2, 4]], [3, '09:00', []], [5, '17:00', [2, 4]], [5, '09:00', []]]
  );
  // Each copy has a week list of its own.
  copied.find((s) => s.weekday === 3 && s.starts === '17:00').weeks.push(5);
  assert.deepEqual(sessions[0].weeks, [2, 4]);
});

test('staff and timetable wording', () => {
  for (const [person, want] of [
    [{ canApproveDiscount: false, discountCapPercent: 100 }, 'Suggest only'],
    [{ canApproveDiscount: true, discountCapPercent: 100 }, 'Unlimited'],
    [{ canApproveDiscount: true, discountCapPercent: 15 }, 'up to 15%']
  ]) {
    assert.equal(discountText(person), want);
  }
  assert.equal(savedText('Dr Rao', 0), "Dr Rao's timetable is saved.");
  assert.equal(savedText('Dr Rao', 1), "Dr Rao's timetable is saved. 1 booked patient falls outside it — listed below to ring.");
  assert.equal(savedText('Dr Rao', 3), "Dr Rao's timetable is saved. 3 booked patients fall outside it — listed below to ring.");
});

test('the secure address takes the server\'s HTTPS port, and none without a listener', () => {
  for (const [host, port, want] of [
    ['192.168.1.20', 9443, 'https://192.168.1.20:9443'],
    ['clinic.lan', 443, 'https://clinic.lan'],
    ['fe80::1', 8443, 'https://[fe80::1]:8443'],
    ['clinic.lan', 0, null],
    ['clinic.lan', undefined, null]
  ]) {
    assert.equal(secureAddress(host, port), want, `${host}:${port}`);
  }
});

test('settings reads: install state precedence, sizes, return rates, record search', () => {
  assert.equal(installState({ installed: true, available: true, secure: true, supported: true }), 'installed');
  assert.equal(installState({ installed: false, available: true, secure: false, supported: false }), 'offered');
  assert.equal(installState({ installed: false, available: false, secure: true, supported: true }), 'waiting');
  assert.equal(installState({ installed: false, available: false, secure: true, supported: false }), 'own-way');
  assert.equal(installState({ installed: false, available: false, secure: false, supported: true }), 'insecure');
  assert.equal(megabytes(1572864), '1.5 MB');
  assert.equal(returnRate({ new: 0, cameBack: 0 }), '—');
  assert.equal(returnRate({ new: 3, cameBack: 2 }), '2 · 67%');
  const entries = [
    { patientName: 'Ravi Kumar', patientCode: 'P-0042', staffName: 'Dr Shah' },
    { patientName: 'Lakshmi', patientCode: 'P-0007', staffName: 'Meena Iyer' }
  ];
  assert.equal(matchAccess(entries, '  p-0042 ').length, 1);
  assert.equal(matchAccess(entries, 'MEENA')[0].patientName, 'Lakshmi');
  assert.equal(matchAccess(entries, '').length, 2);
  assert.equal(matchAccess(entries, 'nobody').length, 0);
});

test('log times name the clinic\'s own clock, not the server\'s UTC', { skip: process.env.TZ !== 'Asia/Kolkata' && 'needs TZ=Asia/Kolkata' }, () => {
  // As every page shows a time: its clock on the clinic's today, with its day on another.
  const now = new Date('2026-12-17T06:00:00Z');
  assert.equal(logTime('2026-12-16T12:56:36Z', now), '16 Dec, 18:26');
  assert.equal(logTime('2026-12-16T23:40:00+05:30', now), '16 Dec, 23:40');
  assert.equal(logTime('2026-12-16T20:00:00Z', now), '01:30');
  // The stored form carries no zone: the server keeps every time in UTC.
  assert.equal(logTime('2026-12-16 09:05:00', now), '16 Dec, 14:35');
});

test('a new session is refused where it is typed: past midnight, backwards, or over another', () => {
  const sessions = [
    { weekday: 1, starts: '09:00', ends: '13:00', weeks: [] },
    { weekday: 1, starts: '17:00', ends: '20:00', weeks: [2, 4] }
  ];
  const cases = [
    [{ weekday: 1, starts: '21:00', ends: '01:00', weeks: [] }, /21:00 to 01:00 does not — past midnight, add two sessions/],
    [{ weekday: 2, starts: '10:00', ends: '10:00', weeks: [] }, /later end/],
    [{ weekday: 1, starts: '12:00', ends: '14:00', weeks: [] }, /overlaps 09:00–13:00/],
    [{ weekday: 1, starts: '19:00', ends: '21:00', weeks: [4] }, /overlaps 17:00–20:00/],
    // Weeks the other does not run, another day, or touching ends: fine.
    [{ weekday: 1, starts: '19:00', ends: '21:00', weeks: [1, 3] }, /^$/],
    [{ weekday: 3, starts: '12:00', ends: '14:00', weeks: [] }, /^$/],
    [{ weekday: 1, starts: '13:00', ends: '17:00', weeks: [] }, /^$/]
  ];
  for (const [draft, want] of cases) assert.match(sessionProblem(draft, sessions), want, JSON.stringify(draft));
});
