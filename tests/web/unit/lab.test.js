import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  analyserBadge,
  analyserBody,
  analyserDraft,
  analyserReach,
  analyserRefusal,
  criticalList,
  formValues,
  keptRun,
  queueMatches,
  queueResult,
  rangeLine,
  flagBadge,
  rebuildTicks,
  runSource,
  senderLine,
  sizeKB
} from '../../../web/src/lib/lab/bench.js';
import { isPanicLimitError } from '../../../web/src/lib/kit/panicLimit.js';
import { ApiError } from '../../../web/src/lib/api/core.js';
import { setClinicZone } from '../../../web/src/lib/format.js';

test('a stored flag shows as its badge, and anything else as none', () => {
  const cases = [
    ['high', 'High', 'warn'],
    ['low', 'Low', 'warn'],
    ['normal', 'Normal', 'good'],
    ['', null, null],
    [undefined, null, null],
    ['constructor', null, null]
  ];
  for (const [flag, label, tone] of cases) {
    assert.equal(flagBadge(flag)?.label ?? null, label, String(flag));
    assert.equal(flagBadge(flag)?.tone ?? null, tone, String(flag));
  }
});

test('a queue row shows its unit and range only as far as they are set', () => {
  const cases = [
    [{ unit: 'g/dL', refLow: 12, refHigh: 16 }, 'g/dL · 12–16'],
    [{ unit: 'mg/dL', refLow: 70 }, 'mg/dL · 70–'],
    [{ unit: 'mg/dL', refLow: 0, refHigh: 5 }, 'mg/dL · 0–5'],
    [{ unit: 'mg/dL', refHigh: 200 }, 'mg/dL'],
    [{ unit: '', refLow: 1, refHigh: 2 }, '1–2'],
    [{ unit: '' }, '']
  ];
  for (const [row, want] of cases) assert.equal(rangeLine(row), want, JSON.stringify(row));
});

test('the queue search finds a row by sample number, token or name, in any case', () => {
  const row = { sampleNumber: 'S-261216-0004', token: 'T-012', patientName: 'Ravi Kumar', description: 'Haemoglobin' };
  for (const q of ['', '  ', 's-261216', 't-01', 'KUMAR', ' ravi ']) assert.ok(queueMatches(row, q), q);
  for (const q of ['haemo', 'sunita']) assert.ok(!queueMatches(row, q), q);
  assert.ok(queueMatches({ patientName: 'Asha' }, 'asha'), 'a row without sample or token');
});

test('a result typed on the queue goes as one value, a text as its text', () => {
  const row = { description: 'Blood sugar (F)', unit: 'mg/dL', refLow: 70 };
  assert.deepEqual(queueResult(row, ' 104 ', ''), {
    values: [{ analyte: 'Blood sugar (F)', value: 104, text: '', unit: 'mg/dL', refLow: 70, refHigh: null }],
    told: ''
  });
  // What was typed is never replaced by null: it goes as text.
  for (const typed of ['haemolysed', '>1000', '1,200', '0x10', 'Infinity']) {
    const [v] = queueResult(row, typed, '').values;
    assert.deepEqual([v.value, v.text], [null, typed], typed);
  }
  assert.equal(queueResult(row, 'haemolysed', 'Dr Shah by phone').values[0].value, null);
  assert.equal(queueResult(row, 'x', 'Dr Shah by phone').told, 'Dr Shah by phone');
  assert.equal(queueResult({ description: 'X' }, '1').values[0].unit, '');
});

test('the result form sends the rows with a result, a text apart from a number', () => {
  const rows = [
    { analyte: 'WBC', result: '7.2', unit: '10^3/uL', refLow: 4, refHigh: 11 },
    { analyte: 'Smear', result: 'normocytic', unit: '', refLow: null, refHigh: null },
    { analyte: 'PLT', result: '  ', unit: '', refLow: null, refHigh: null }
  ];
  assert.deepEqual(formValues(rows), [
    { analyte: 'WBC', value: 7.2, text: '', unit: '10^3/uL', refLow: 4, refHigh: 11 },
    { analyte: 'Smear', value: null, text: 'normocytic', unit: '', refLow: null, refHigh: null }
  ]);
});

