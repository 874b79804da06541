// The doctor's pages' plain rules: the barcode of a patient code, merging a
// template into a consultation, the saved consultation and vitals, the
// report drawer's choices, and a typed lab result.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { code128Bars, code128Values, patternOf } from '../../../web/src/lib/kit/code128.js';
import { mergeTemplate, searchTemplates, templateSummary } from '../../../web/src/lib/doctor/templates.js';
import { consultationBody, deskCounts, doctorName, figuresLine, outOfRange, repeatLine, resultBadge } from '../../../web/src/lib/doctor/consultation.js';
import { measured, prefilledVitals } from '../../../web/src/lib/doctor/vitals.js';
import { needsIntimation } from '../../../web/src/lib/doctor/casualty.js';
import { firstTab, rangeText, stepZoom, trendText, windowFile } from '../../../web/src/lib/reportView.js';
import { typedResult } from '../../../web/src/lib/lab/typedResult.js';
import { localStamp, localWhen, setClinicZone } from '../../../web/src/lib/format.js';

test('Code 128 set B: values, check symbol and bars', () => {
  assert.deepEqual(code128Values('P-00042'), [104, 48, 13, 16, 16, 16, 20, 18, 101, 106]);
  for (const bad of ['', 'P-0004€', 'A\tB', null]) assert.equal(code128Values(bad), null, JSON.stringify(bad));
  // Every symbol is 11 modules (stop 13) with an even count of bar modules,
  // and no two symbols share a pattern.
  const seen = new Set();
  for (let v = 0; v <= 106; v++) {
    const p = patternOf(v);
    const bars = p.filter((_, i) => i % 2 === 0).reduce((a, b) => a + b, 0);
    assert.equal(p.reduce((a, b) => a + b, 0), v === 106 ? 13 : 11, `symbol ${v}`);
    assert.equal(bars % 2, 0, `symbol ${v}`);
    seen.add(p.join(''));
  }
  assert.equal(seen.size, 107);
  // Start, seven characters, check: 9 × 11 modules; stop 13; 10 of quiet zone each side.
  const d = code128Bars('P-00042');
  assert.equal(d.modules, 9 * 11 + 13 + 20);
  assert.deepEqual(d.bars[0], { x: 10, w: 2 });
  const last = d.bars.at(-1);
  assert.equal(last.x + last.w, d.modules - 10);
});

const item = (id, name) => ({ id, name, ratePaise: 10000, routesTo: 'lab' });

test('merging a template keeps what the doctor wrote and says what it added', () => {
  const cbc = item(1, 'CBC');
  const crp = item(2, 'CRP');
  const template = {
    name: 'Fever',
    diagnosis: 'Viral fever',
    advice: 'Plenty of fluids',
    prescription: [
      { drug: 'Paracetamol 650', dose: '1 tab', frequency: '1-0-1', days: 3, instructions: 'After food' },
      { drug: ' cetirizine ', dose: '', frequency: '0-0-1', days: 3, instructions: '' },
      { drug: '  ', dose: 'x' }
    ],
    orders: [{ rateItemId: 1, qty: 0 }, { rateItemId: 2, qty: 1 }, { rateItemId: 9, qty: 1 }, { rateItemId: 8, qty: 1 }],
    advised: [{ rateItemId: 0, text: 'MRI brain' }, { rateItemId: 5, text: 'CT' }]
  };
  const form = {
    diagnosis: 'Dengue?',
    advice: 'Rest. Plenty of fluids',
    prescription: [{ drug: 'Cetirizine', dose: '10 mg', frequency: '0-0-1', days: 5, instructions: '' }, { drug: '', dose: '' }],
    orders: [{ item: crp, qty: 2 }],
    advised: [{ rateItemId: 0, text: ' mri BRAIN ' }]
  };
  const { form: out, message } = mergeTemplate(form, template, [cbc, crp]);
  assert.equal(out.diagnosis, 'Dengue?');
  assert.equal(out.advice, 'Rest. Plenty of fluids');
  assert.deepEqual(out.prescription.map((l) => l.drug), ['Cetirizine', 'Paracetamol 650']);
  assert.deepEqual(out.orders.map((o) => [o.item.id, o.qty]), [[2, 2], [1, 1]]);
  assert.deepEqual(out.advised.map((a) => a.text), [' mri BRAIN ', 'CT']);
  assert.equal(message, 'Fever added 1 drug, 1 test. 2 tests are no longer on the rate card and were left out. Change anything before saving.');
  assert.equal(form.prescription.length, 2, 'the form given is left as it was');

  // Applied again: nothing new, and one retired test is worded in the singular.
  const again = mergeTemplate(out, { ...template, orders: [{ rateItemId: 9, qty: 1 }] }, [cbc, crp]);
  assert.equal(again.message, 'Fever had nothing that is not already here. 1 test is no longer on the rate card and was left out. Change anything before saving.');

  // An empty form takes the diagnosis and advice.
  const blank = { diagnosis: ' ', advice: '', prescription: [], orders: [], advised: [] };
  const first = mergeTemplate(blank, { ...template, orders: [] }, []);
  assert.equal(first.form.diagnosis, 'Viral fever');
  assert.equal(first.form.advice, 'Plenty of fluids');
  assert.equal(first.message, 'Fever added 2 drugs, the advice. Change anything before saving.');
});

