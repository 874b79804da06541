// Radiology: the worklist, studies, reports, images, templates and the
// ultrasound register.
import { fileForm, get, postForm, postJSON } from './core.js';
import { withQuery } from '../query.js';

export default {
  worklist: () => get('/radiology'),
  study: (id) => get(`/radiology/${id}`),
  takeIn: (id, body) => postJSON(`/radiology/${id}/take-in`, body),
  studyTaken: (id) => postJSON(`/radiology/${id}/taken`),
  saveReport: (id, body) => postJSON(`/radiology/${id}/report`, body),
  attachImage: (id, file) => postForm(`/radiology/${id}/images`, fileForm(file)),
  radiologyTemplates: (modality) => get(withQuery('/radiology/templates', { modality })),
  saveRadiologyTemplate: (body) => postJSON('/radiology/templates', body),
  deleteRadiologyTemplate: (id) => postJSON(`/radiology/templates/${id}/delete`),
  formF: (id) => get(`/radiology/${id}/form-f`),
  saveFormF: (id, body) => postJSON(`/radiology/${id}/form-f`, body),
  formFNote: (id, note) => postJSON(`/radiology/${id}/form-f/note`, { note }),
  formFRegister: (month) => get(withQuery('/radiology/register', { month })),
  radiologyReportDoc: (id, letterhead) => get(withQuery(`/radiology/${id}/report-doc`, { letterhead })),
  pcpndt: () => get('/settings/pcpndt'),
  setPcpndt: (registration) => postJSON('/settings/pcpndt', { registration })
};