test('report sizes are whole kilobytes, at least one', () => {
  for (const [bytes, kb] of [[0, 1], [100, 1], [1536, 2], [1535, 1], [10 * 1024, 10]]) assert.equal(sizeKB(bytes), kb, String(bytes));
});

test('sign ticks: old ticks kept, new results ticked unless flagged, gone ones dropped', () => {
  const first = rebuildTicks({}, [{ resultId: 1, flagged: false }, { resultId: 2, flagged: true }]);
  assert.deepEqual(first, { 1: true, 2: false });
  const again = rebuildTicks({ 1: false, 2: true, 9: true }, [
    { resultId: 1, flagged: false },
    { resultId: 2, flagged: true },
    { resultId: 3, flagged: false }
  ]);
  assert.deepEqual(again, { 1: false, 2: true, 3: true });
});

test('the selected run stays while listed, else the first, else none', () => {
  const runs = [{ id: 4 }, { id: 7 }];
  assert.equal(keptRun(runs, 7), 7);
  assert.equal(keptRun(runs, 5), 4);
  assert.equal(keptRun(runs, null), 4);
  assert.equal(keptRun([], 4), null);
});

test('the critical list names each critical value with its reading and unit', () => {
  const run = {
    values: [
      { analyte: 'K', value: 6.9, unit: 'mmol/L', critical: true },
      { analyte: 'Na', value: 140, unit: 'mmol/L', critical: false },
      { analyte: 'Culture', value: null, text: 'growth', unit: '', critical: true }
    ]
  };
  assert.equal(criticalList(run), 'K 6.9 mmol/L, Culture growth');
  assert.equal(criticalList({ values: [] }), '');
  assert.equal(criticalList(null), '');
});

test('an analyser saves only codes with a code and a test, empty bounds as null', () => {
  const body = analyserBody({
    id: 3,
    name: ' XN-350 ',
    discipline: 'Haematology',
    protocol: 'hl7',
    port: '5100',
    active: true,
    sourceAddress: ' 192.168.1.20 ',
    codes: [
      { code: 'HGB', rateItemId: '12', analyte: 'Haemoglobin', unit: 'g/dL', refLow: '12', refHigh: '', panicLow: '7', panicHigh: '0' },
      { code: '  ', rateItemId: 12, analyte: 'blank code', unit: '', refLow: '', refHigh: '', panicLow: '', panicHigh: '' },
      { code: 'PLT', rateItemId: 0, analyte: 'no test', unit: '', refLow: '', refHigh: '', panicLow: '', panicHigh: '' }
    ]
  });
  assert.deepEqual(body, {
    id: 3,
    name: 'XN-350',
    discipline: 'Haematology',
    protocol: 'hl7',
    port: 5100,
    active: true,
    sourceAddress: '192.168.1.20',
    codes: [{ code: 'HGB', rateItemId: 12, analyte: 'Haemoglobin', unit: 'g/dL', refLow: 12, refHigh: null, panicLow: 7, panicHigh: 0 }]
  });
  assert.ok(!('id' in analyserBody({ id: 0, name: 'n', discipline: '', protocol: 'astm', port: 0, active: true, codes: [] })));
});

test('an analyser with a port says whether it takes results from its own address only or from any', () => {
  const any = 'Open to any address: any device on the network can send it results';
  const cases = [
    [{ port: 5100, sourceAddress: '192.168.1.20', resultsFrom: '192.168.1.20' }, 'Takes results from 192.168.1.20 only'],
    // The last sender may be a stranger: it is never offered as the analyser's own.
    [{ port: 5100, sourceAddress: '', resultsFrom: '192.168.1.21' }, any],
    [{ port: 5100, sourceAddress: '' }, any],
    [{ port: 0, sourceAddress: '' }, null]
  ];
  for (const [a, want] of cases) assert.equal(analyserReach(a), want, JSON.stringify(a));
});

