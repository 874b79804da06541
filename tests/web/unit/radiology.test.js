import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  canTakeIn,
  formFComplete,
  mobileOK,
  showsEditor,
  shownIndex,
  stepRing,
  tabOf,
  thisMonth,
  viewable,
  waitingFor,
  zoomBy
} from '../../../web/src/lib/radiology/room.js';
import { paperWhen, setClinicZone } from '../../../web/src/lib/format.js';
import { viewerPath } from '../../../web/src/lib/viewerPath.js';

test('finished studies share a tab; the others have their own', () => {
  for (const [status, tab] of [['waiting', 'waiting'], ['in_room', 'in_room'], ['to_report', 'to_report'], ['done', 'finished'], ['reported', 'finished']]) {
    assert.equal(tabOf(status), tab);
  }
});

test('the report editor is for a member who reports, on a study ready for it', () => {
  const radiologist = { reportsRadiology: true };
  const cases = [
    [{ status: 'to_report', modality: 'xray' }, radiologist, true],
    [{ status: 'in_room', modality: 'usg' }, radiologist, true],
    [{ status: 'in_room', modality: 'xray' }, radiologist, false],
    [{ status: 'waiting', modality: 'usg' }, radiologist, false],
    [{ status: 'reported', modality: 'usg' }, radiologist, false],
    [{ status: 'to_report', modality: 'xray' }, { reportsRadiology: false }, false],
    [{ status: 'to_report', modality: 'xray' }, null, false]
  ];
  for (const [study, staff, want] of cases) assert.equal(showsEditor(study, staff), want, JSON.stringify([study, staff]));
});

test('take-in waits for a pregnancy answer only when the study asks', () => {
  assert.ok(canTakeIn({ asksPregnancy: false }, ''));
  assert.ok(!canTakeIn({ asksPregnancy: true }, ''));
  for (const a of ['no', 'yes', 'unsure']) assert.ok(canTakeIn({ asksPregnancy: true }, a), a);
});

test('a mobile counts by its last ten digits, which start with 6 to 9', () => {
  const cases = [
    ['9845012345', true],
    ['98450 12345', true],
    ['98450-12345', true],
    ['+91 98450 12345', true],
    ['091-6845012345', true],
    ['5845012345', false],
    ['+91 58450 12345', false],
    ['984501234', false],
    ['', false]
  ];
  for (const [mobile, want] of cases) assert.equal(mobileOK(mobile), want, mobile);
});

test('a Form F is complete only with every field, a sonologist, a real mobile and her age', () => {
  const full = {
    relativeName: 'Suresh', address: '12 MG Road, Mysuru', mobile: '+91 98450 12345', referredBy: 'Dr Kiran Shah',
    children: '1 — son, aged 4', lmp: '2026-10-01', indication: 'Viability and dating', sonologistId: 4, ageYears: 28
  };
  assert.ok(formFComplete(full));
  for (const [field, value] of [
    ['relativeName', '  '], ['address', ''], ['referredBy', ' '], ['children', ''], ['indication', ''],
    ['lmp', ''], ['sonologistId', 0], ['sonologistId', '0'], ['mobile', '55555 12345'], ['ageYears', undefined]
  ]) {
    assert.ok(!formFComplete({ ...full, [field]: value }), `${field} = ${JSON.stringify(value)}`);
  }
  // Not on her record: the age typed on the form.
  const { ageYears, ...noAge } = full;
  for (const [age, want] of [[28, true], ['34', true], ['', false], [0, false], [130, false], [-3, false], ['thirty', false], [27.5, false]]) {
    assert.equal(formFComplete({ ...noAge, age }), want, `age ${JSON.stringify(age)}`);
  }
  assert.equal(ageYears, 28);
});

test('the viewer shows the asked file or the first viewable one, and steps round the ring', () => {
  const files = viewable([
    { number: 1, type: 'other' },
    { number: 2, type: 'image' },
    { number: 3, type: 'pdf' }
  ]);
  assert.deepEqual(files.map((f) => f.number), [2, 3]);
  assert.equal(shownIndex(files, '3'), 1);
  assert.equal(shownIndex(files, '9'), 0);
  assert.equal(shownIndex(files, '1'), 0, 'a file that cannot be shown');
  assert.equal(stepRing(1, 1, 2), 0);
  assert.equal(stepRing(0, -1, 2), 1);
  assert.equal(stepRing(0, 1, 0), 0);
  assert.deepEqual(viewable([{ type: 'other' }]), []);
});

test('zoom by keys stays within 1× and 8×', () => {
  assert.equal(zoomBy(1, false), 1);
  assert.equal(zoomBy(8, true), 8);
  assert.equal(zoomBy(1, true), 1.25);
  assert.equal(zoomBy(7, true), 8);
  let z = 1;
  for (let i = 0; i < 20; i++) z = zoomBy(z, true);
  assert.equal(z, 8);
});

test('the register opens on the local month, not UTC\'s', () => {
  // 00:30 on the 1st in Kolkata is still the last day of the month before in UTC.
  const d = new Date(2026, 11, 1, 0, 30);
  if (d.getTimezoneOffset() < 0) assert.notEqual(d.toISOString().slice(0, 7), '2026-12');
  assert.equal(thisMonth(d), '2026-12');
});

test('the viewer is opened on a report and, when given, one file', () => {
  assert.equal(viewerPath('lab', 12), '/viewer/lab/12');
  assert.equal(viewerPath('radiology', 5, 2), '/viewer/radiology/5?file=2');
});

test('a study waits in minutes, then hours, then whole days', () => {
  const cases = [
    [1, '1 min'],
    [59, '59 min'],
    [60, '1 h'],
    [930, '15 h 30'],
    [24 * 60 - 1, '23 h 59'],
    [24 * 60, '1 day'],
    [3 * 24 * 60 + 200, '3 days']
  ];
  for (const [minutes, want] of cases) assert.equal(waitingFor(minutes), want, String(minutes));
});

test('paper carries a time with its full date, on the clinic\'s clock, whatever day it is printed', () => {
  setClinicZone({ zone: 'Asia/Kolkata', time: '2026-12-17T08:40:00+05:30' });
  const cases = [
    ['2026-12-17T08:33:31+05:30', '17 Dec 2026, 08:33'], // today: not the clock alone
    ['2026-12-16T18:31:00Z', '17 Dec 2026, 00:01'], // past the clinic's midnight, still the 16th in UTC
    ['2026-12-16 15:56:00', '16 Dec 2026, 21:26'],
    ['2025-01-05T04:00:00Z', '5 Jan 2025, 09:30'],
    ['', '']
  ];
  for (const [sent, want] of cases) assert.equal(paperWhen(sent), want, sent);
});
