// Word lists shared by several pages, and the patient-language wording of a
// prescription line.

export const certificateKinds = {
  medical_leave: 'Medical leave',
  fitness_resume: 'Fitness to resume',
  fitness_activity: 'Fitness for an activity',
  referral_reply: 'Letter to the referring doctor'
};

export const certificateTitles = {
  medical_leave: 'Medical certificate',
  fitness_resume: 'Certificate of fitness',
  fitness_activity: 'Certificate of fitness',
  referral_reply: 'Letter to the referring doctor'
};

export const dashboardPeriods = [
  { value: '7days', label: '7 days' },
  { value: '30days', label: '30 days' },
  { value: '3months', label: '3 months' },
  { value: 'year', label: 'This year' }
];

export const payerCovers = [
  { value: 'consultation', label: 'Consultations' },
  { value: 'lab', label: 'Lab tests' },
  { value: 'procedure', label: 'Procedures & scans' },
  { value: 'package', label: 'Health checks' }
];

/** The covers of a company account as text: "Consultations, Lab tests". */
export function coversText(covers) {
  const set = new Set(covers ?? []);
  return payerCovers
    .filter((c) => set.has(c.value))
    .map((c) => c.label)
    .join(', ');
}

// The departments that take up paid work, as a sentence names them.
const departmentNames = { lab: 'the lab', nurse: 'the nurse', radiology: 'radiology', pharmacy: 'the pharmacy' };

/** The department an ordered rate item goes to: an X-ray or ultrasound to radiology, a test to the lab, else the nurse. */
export function orderDepartment(item) {
  if (item?.modality) return 'radiology';
  return item?.routesTo === 'lab' ? 'lab' : 'nurse';
}

/** The arrow beside an ordered item: "→ Lab", "→ Radiology", "→ Nurse". */
export const departmentArrows = { lab: '→ Lab', radiology: '→ Radiology', nurse: '→ Nurse', pharmacy: '→ Pharmacy' };

/**
 * Departments as the subject of a sentence, each once, in the order
 * given: ["lab", "radiology"] → "The lab and radiology"; "" for none.
 */
export function departmentsText(keys) {
  const names = [...new Set(keys ?? [])].map((k) => departmentNames[k] ?? k);
  if (!names.length) return '';
  const text = names.length === 1 ? names[0] : `${names.slice(0, -1).join(', ')} and ${names.at(-1)}`;
  return text[0].toUpperCase() + text.slice(1);
}

export const timingPhrases = [
  'After food',
  'Before food',
  'Empty stomach',
  'At bedtime',
  'With milk',
  'If needed (SOS)'
];

