// The one way pages call the JSON API under /api. Every failure becomes an
// ApiError whose message is shown to the user as it is.
export { formatRupees, tillLabel } from './format.js';

export const UNREACHABLE = 'Cannot reach the reception computer. Check the clinic Wi-Fi.';

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

// The "error" sentence of a refused answer, or fallback.
async function errorText(res, fallback) {
  try {
    const body = await res.json();
    if (body && typeof body.error === 'string' && body.error !== '') return body.error;
  } catch {
    // not JSON: keep the fallback
  }
  return fallback;
}

/** Calls /api{path}; gives the parsed JSON body, or undefined for 204. */
export async function apiFetch(path, options = {}) {
  const headers = { Accept: 'application/json' };
  if (options.body != null && !(options.body instanceof FormData)) {
    headers['Content-Type'] = 'application/json';
  }
  const init = {
    credentials: 'same-origin',
    ...options,
    headers: { ...headers, ...(options.headers ?? {}) }
  };
  let res;
  try {
    res = await fetch('/api' + path, init);
  } catch {
    throw new ApiError(UNREACHABLE, 0);
  }
  if (!res.ok) {
    throw new ApiError(await errorText(res, `Something went wrong (${res.status}).`), res.status);
  }
  if (res.status === 204) return undefined;
  return res.json();
}

/** POST with a JSON body (none when body is undefined). */
export function postJSON(path, body) {
  const options = { method: 'POST' };
  if (body !== undefined) options.body = JSON.stringify(body);
  return apiFetch(path, options);
}

/** POST with multipart form data; the browser sets the boundary. */
export function postForm(path, form) {
  return apiFetch(path, { method: 'POST', body: form });
}

/**
 * A multipart POST by a request of its own (no Accept or Content-Type),
 * refusals turned into ApiError with fallback when the answer names none.
 * A request that gets no answer throws the browser's own error.
 */
export async function uploadForm(url, form, fallback) {
  const res = await fetch(url, { method: 'POST', body: form, credentials: 'same-origin' });
  if (!res.ok) throw new ApiError(await errorText(res, fallback), res.status);
  return res.json();
}

const get = (path) => apiFetch(path);
const enc = encodeURIComponent;
// path with "?name=value" when value is given (not undefined, null or '').
const withParam = (path, name, value) =>
  value !== undefined && value !== null && value !== '' ? `${path}?${name}=${value}` : path;
const withLetterhead = (path, letterhead) => withParam(path, 'letterhead', letterhead);

