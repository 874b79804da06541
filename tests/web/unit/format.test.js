import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  addDays,
  bpPercent,
  clinicClock,
  clinicText,
  clinicZoneOf,
  dateText,
  documentParts,
  formatMinutes,
  formatRupees,
  nameAgeSex,
  localClock,
  localDay,
  localStamp,
  dayMark,
  fromEarlier,
  localWhen,
  longDate,
  nowClock,
  percentUnits,
  setClinicZone,
  stampText,
  tillLabel,
  todayIso
} from '../../../web/src/lib/format.js';

test('formatRupees groups Indian style with two decimals', () => {
  const cases = [
    [0, '₹0.00'],
    [5, '₹0.05'],
    [99, '₹0.99'],
    [99900, '₹999.00'],
    [100000, '₹1,000.00'],
    [1234567, '₹12,345.67'],
    [12345678, '₹1,23,456.78'],
    [100000000, '₹10,00,000.00'],
    [123456789012, '₹1,23,45,67,890.12'],
    [-5, '-₹0.05'],
    [-150, '-₹1.50'],
    [-12345678, '-₹1,23,456.78']
  ];
  for (const [paise, want] of cases) assert.equal(formatRupees(paise), want, `paise ${paise}`);
});

test('tillLabel', () => {
  assert.equal(tillLabel('reception'), 'RECEPTION');
  assert.equal(tillLabel('pharmacy'), 'PHARMACY');
  assert.equal(tillLabel('account'), 'ON ACCOUNT');
});

test('local calendar dates roll over months and years', () => {
  const cases = [
    ['2026-02-28', 1, '2026-03-01'],
    ['2028-02-28', 1, '2028-02-29'],
    ['2026-01-01', -1, '2025-12-31'],
    ['2026-03-31', 1, '2026-04-01'],
    ['2026-12-31', 366, '2028-01-01'],
    ['2026-03-14', 0, '2026-03-14']
  ];
  for (const [from, n, want] of cases) assert.equal(addDays(from, n), want, `${from} ${n}`);

  // 23:30 UTC is already the next day in India.
  const late = new Date(Date.UTC(2026, 2, 14, 23, 30));
  assert.equal(todayIso(late), '2026-03-15');
  assert.equal(nowClock(late), '05:00');
  assert.equal(longDate('2026-03-14'), 'Saturday, 14 March 2026');
});

test('formatMinutes', () => {
  const cases = [
    [0, '0 min'],
    [45, '45 min'],
    [59, '59 min'],
    [60, '1 h'],
    [61, '1 h 01'],
    [75, '1 h 15'],
    [180, '3 h']
  ];
  for (const [m, want] of cases) assert.equal(formatMinutes(m), want, `${m}`);
});

test('a server time reads on the clinic\'s clock, across local midnight', { skip: process.env.TZ !== 'Asia/Kolkata' && 'needs TZ=Asia/Kolkata' }, () => {
  const cases = [
    // [as sent, localStamp, localClock, localDay]
    ['2026-12-16T18:34:00Z', '2026-12-17 00:04', '00:04', '2026-12-17'],
    ['2026-12-16T18:34:00.123Z', '2026-12-17 00:04', '00:04', '2026-12-17'],
    ['2026-12-16T23:40:00+05:30', '2026-12-16 23:40', '23:40', '2026-12-16'],
    ['2026-12-16 18:35:00', '2026-12-17 00:05', '00:05', '2026-12-17'],
    ['2026-12-16 18:35:00.5', '2026-12-17 00:05', '00:05', '2026-12-17'],
    // No zone and no seconds: not the stored form, shown as it comes.
    ['2026-12-16T09:05', '2026-12-16 09:05', '09:05', '2026-12-16'],
    // A date, and texts the server wrote for people on its own local clock.
    ['2026-12-16', '2026-12-16', '2026-12-16', '2026-12-16'],
    ['2 Jan 2026, 3:04 PM', '2 Jan 2026, 3:04 PM', '2 Jan 2026, 3:04 PM', '2 Jan 2026, 3:04 PM'],
    ['', '', '', ''],
    [undefined, '', '', '']
  ];
  for (const [sent, stamp, clock, day] of cases) {
    assert.equal(localStamp(sent), stamp, `localStamp ${sent}`);
    assert.equal(localClock(sent), clock, `localClock ${sent}`);
    assert.equal(localDay(sent), day, `localDay ${sent}`);
  }
});