export const prescriptionLanguages = {
  ta: {
    code: 'ta',
    name: 'Tamil',
    own: 'தமிழ்',
    three: ['காலை', 'மதியம்', 'இரவு'],
    four: ['காலை', 'மதியம்', 'மாலை', 'இரவு'],
    timings: ['உணவுக்குப் பின்', 'உணவுக்கு முன்', 'வெறும் வயிற்றில்', 'தூங்கும் முன்', 'பாலுடன்', 'தேவைப்பட்டால் மட்டும்'],
    days: (n) => (n === 1 ? '1 நாள்' : `${n} நாட்கள்`),
    review: 'மீண்டும் வர வேண்டிய நாள்'
  },
  te: {
    code: 'te',
    name: 'Telugu',
    own: 'తెలుగు',
    three: ['ఉదయం', 'మధ్యాహ్నం', 'రాత్రి'],
    four: ['ఉదయం', 'మధ్యాహ్నం', 'సాయంత్రం', 'రాత్రి'],
    timings: ['భోజనం తర్వాత', 'భోజనానికి ముందు', 'పరగడుపున', 'పడుకునే ముందు', 'పాలతో', 'అవసరమైతే మాత్రమే'],
    days: (n) => (n === 1 ? '1 రోజు' : `${n} రోజులు`),
    review: 'మళ్ళీ రావలసిన తేదీ'
  },
  kn: {
    code: 'kn',
    name: 'Kannada',
    own: 'ಕನ್ನಡ',
    three: ['ಬೆಳಿಗ್ಗೆ', 'ಮಧ್ಯಾಹ್ನ', 'ರಾತ್ರಿ'],
    four: ['ಬೆಳಿಗ್ಗೆ', 'ಮಧ್ಯಾಹ್ನ', 'ಸಂಜೆ', 'ರಾತ್ರಿ'],
    timings: ['ಊಟದ ನಂತರ', 'ಊಟದ ಮೊದಲು', 'ಖಾಲಿ ಹೊಟ್ಟೆಯಲ್ಲಿ', 'ಮಲಗುವ ಮೊದಲು', 'ಹಾಲಿನೊಂದಿಗೆ', 'ಅಗತ್ಯವಿದ್ದರೆ ಮಾತ್ರ'],
    days: (n) => (n === 1 ? '1 ದಿನ' : `${n} ದಿನಗಳು`),
    review: 'ಮತ್ತೆ ಬರಬೇಕಾದ ದಿನಾಂಕ'
  },
  hi: {
    code: 'hi',
    name: 'Hindi',
    own: 'हिन्दी',
    three: ['सुबह', 'दोपहर', 'रात'],
    four: ['सुबह', 'दोपहर', 'शाम', 'रात'],
    timings: ['खाने के बाद', 'खाने से पहले', 'खाली पेट', 'सोने से पहले', 'दूध के साथ', 'ज़रूरत होने पर ही'],
    days: (n) => `${n} दिन`,
    review: 'दोबारा दिखाने की तारीख'
  },
  ml: {
    code: 'ml',
    name: 'Malayalam',
    own: 'മലയാളം',
    three: ['രാവിലെ', 'ഉച്ചയ്ക്ക്', 'രാത്രി'],
    four: ['രാവിലെ', 'ഉച്ചയ്ക്ക്', 'വൈകുന്നേരം', 'രാത്രി'],
    timings: ['ഭക്ഷണത്തിനു ശേഷം', 'ഭക്ഷണത്തിനു മുമ്പ്', 'വെറും വയറ്റിൽ', 'ഉറങ്ങുന്നതിനു മുമ്പ്', 'പാലിനൊപ്പം', 'ആവശ്യമെങ്കിൽ മാത്രം'],
    days: (n) => `${n} ദിവസം`,
    review: 'വീണ്ടും കാണിക്കേണ്ട തീയതി'
  }
};

export const languageChoices = [
  { code: '', label: 'English only' },
  ...['ta', 'te', 'kn', 'hi', 'ml'].map((code) => {
    const l = prescriptionLanguages[code];
    return { code, label: `${l.own} · ${l.name}` };
  })
];

/** Whether code names one of the five prescription languages. */
export function isLanguage(code) {
  return Object.hasOwn(prescriptionLanguages, code ?? '');
}

// One part of a frequency such as "1-0-1": "½" for a half, a plain decimal
// number without leading zeros or a trailing ".0", or null when unreadable.
function readDosePart(raw) {
  const part = raw.trim();
  if (part === '½' || part === '1/2' || part === '0.5') return '½';
  if (!/^\d+(\.\d+)?$/.test(part)) return null;
  return String(Number(part));
}

/**
 * The patient-language text of one prescription line, or null.
 * line: {frequency, instructions, days}.
 */
export function translateDose(code, line) {
  if (!isLanguage(code)) return null;
  const lang = prescriptionLanguages[code];
  const pieces = [];

  const parts = String(line?.frequency ?? '').split(/[-–]/);
  const words = parts.length === 3 ? lang.three : parts.length === 4 ? lang.four : null;
  if (words) {
    const values = parts.map(readDosePart);
    if (values.every((v) => v !== null)) {
      const dose = values
        .map((v, i) => (v === '0' ? null : `${words[i]} ${v}`))
        .filter(Boolean)
        .join(', ');
      if (dose) pieces.push(dose);
    }
  }

  const instructions = String(line?.instructions ?? '').trim().toLowerCase();
  const timing = timingPhrases.findIndex((p) => p.toLowerCase() === instructions);
  if (timing >= 0) pieces.push(lang.timings[timing]);

  const days = Number(line?.days) || 0;
  if (days > 0) pieces.push(lang.days(days));

  return pieces.length ? pieces.join(' · ') : null;
}
