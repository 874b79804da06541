// Patients and the front desk: registration, fees, tokens, queues.
import { get, postJSON } from './core.js';
import { withQuery } from '../query.js';

export default {
  directory: (q = '', filter = 'all') => get(withQuery('/patients', { q, filter })),
  patientRecord: (id) => get(`/patients/${id}`),
  visit: (id) => get(`/visits/${id}`),
  findByPhone: (phone) => get(withQuery('/patients/by-phone', { phone })),
  register: (body) => postJSON('/patients/register', body),
  charges: (query) =>
    get(
      withQuery('/patients/charges', {
        patientId: query.patientId ?? 0,
        doctorId: query.doctorId,
        specialist: Boolean(query.specialist),
        newConsultation: Boolean(query.newConsultation)
      })
    ),
  issueToken: (visitId) => postJSON(`/visits/${visitId}/token`),
  queuedVisits: () => get('/queue/today'),
  pendingPayments: (till = 'reception') => get(withQuery('/billing/pending', { till })),
  shift: () => get('/shift'),
  setWhatsAppConsent: (patientId, agree) => postJSON(`/patients/${patientId}/whatsapp-consent`, { agree }),
  setDateOfBirth: (patientId, dateOfBirth) => postJSON(`/patients/${patientId}/date-of-birth`, { dateOfBirth }),
  vaccineCard: (patientId) => get(`/patients/${patientId}/vaccinations`),
  recordDose: (patientId, body) => postJSON(`/patients/${patientId}/vaccinations`, body)
};