test('template summary and search', () => {
  const t = [
    { name: 'Fever', diagnosis: 'Viral fever', prescription: [{}, {}], orders: [{}], advice: 'x' },
    { name: 'Cough', diagnosis: 'URTI', prescription: [{}], orders: [], advice: ' ' }
  ];
  assert.equal(templateSummary(t[0]), '2 drugs · 1 test · advice');
  assert.equal(templateSummary(t[1]), '1 drug');
  assert.deepEqual(searchTemplates(t, '  urti ').map((x) => x.name), ['Cough']);
  // Name and diagnosis are searched as one text joined by a blank.
  assert.deepEqual(searchTemplates(t, 'FEVER VIRAL').map((x) => x.name), ['Fever']);
  assert.deepEqual(searchTemplates(t, 'fever urti').map((x) => x.name), []);
  assert.equal(searchTemplates(t, '').length, 2);
});

test('the consultation as saved, repeat lines and the desk greeting', () => {
  const body = consultationBody(
    { complaint: ' cough ', referTo: '3' },
    [{ drug: '  ', days: 2 }, { drug: 'Azithro 500', days: '5', frequency: '1-0-0' }],
    [{ item: { id: 7 }, qty: '' }],
    [{ rateItemId: 0, text: 'MRI' }]
  );
  assert.equal(body.complaint, ' cough ', 'sent untrimmed');
  assert.equal(body.referTo, 3);
  assert.deepEqual(body.prescription.map((l) => [l.drug, l.days]), [['Azithro 500', 5]]);
  assert.deepEqual(body.orders, [{ rateItemId: 7, qty: 1 }]);

  assert.deepEqual(repeatLine({ drug: 'Pan 40', lastDose: '1 tab · 1-0-0 · 10', instructions: 'Before food' }), {
    drug: 'Pan 40', dose: '1 tab', frequency: '1-0-0', days: 10, instructions: 'Before food'
  });
  assert.equal(repeatLine({ drug: 'X', lastDose: '' }).days, 0);
  assert.equal(repeatLine({ drug: 'X', lastDose: 'a · b · soon' }).days, 0);

  for (const [name, want] of [['Dr Kiran Shah', 'Dr. Kiran Shah'], ['Dr.   Kiran', 'Dr. Kiran'], ['Dr.Kiran', 'Dr. Kiran'], ['Asha Rao', 'Asha Rao']]) {
    assert.equal(doctorName(name), want);
  }
  const figures = { sessionsHeld: 8, sessionsPlanned: 9, patients: 40, new: 12, capacity: 0, waitMinutes: 14, noShow: 0 };
  assert.equal(figuresLine(figures), 'Your last 30 days: 8 of 9 sessions · 40 patients, 12 new · 0% of capacity · median wait 14 min.');
  assert.equal(figuresLine({ ...figures, capacity: -1, noShow: 5 }), 'Your last 30 days: 8 of 9 sessions · 40 patients, 12 new · median wait 14 min · 5% did not come.');
  assert.equal(figuresLine({ ...figures, sessionsPlanned: 0 }), '');
});