test('an analyser shows listening, not listening, off, or nothing', () => {
  setClinicZone({ zone: 'Asia/Kolkata', time: '2026-12-17T15:30:00+05:30' });
  const now = new Date('2026-12-17T10:00:00Z');
  const cases = [
    [{ port: 5100, listening: true, active: true, lastAt: '2026-12-17T03:35:00Z' }, 'Listening · last 09:05'],
    [{ port: 5100, listening: true, active: true, lastAt: '2026-12-16T15:35:00Z' }, 'Listening · last 16 Dec, 21:05'],
    [{ port: 5100, listening: true, active: true }, 'Listening'],
    [{ port: 5100, listening: false, active: true, error: 'port in use' }, 'Not listening'],
    [{ port: 0, listening: false, active: false }, 'Off'],
    [{ port: 5100, listening: false, active: true }, null],
    [{ port: 0, listening: false, active: true }, null]
  ];
  for (const [a, want] of cases) assert.equal(analyserBadge(a, now)?.label ?? null, want, JSON.stringify(a));
});

test('a panic-limit refusal is known by its sentence, and only from the server', () => {
  assert.ok(isPanicLimitError(new ApiError('a value is past its panic limit — record who was told before releasing it', 400)));
  assert.ok(!isPanicLimitError(new ApiError('That result could not be read.', 400)));
  assert.ok(!isPanicLimitError(new Error('panic limit')));
  assert.ok(!isPanicLimitError(undefined));
});

test('an analyser with a port asks for its address; any address is a choice of its own', () => {
  const draft = (over) => ({ ...analyserDraft(null), name: 'XN-350', port: 5100, ...over });
  const cases = [
    // [the editor's choice, the refusal, the address sent]
    [draft({}), "Type the analyser's address, or choose any address.", ''],
    [draft({ sourceAddress: '   ' }), "Type the analyser's address, or choose any address.", ''],
    [draft({ sourceAddress: ' 192.168.1.20 ' }), '', '192.168.1.20'],
    [draft({ reach: 'any', sourceAddress: '192.168.1.20' }), '', ''],
    [draft({ port: 0 }), '', ''],
    [draft({ port: '' }), '', '']
  ];
  for (const [d, refusal, sent] of cases) {
    assert.equal(analyserRefusal(d), refusal, JSON.stringify(d));
    assert.equal(analyserBody(d).sourceAddress, sent, JSON.stringify(d));
  }
  assert.equal(analyserRefusal(null), '');
  // Opened again: tied stays tied, open stays open, a file importer is asked.
  assert.equal(analyserDraft({ port: 5100, sourceAddress: '192.168.1.20', codes: [] }).reach, 'own');
  assert.equal(analyserDraft({ port: 5100, sourceAddress: '', codes: [] }).reach, 'any');
  assert.equal(analyserDraft({ port: 0, sourceAddress: '', codes: [] }).reach, 'own');
});

test('a sender of matched results and a run say where they came from', () => {
  setClinicZone({ zone: 'Asia/Kolkata', time: '2026-12-17T15:30:00+05:30' });
  const now = new Date('2026-12-17T10:00:00Z');
  assert.equal(senderLine({ address: '192.168.1.20', runs: 1, lastAt: '2026-12-16T04:05:00Z' }, now), '192.168.1.20 · 1 run · last 16 Dec, 09:35');
  assert.equal(senderLine({ address: '::1', runs: 12, lastAt: '2026-12-17T09:00:00Z' }, now), '::1 · 12 runs · last 14:30');
  assert.equal(runSource({ from: '192.168.1.20' }), 'from 192.168.1.20');
  assert.equal(runSource({}), '');
});