test('stored times show as date and minutes', () => {
  assert.equal(stampText('2026-03-14T09:05:33+05:30'), '2026-03-14 09:05');
  assert.equal(stampText('2026-03-14T03:35:00Z'), '2026-03-14 03:35');
});

// The desk PC's own zone (here the process's) must not move a time: every
// time, and "today", follow the zone the server names in its health reply.
test('times and today follow the clinic\'s zone, not the browser\'s', () => {
  const sent = '2026-12-16T18:34:00Z';
  const cases = [
    // [health reply, zone taken, localStamp of sent, todayIso at sent]
    [{ zone: 'Asia/Kolkata', time: '2026-12-17T00:04:00+05:30' }, { name: 'Asia/Kolkata', offsetMinutes: null }, '2026-12-17 00:04', '2026-12-17'],
    [{ zone: 'America/New_York', time: '2026-12-16T13:34:00-05:00' }, { name: 'America/New_York', offsetMinutes: null }, '2026-12-16 13:34', '2026-12-16'],
    // No name (a Windows server): its offset.
    [{ zone: '', time: '2026-12-17T00:19:00+05:45' }, { name: '', offsetMinutes: 345 }, '2026-12-17 00:19', '2026-12-17'],
    [{ time: '2026-12-16T18:34:00Z' }, { name: '', offsetMinutes: 0 }, '2026-12-16 18:34', '2026-12-16'],
    // A name the browser does not know, or one that disagrees with the server's own offset.
    [{ zone: 'Nowhere/Atlantis', time: '2026-12-16T08:34:00-10:00' }, { name: '', offsetMinutes: -600 }, '2026-12-16 08:34', '2026-12-16'],
    [{ zone: 'Europe/London', time: '2026-12-17T00:04:00+05:30' }, { name: '', offsetMinutes: 330 }, '2026-12-17 00:04', '2026-12-17']
  ];
  try {
    for (const [health, zone, stamp, today] of cases) {
      const what = JSON.stringify(health);
      setClinicZone(health);
      assert.deepEqual(clinicZoneOf(), zone, what);
      assert.equal(localStamp(sent), stamp, what);
      assert.equal(localStamp('2026-12-16 18:34:00'), stamp, `${what} stored form`);
      assert.equal(todayIso(new Date(sent)), today, what);
      assert.equal(nowClock(new Date(sent)), stamp.slice(11), what);
    }
    // A reply with neither name nor time leaves the zone as it was.
    setClinicZone({ zone: 'America/New_York', time: '2026-12-16T13:34:00-05:00' });
    setClinicZone({});
    assert.equal(clinicZoneOf().name, 'America/New_York');
    assert.deepEqual(clinicClock(new Date(sent)), { year: 2026, month: 12, day: 16, hour: 13, minute: 34 });
    assert.equal(clinicText(new Date(sent), { day: 'numeric', month: 'short', year: 'numeric' }), '16 Dec 2026');
    // New York's summer offset, from the zone's rules rather than today's offset.
    assert.equal(localStamp('2026-07-01T12:00:00Z'), '2026-07-01 08:00');
  } finally {
    setClinicZone({ zone: 'Asia/Kolkata', time: '2026-12-17T00:04:00+05:30' });
  }
});

test('a time of another day carries its day', () => {
  setClinicZone({ zone: 'Asia/Kolkata', time: '2026-12-17T00:05:00+05:30' });
  const now = new Date('2026-12-16T18:35:00Z'); // 00:05 on 17 Dec in the clinic
  const cases = [
    ['2026-12-16T18:31:00Z', '00:01'],
    ['2026-12-16T15:56:00Z', '16 Dec, 21:26'], // last night, before the clinic's midnight
    ['2026-12-16 15:56:00', '16 Dec, 21:26'],
    ['2026-12-17T03:00:00Z', '08:30'],
    ['2025-12-31T10:00:00Z', '31 Dec 2025, 15:30'],
    ['2026-12-18T04:00:00Z', '18 Dec, 09:30'],
    ['2 Jan, 3:04 PM', '2 Jan, 3:04 PM'],
    ['', '']
  ];
  for (const [sent, want] of cases) assert.equal(localWhen(sent, now), want, sent);
});

