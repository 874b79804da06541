import { test } from 'node:test';
import assert from 'node:assert/strict';
import { coversText, departmentsText, isLanguage, languageChoices, orderDepartment, translateDose } from '../../../web/src/lib/words.js';

test('translateDose builds the patient-language line', () => {
  const cases = [
    ['hi', { frequency: '1-0-1', instructions: 'after food', days: 5 }, 'सुबह 1, रात 1 · खाने के बाद · 5 दिन'],
    ['ta', { frequency: '1-0-1', instructions: '', days: 1 }, 'காலை 1, இரவு 1 · 1 நாள்'],
    ['ta', { frequency: '1-1-1', days: 3 }, 'காலை 1, மதியம் 1, இரவு 1 · 3 நாட்கள்'],
    ['ta', { frequency: '½-0-½' }, 'காலை ½, இரவு ½'],
    ['te', { frequency: '1/2 – 0 – 0.5' }, 'ఉదయం ½, రాత్రి ½'],
    ['kn', { frequency: '1-1-1-1', days: 1 }, 'ಬೆಳಿಗ್ಗೆ 1, ಮಧ್ಯಾಹ್ನ 1, ಸಂಜೆ 1, ರಾತ್ರಿ 1 · 1 ದಿನ'],
    ['ml', { frequency: '01-0-1.50', days: 2 }, 'രാവിലെ 1, രാത്രി 1.5 · 2 ദിവസം'],
    ['hi', { frequency: '2.0-0-0' }, 'सुबह 2'],
    // Two parts, or an unreadable part, give no dose piece; the rest stays.
    ['hi', { frequency: '1-1', days: 3 }, '3 दिन'],
    ['hi', { frequency: '1-x-1', instructions: 'At Bedtime' }, 'सोने से पहले'],
    ['hi', { frequency: '0-0-0' }, null],
    ['hi', { frequency: '1-0-1', instructions: 'After meals' }, 'सुबह 1, रात 1'],
    ['hi', { frequency: '', instructions: '  if needed (sos) ', days: 0 }, 'ज़रूरत होने पर ही'],
    ['en', { frequency: '1-0-1', days: 5 }, null],
    ['', { frequency: '1-0-1', days: 5 }, null]
  ];
  for (const [code, line, want] of cases) assert.equal(translateDose(code, line), want, `${code} ${JSON.stringify(line)}`);
});

test('language choices and covers', () => {
  assert.deepEqual(
    languageChoices.map((c) => c.code),
    ['', 'ta', 'te', 'kn', 'hi', 'ml']
  );
  assert.equal(languageChoices[0].label, 'English only');
  assert.equal(languageChoices[1].label, 'தமிழ் · Tamil');
  assert.equal(isLanguage('ta'), true);
  assert.equal(isLanguage('toString'), false);
  assert.equal(coversText(['package', 'consultation']), 'Consultations, Health checks');
  assert.equal(coversText([]), '');
});

test('an X-ray or ultrasound goes to radiology, and the departments read as a sentence', () => {
  const items = [
    [{ routesTo: 'lab' }, 'lab'],
    [{ routesTo: 'none', modality: 'xray' }, 'radiology'],
    [{ routesTo: 'nurse', modality: 'usg' }, 'radiology'],
    [{ routesTo: 'nurse', modality: '' }, 'nurse'],
    [{ routesTo: 'none' }, 'nurse']
  ];
  for (const [item, want] of items) assert.equal(orderDepartment(item), want, JSON.stringify(item));
  const sentences = [
    [[], ''],
    [['radiology'], 'Radiology'],
    [['lab', 'lab'], 'The lab'],
    [['lab', 'radiology'], 'The lab and radiology'],
    [['lab', 'nurse', 'radiology', 'pharmacy'], 'The lab, the nurse, radiology and the pharmacy']
  ];
  for (const [keys, want] of sentences) assert.equal(departmentsText(keys), want, keys.join());
});