test('the desk counts both its lists: those ready and those with the nurse, earlier days\' apart', () => {
  setClinicZone({ zone: 'Asia/Kolkata', time: '2026-12-17T00:05:00+05:30' });
  const now = new Date('2026-12-16T18:40:00Z'); // 00:10 on 17 Dec in the clinic
  const yesterday = { status: 'waiting', tokenDate: '2026-12-16' };
  const cases = [
    [{}, '0 patients today · 0 waiting', 0, ''],
    // The reproducer: last night's patient is with the nurse, nobody is ready.
    [{ queue: [], awaitingVitals: [yesterday] }, '0 patients today · 1 from yesterday · 1 waiting', 1, '1 from yesterday'],
    [
      {
        queue: [{ status: 'in_service', tokenDate: '2026-12-09' }, { status: 'waiting' }],
        awaitingVitals: [{ status: 'registered' }, yesterday]
      },
      '2 patients today · 2 from earlier days · 3 waiting',
      3,
      '1 from yesterday'
    ]
  ];
  for (const [desk, subtitle, waiting, earlier] of cases) {
    assert.deepEqual(deskCounts(desk, now), { subtitle, waiting, waitingEarlier: earlier }, JSON.stringify(desk));
  }
});

test('a result shows its flag: low or high out of range, normal as Normal, none without a flag', () => {
  const cases = [
    [{ flag: 'high' }, 'high', true],
    [{ flag: 'low' }, 'low', true],
    [{ flag: 'normal' }, 'Normal', false],
    [{}, null, false], // a written report, or values without a range
    [{ flag: '' }, null, false]
  ];
  for (const [r, label, out] of cases) {
    assert.equal(resultBadge(r)?.label ?? null, label, JSON.stringify(r));
    assert.equal(outOfRange(r), out, JSON.stringify(r));
  }
});

test('vitals send only what was measured; medico-legal cases need all three parts', () => {
  const form = { ...prefilledVitals({ systolic: 118, diastolic: 76, pulse: 72, tempF: 98.4, spo2: 99 }), pulse: 0, weightKg: '' };
  assert.deepEqual(measured(form), { bpSystolic: 118, bpDiastolic: 76, tempF: 98.4, spo2: 99 });
  const mlc = { isMlc: true, policeStation: 'Koramangala', mlcNumber: '41/26' };
  assert.equal(needsIntimation(mlc), true);
  assert.equal(needsIntimation({ ...mlc, mlcIntimatedAt: '2026-03-14T10:00:00Z' }), false);
  assert.equal(needsIntimation({ ...mlc, mlcNumber: ' ', mlcIntimatedAt: 'x' }), true);
  assert.equal(needsIntimation({ isMlc: false }), false);
});

test('report drawer: first tab, ranges, trends, own window and zoom', () => {
  const files = [{ number: 1, type: 'pdf' }, { number: 2, type: 'image' }];
  const cases = [
    [{ kind: 'lab', values: [{}], files }, 2, 'file-2'],
    [{ kind: 'lab', values: [], remarks: '', files }, undefined, 'file-1'],
    [{ kind: 'lab', values: [], files: [] }, undefined, 'report'],
    [{ kind: 'lab', values: [], remarks: 'see scan', files }, undefined, 'report'],
    [{ kind: 'radiology', status: 'taken', files }, undefined, 'file-1'],
    [{ kind: 'radiology', status: 'reported', files }, undefined, 'report']
  ];
  for (const [r, file, want] of cases) assert.equal(firstTab(r, file), want, JSON.stringify(r));

  assert.equal(rangeText({ refLow: 4, refHigh: 11 }), '4 – 11');
  assert.equal(rangeText({ refLow: 0, refHigh: null }), 'above 0');
  assert.equal(rangeText({ refHigh: 200 }), 'below 200');
  assert.equal(rangeText({}), '');
  assert.equal(trendText({ value: 12, previous: 15, trend: 'better' }), '↓ better');
  assert.equal(trendText({ value: 12, previous: 8, trend: 'worse' }), '↑ worse');
  assert.equal(trendText({ value: 12, trend: 'worse' }), '');

  assert.equal(windowFile({ files }, null), 2);
  assert.equal(windowFile({ files: [files[0]] }, null), 1);
  assert.equal(windowFile({ files }, files[0]), 1);

  const z = stepZoom({ zoom: 1.2, x: 30, y: -4 }, false);
  assert.deepEqual([z.zoom, z.x, z.y], [1, 0, 0]);
  assert.equal(stepZoom({ zoom: 7, x: 0, y: 0 }, true).zoom, 8);
});