test('a queue row still open from an earlier day is marked with that day, and counted', () => {
  setClinicZone({ zone: 'Asia/Kolkata', time: '2026-12-17T00:05:00+05:30' });
  const now = new Date('2026-12-16T18:40:00Z'); // 00:10 on 17 Dec in the clinic
  const marks = [
    [undefined, ''],
    ['2026-12-17', ''],
    ['2026-12-16', 'Yesterday'],
    ['2026-12-09', '9 Dec'],
    ['2025-12-31', '31 Dec 2025']
  ];
  for (const [day, want] of marks) assert.equal(dayMark(day, now), want, day);
  const counts = [
    [[{}, {}], ''],
    [[{ tokenDate: '2026-12-16' }, {}, { tokenDate: '2026-12-16' }], '2 from yesterday'],
    [[{ tokenDate: '2026-12-16' }, { tokenDate: '2026-12-09' }], '2 from earlier days'],
    [null, '']
  ];
  for (const [rows, want] of counts) assert.equal(fromEarlier(rows, now), want, JSON.stringify(rows));
});

test('calendar dates need no zone', () => {
  for (const zone of ['Pacific/Kiritimati', 'Pacific/Pago_Pago']) {
    setClinicZone({ zone, time: '2026-03-14T12:00:00Z' });
    assert.equal(addDays('2026-03-31', 1), '2026-04-01', zone);
    assert.equal(dateText('2026-03-14', { day: 'numeric', month: 'short' }), '14 Mar', zone);
    assert.equal(longDate('2026-03-14'), 'Saturday, 14 March 2026', zone);
  }
  setClinicZone({ zone: 'Asia/Kolkata', time: '2026-12-17T00:05:00+05:30' });
});

test('a name with its age and sex, or alone when neither is known', () => {
  assert.equal(nameAgeSex('Sunita Kumari', '34 F'), 'Sunita Kumari, 34 F');
  assert.equal(nameAgeSex('Sunita Kumari', 'F'), 'Sunita Kumari, F');
  assert.equal(nameAgeSex('Sunita Kumari', ''), 'Sunita Kumari');
  assert.equal(nameAgeSex('Sunita Kumari', undefined), 'Sunita Kumari');
});

test('a percent is read as text at the places its field keeps, never rounded', () => {
  const cases = [
    // typed, whole percent 0-100, basis points 0-100 %, basis points 0-30 %
    ['10', 10, 1000, 1000],
    [' 42.5 ', NaN, 4250, NaN],
    ['12.345', NaN, NaN, NaN],
    ['12.50', NaN, 1250, 1250],
    ['10.0', 10, 1000, 1000],
    ['.5', NaN, 50, 50],
    ['100', 100, 10000, NaN],
    ['101', NaN, NaN, NaN],
    ['', 0, 0, 0],
    ['ten', NaN, NaN, NaN],
    ['1,000', NaN, NaN, NaN],
    ['₹42', NaN, NaN, NaN],
    ['-5', NaN, NaN, NaN],
    ['1e3', NaN, NaN, NaN],
    ['.', NaN, NaN, NaN]
  ];
  for (const [typed, whole, bp, tds] of cases) {
    assert.deepEqual(percentUnits(typed), whole, typed);
    assert.deepEqual(percentUnits(typed, { places: 2 }), bp, typed);
    assert.deepEqual(percentUnits(typed, { max: 30, places: 2 }), tds, typed);
  }
  assert.ok(Number.isNaN(percentUnits(' ', { blank: NaN })), 'a field that must be filled');
});

test('basis points show as a percent in the fewest figures that give it', () => {
  const cases = [[250, '2.5%'], [1800, '18%'], [25, '0.25%'], [150, '1.5%'], [3333, '33.33%'], [0, '0%'], [5, '0.05%']];
  for (const [bp, want] of cases) assert.equal(bpPercent(bp), want, String(bp));
});

test('a document number is cut out of its text whole, to be kept on one line', () => {
  assert.deepEqual(documentParts('PH-20261218132012217 · 2 strips'), [
    { text: 'PH-20261218132012217', number: true },
    { text: ' · 2 strips', number: false }
  ]);
  assert.deepEqual(documentParts('PH-2026'), [{ text: 'PH-2026', number: false }]);
  assert.deepEqual(documentParts(''), []);
});