export const api = {
  // Session, sign-in and first run
  me: () => get('/auth/me'),
  signInOptions: () => get('/auth/staff'),
  signIn: (staffId, pin) => postJSON('/auth/signin', { staffId, pin }),
  signInWithEmail: (email, password) => postJSON('/auth/signin', { email, password }),
  signOut: () => postJSON('/auth/signout'),
  changePin: (currentPin, newPin) => postJSON('/auth/change-pin', { currentPin, newPin }),
  forgotPassword: (email) => postJSON('/auth/forgot-password', { email }),
  resetPassword: (token, password) => postJSON('/auth/reset-password', { token, password }),
  registerClinic: ({ clinicName, ownerName, email, password, logo }) => {
    const form = new FormData();
    form.set('clinicName', clinicName);
    form.set('ownerName', ownerName);
    form.set('email', email);
    form.set('password', password);
    if (logo) form.set('logo', logo);
    return uploadForm('/api/register', form, 'The clinic could not be created.');
  },
  health: () => get('/health'),
  setupState: () => get('/setup'),
  install: (body) => postJSON('/setup/install', body),

  // System and audit
  system: () => get('/system'),
  runBackup: () => postJSON('/system/backup'),
  setBackupDir: (dir) => postJSON('/system/backup-dir', { dir }),
  updates: () => get('/system/updates'),
  applyUpdate: (path) => postJSON('/system/updates/apply', { path }),
  rollbackUpdate: () => postJSON('/system/updates/rollback'),
  signInAttempts: () => get('/system/sign-ins'),
  recordAccess: (patient) => get(withParam('/system/record-access', 'patient', patient)),
  gateExemptions: () => get('/system/exemptions'),
  checkinSettings: () => get('/settings/checkin'),
  setCheckin: (enabled) => postJSON('/settings/checkin', { enabled }),

  // Patients and front desk
  directory: (q = '', filter = 'all') => get(`/patients?q=${enc(q)}&filter=${filter}`),
  patientRecord: (id) => get(`/patients/${id}`),
  visit: (id) => get(`/visits/${id}`),
  findByPhone: (phone) => get(`/patients/by-phone?phone=${enc(phone)}`),
  register: (body) => postJSON('/patients/register', body),
  charges: (query) =>
    get(
      `/patients/charges?patientId=${query.patientId ?? 0}&doctorId=${query.doctorId}` +
        `&specialist=${query.specialist ? 'true' : 'false'}&newConsultation=${query.newConsultation ? 'true' : 'false'}`
    ),
  issueToken: (visitId) => postJSON(`/visits/${visitId}/token`),
  todayQueue: () => get('/queue/today'),
  pendingPayments: (till = 'reception') => get(`/billing/pending?till=${till}`),
  shift: () => get('/shift'),
  setWhatsAppConsent: (patientId, agree) => postJSON(`/patients/${patientId}/whatsapp-consent`, { agree }),
  setDateOfBirth: (patientId, dateOfBirth) => postJSON(`/patients/${patientId}/date-of-birth`, { dateOfBirth }),
  vaccineCard: (patientId) => get(`/patients/${patientId}/vaccinations`),
  recordDose: (patientId, body) => postJSON(`/patients/${patientId}/vaccinations`, body),

  // Appointments and messages
  dayBook: (day) => get(`/appointments?day=${day}`),
  bookAppointment: (body) => postJSON('/appointments', body),
  arriveAppointment: (id) => postJSON(`/appointments/${id}/arrive`),
  cancelAppointment: (id) => postJSON(`/appointments/${id}/cancel`),
  missAppointment: (id) => postJSON(`/appointments/${id}/no-show`),
  clinicHours: () => get('/appointments/hours'),
  setClinicHours: (hours) => postJSON('/appointments/hours', { hours }),
  timetable: (staffId) => get(`/staff/${staffId}/timetable`),
  saveTimetable: (staffId, body) => postJSON(`/staff/${staffId}/timetable`, body),
  stranded: (doctorId) => get(`/appointments/doctors/${doctorId}/stranded`),
  leave: (doctorId) => get(`/appointments/doctors/${doctorId}/leave`),
  markLeave: (doctorId, body) => postJSON(`/appointments/doctors/${doctorId}/leave`, body),
  removeLeave: (leaveId) => postJSON(`/appointments/leave/${leaveId}/remove`),
  runningLate: (doctorId, minutes) => postJSON(`/appointments/doctors/${doctorId}/late`, { minutes }),
  tellStranded: (appointmentId) => postJSON(`/appointments/${appointmentId}/tell`),
  moveVisit: (visitId, doctorId) => postJSON(`/appointments/visits/${visitId}/move`, { doctorId }),
  followUps: () => get('/appointments/follow-ups'),
  appointmentCounts: () => get('/appointments/counts'),
  remindFollowUp: (id) => postJSON(`/appointments/follow-ups/${id}/remind`),
  outbox: () => get('/messages'),
  messageOpened: (id) => postJSON(`/messages/${id}/opened`),
  messageSettings: () => get('/messages/settings'),
  saveMessageSettings: (body) => postJSON('/messages/settings', body),

  // Billing, rate card and company accounts
  bills: (f) =>
    get(`/billing/bills?period=${f.period}&till=${f.till}&status=${f.status}&q=${enc(f.q ?? '')}&page=${f.page}`),
  invoiceDetail: (id) => get(`/billing/invoices/${id}`),
  createInvoice: (body) => postJSON('/billing/invoices', body),
  addInvoiceLines: (invoiceId, lines) => postJSON(`/billing/invoices/${invoiceId}/lines`, { lines }),
  removeInvoiceLine: (invoiceId, lineId) => postJSON(`/billing/invoices/${invoiceId}/lines/${lineId}/delete`),
  markPaid: (invoiceId, body) => postJSON(`/billing/invoices/${invoiceId}/pay`, body),
  payers: () => get('/payers'),
  refundPlan: (invoiceId) => get(`/billing/invoices/${invoiceId}/refund`),
  refund: (invoiceId, body) => postJSON(`/billing/invoices/${invoiceId}/refund`, body),
  invoiceUPI: (invoiceId) => get(`/billing/invoices/${invoiceId}/upi`),
  upiSettings: () => get('/settings/upi'),
  setUPISettings: (body) => postJSON('/settings/upi', body),
  rateCard: () => get('/rate-card'),
  saveRateItem: (body) => postJSON('/rate-card', body),
  retireRateItem: (id) => postJSON(`/rate-card/${id}/retire`),
  rateItemHistory: (id) => get(`/rate-card/${id}/history`),
  packages: (retired = false) => get(retired ? '/packages?retired=1' : '/packages'),
  savePackage: (body) => postJSON('/packages', body),
  retirePackage: (id) => postJSON(`/packages/${id}/retire`),
  accounts: () => get('/accounts?all=1'),
  saveAccount: (body) => postJSON('/accounts', body),
  account: (id) => get(`/accounts/${id}`),
  accountStatement: (id, month, letterhead) => get(withLetterhead(`/accounts/${id}/${month}`, letterhead)),
  accountReceipt: (id, month, body) => postJSON(`/accounts/${id}/${month}/receipt`, body),
  accountSent: (id, month) => postJSON(`/accounts/${id}/${month}/sent`),
  tax: (period) => get(`/tax?period=${period}`),
  setRegistration: (body) => postJSON('/tax/registration', body),

  // Consultation, prescriptions, certificates, nursing and casualty
  doctorDesk: () => get('/doctor/desk'),
  doctorToday: () => get('/doctor/today'),
  doctorResults: () => get('/doctor/results'),
  saveConsultation: (visitId, body) => postJSON(`/visits/${visitId}/consultation`, body),
  closeVisit: (visitId) => postJSON(`/visits/${visitId}/close`, {}),
  prescriptionDoc: (visitId, letterhead) => get(withLetterhead(`/visits/${visitId}/prescription`, letterhead)),
  rxTemplates: () => get('/rx-templates'),
  saveRxTemplate: (body) => postJSON('/rx-templates', body),
  deleteRxTemplate: (id) => postJSON(`/rx-templates/${id}/delete`),
  copyRxTemplate: (id) => postJSON(`/rx-templates/${id}/copy`),
  rxTemplateUsed: (id) => postJSON(`/rx-templates/${id}/used`),
  starRxTemplate: (id, starred) => postJSON(`/rx-templates/${id}/${starred ? 'star' : 'unstar'}`),
  visitCertificates: (visitId) => get(`/visits/${visitId}/certificates`),
  previewCertificate: (visitId, body) => postJSON(`/visits/${visitId}/certificates/preview`, body),
  issueCertificate: (visitId, body) => postJSON(`/visits/${visitId}/certificates`, body),
  cancelCertificate: (id, reason) => postJSON(`/certificates/${id}/cancel`, { reason }),
  certificateDoc: (id, letterhead) => get(withLetterhead(`/certificates/${id}/print`, letterhead)),
  certificateWording: () => get('/certificates/wording'),
  setCertificateWording: (kind, wording) => postJSON('/certificates/wording', { kind, wording }),
  vitalsPending: () => get('/nurse/vitals-pending'),
  vitalsDefaults: () => get('/vitals/defaults'),
  setVitalsDefaults: (body) => postJSON('/vitals/defaults', body),
  recordVitals: (visitId, body) => postJSON(`/visits/${visitId}/vitals`, body),
  nurseQueue: () => get('/nurse/queue'),
  startOrder: (orderId) => postJSON(`/orders/${orderId}/start`),
  completeOrder: (orderId, body) => postJSON(`/orders/${orderId}/complete`, body),
  completed: (area) => get(`/${area}/completed`),
  casualtyCases: () => get('/casualty'),
  casualtyCase: (visitId) => get(`/casualty/${visitId}`),
  openCase: (visitId, body) => postJSON(`/casualty/${visitId}/open`, body),
  updateCase: (visitId, body) => postJSON(`/casualty/${visitId}`, body),
  addCaseCharges: (visitId, body) => postJSON(`/casualty/${visitId}/charges`, body),
  removeCaseCharge: (visitId, lineId) => postJSON(`/casualty/${visitId}/charges/${lineId}/remove`),
  closeCase: (visitId, outcome) => postJSON(`/casualty/${visitId}/close`, { outcome }),
  referrers: (kind, q) => get(`/referrers?kind=${kind}&q=${enc(q ?? '')}`),

  // Laboratory, samples, home collection and reports
  labQueue: () => get('/lab/queue'),
  labOrder: (id) => get(`/lab/orders/${id}`),
  labRuns: () => get('/lab/verify'),
  editRunValue: (runId, valueId, value) => postJSON(`/lab/runs/${runId}/values/${valueId}`, { value }),
  verifyRun: (runId, remarks, told) => postJSON(`/lab/runs/${runId}/verify`, { remarks, told }),
  rerun: (runId) => postJSON(`/lab/runs/${runId}/rerun`),
  matchRun: (runId, sample) => postJSON(`/lab/runs/${runId}/match`, { sample }),
  analysers: () => get('/lab/analysers'),
  saveAnalyser: (body) => postJSON('/analysers', body),
  importResults: (analyserId, file) => {
    const form = new FormData();
    form.set('file', file);
    return postForm(`/lab/analysers/${analyserId}/import`, form);
  },
  toSign: () => get('/lab/sign'),
  signReports: (resultIds) => postJSON('/lab/sign', { resultIds }),
  labSettings: () => get('/settings/lab'),
  setLabSettings: (pathologistSignOff) => postJSON('/settings/lab', { pathologistSignOff }),
  samples: () => get('/lab/samples'),
  findSample: (number) => get(`/lab/samples/find?number=${enc(number)}`),
  collectSamples: (visitId) => postJSON('/lab/samples/collect', { visitId }),
  receiveSample: (id) => postJSON(`/lab/samples/${id}/receive`),
  rejectSample: (id, reason) => postJSON(`/lab/samples/${id}/reject`, { reason }),
  homeCollections: (day) => get(`/home-collections?day=${day}`),
  bookHome: (body) => postJSON('/home-collections', body),
  collectHome: (id) => postJSON(`/home-collections/${id}/collect`),
  cancelHome: (id) => postJSON(`/home-collections/${id}/cancel`),
  reportView: (kind, id) => get(`/reports/${kind}/${id}`),
  sendReport: (kind, id) => postJSON(`/reports/${kind}/${id}/whatsapp`),
  reportPrinted: (kind, id, download = false) => postJSON(`/reports/${kind}/${id}/printed`, { download }),

  // Radiology
  worklist: () => get('/radiology'),
  study: (id) => get(`/radiology/${id}`),
  takeIn: (id, body) => postJSON(`/radiology/${id}/take-in`, body),
  studyTaken: (id) => postJSON(`/radiology/${id}/taken`),
  saveReport: (id, body) => postJSON(`/radiology/${id}/report`, body),
  attachImage: (id, file) => {
    const form = new FormData();
    form.set('file', file);
    return postForm(`/radiology/${id}/images`, form);
  },
  radiologyTemplates: (modality) => get(`/radiology/templates?modality=${modality}`),
  saveRadiologyTemplate: (body) => postJSON('/radiology/templates', body),
  deleteRadiologyTemplate: (id) => postJSON(`/radiology/templates/${id}/delete`),
  formF: (id) => get(`/radiology/${id}/form-f`),
  saveFormF: (id, body) => postJSON(`/radiology/${id}/form-f`, body),
  formFNote: (id, note) => postJSON(`/radiology/${id}/form-f/note`, { note }),
  formFRegister: (month) => get(`/radiology/register?month=${month}`),
  radiologyReportDoc: (id, letterhead) => get(withLetterhead(`/radiology/${id}/report-doc`, letterhead)),
  pcpndt: () => get('/settings/pcpndt'),
  setPcpndt: (registration) => postJSON('/settings/pcpndt', { registration }),

  // Pharmacy
  pharmacyQueue: () => get('/pharmacy/queue'),
  stock: () => get('/pharmacy/stock'),
  suppliers: () => get('/pharmacy/suppliers'),
  catalogue: () => get('/pharmacy/catalogue'),
  stockMovements: (reason) => get(withParam('/pharmacy/movements', 'reason', reason)),
  saveSupplier: (body) => postJSON('/suppliers', body),
  retireSupplier: (id) => postJSON(`/suppliers/${id}/retire`),
  saveMedicine: (body) => postJSON('/medicines', body),
  retireMedicine: (id) => postJSON(`/medicines/${id}/retire`),
  dispense: (body) => postJSON('/pharmacy/dispense', body),
  adjustStock: (body) => postJSON('/pharmacy/stock/adjust', body),
  returnStock: (body) => postJSON('/pharmacy/stock/return', body),
  receiveStock: (body) => postJSON('/pharmacy/purchases', body),
  pharmacySales: (q = '') => get(`/pharmacy/sales?q=${enc(q)}`),

  // Owner's reports and payouts
  dashboard: (period = '30days') => get(`/dashboard?period=${period}`),
  doctorsReport: (period) => get(`/analytics/doctors?period=${period}`),
  servicesReport: (period) => get(`/analytics/services?period=${period}`),
  myReport: () => get('/analytics/me'),
  revenue: (period) => get(`/revenue?period=${period}`),
  revenueItems: (period, source) => get(`/revenue/items?period=${period}&source=${source}`),
  revenuePayments: (period, item) => get(`/revenue/payments?period=${period}&item=${enc(item)}`),
  referralsReport: (period) => get(`/reports/referrals?period=${period}`),
  payoutRule: (staffId) => get(`/staff/${staffId}/payout`),
  savePayoutRule: (staffId, body) => postJSON(`/staff/${staffId}/payout`, body),
  payouts: (month = '') => get(`/payouts?month=${month}`),
  payPayout: (id, body) => postJSON(`/payouts/${id}/pay`, body),
  payoutBills: (id, day, key) => get(`/payouts/${id}/bills?day=${day}&key=${enc(key)}`),
  myPayout: (day = '') => get(`/payouts/mine?day=${day}`),

  // Staff
  staffList: () => get('/staff'),
  saveStaff: (body) => postJSON('/staff', body),
  sendPasswordLink: (staffId) => postJSON(`/staff/${staffId}/send-password-link`),
  resetPin: (staffId, pin) => postJSON(`/staff/${staffId}/reset-pin`, { pin }),

  // Branding
  branding: () => get('/branding'),
  saveIdentity: (body) => postJSON('/branding/identity', body),
  saveLetterhead: (body) => postJSON('/branding/letterheads', body),
  deleteAsset: (id) => postJSON(`/branding/asset/${id}/delete`),
  uploadAsset: (kind, file, staffId) => {
    const form = new FormData();
    form.set('kind', kind);
    form.set('file', file);
    if (staffId !== undefined && staffId !== null) form.set('staffId', String(staffId));
    return postForm('/branding/assets', form);
  }
};