test('a typed lab result keeps text that is not a number', () => {
  const cases = [
    ['12.5', { value: 12.5, text: '' }],
    [' -3 ', { value: -3, text: '' }],
    ['.5', { value: 0.5, text: '' }],
    ['Positive', { value: null, text: 'Positive' }],
    ['>1000', { value: null, text: '>1000' }],
    ['1,200', { value: null, text: '1,200' }],
    ['12 mg', { value: null, text: '12 mg' }],
    ['Infinity', { value: null, text: 'Infinity' }],
    ['0x1A', { value: null, text: '0x1A' }]
  ];
  for (const [typed, want] of cases) assert.deepEqual(typedResult(typed), want, typed);
});

test('stored times read on the clinic clock (Asia/Kolkata)', { skip: process.env.TZ !== 'Asia/Kolkata' && 'needs TZ=Asia/Kolkata' }, () => {
  const cases = [
    ['2026-03-14T20:05:00Z', '2026-03-15 01:35'],
    ['2026-03-14T09:05:00.250Z', '2026-03-14 14:35'],
    ['2026-03-14T14:35:00+05:30', '2026-03-14 14:35'],
    ['2026-03-14T09:05:00-04:00', '2026-03-14 18:35'],
    // Without a zone the text is shown as it comes.
    ['2026-03-14T09:05:00', '2026-03-14 09:05'],
    ['2026-03-14 09:05', '2026-03-14 09:05'],
    ['', ''],
    [undefined, '']
  ];
  for (const [stored, want] of cases) assert.equal(localStamp(stored), want, String(stored));
  assert.equal(localWhen('2026-03-14T03:40:00Z', new Date('2026-03-14T12:00:00Z')), '09:10');
  assert.equal(localWhen('2026-03-14T03:40:00Z', new Date('2026-03-15T12:00:00Z')), '14 Mar, 09:10');
});

test('a certificate form is previewed only once it can be worded', async () => {
  const { asSentence, certificateFormProblem } = await import('../../../web/src/lib/doctor/certificate.js');
  const cases = [
    [{ kind: 'medical_leave', restFrom: '2026-03-05', restUntil: '2026-03-05' }, ''],
    [{ kind: 'medical_leave', restFrom: '2026-03-07', restUntil: '2026-03-05' }, /^Medical leave needs/],
    [{ kind: 'medical_leave', restFrom: '', restUntil: '2026-03-05' }, /^Medical leave needs/],
    [{ kind: 'fitness_resume', restFrom: '' }, /^Fitness to resume needs/],
    [{ kind: 'fitness_resume', restFrom: '2026-03-05' }, ''],
    [{ kind: 'fitness_activity', activity: '  ' }, /^Fitness for an activity needs the activity\.$/],
    [{ kind: 'fitness_activity', activity: 'swimming' }, ''],
    [{ kind: 'referral_reply' }, '']
  ];
  for (const [form, want] of cases) {
    if (want === '') assert.equal(certificateFormProblem(form), '', JSON.stringify(form));
    else assert.match(certificateFormProblem(form), want, JSON.stringify(form));
  }
  assert.equal(asSentence("this certificate needs: the patient's age — add it on their record"), "This certificate needs: the patient's age — add it on their record.");
  assert.equal(asSentence(''), '');
});
