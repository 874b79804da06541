// The laboratory: samples, runs and verification, analysers, sign-off,
// home collection, and the reports sent to patients.
import { fileForm, get, postForm, postJSON } from './core.js';
import { withQuery } from '../query.js';

export default {
  labQueue: () => get('/lab/queue'),
  labOrder: (id) => get(`/lab/orders/${id}`),
  labRuns: () => get('/lab/verify'),
  editRunValue: (runId, valueId, value) => postJSON(`/lab/runs/${runId}/values/${valueId}`, { value }),
  verifyRun: (runId, remarks, told) => postJSON(`/lab/runs/${runId}/verify`, { remarks, told }),
  rerun: (runId) => postJSON(`/lab/runs/${runId}/rerun`),
  matchRun: (runId, sample) => postJSON(`/lab/runs/${runId}/match`, { sample }),
  analysers: () => get('/lab/analysers'),
  saveAnalyser: (body) => postJSON('/analysers', body),
  importResults: (analyserId, file) => postForm(`/lab/analysers/${analyserId}/import`, fileForm(file)),
  toSign: () => get('/lab/sign'),
  signReports: (resultIds) => postJSON('/lab/sign', { resultIds }),
  labSettings: () => get('/settings/lab'),
  setLabSettings: (pathologistSignOff) => postJSON('/settings/lab', { pathologistSignOff }),
  samples: () => get('/lab/samples'),
  findSample: (number) => get(withQuery('/lab/samples/find', { number })),
  collectSamples: (visitId) => postJSON('/lab/samples/collect', { visitId }),
  receiveSample: (id) => postJSON(`/lab/samples/${id}/receive`),
  rejectSample: (id, reason) => postJSON(`/lab/samples/${id}/reject`, { reason }),
  homeCollections: (day) => get(withQuery('/home-collections', { day })),
  bookHome: (body) => postJSON('/home-collections', body),
  collectHome: (id) => postJSON(`/home-collections/${id}/collect`),
  cancelHome: (id) => postJSON(`/home-collections/${id}/cancel`),
  reportView: (kind, id) => get(`/reports/${kind}/${id}`),
  sendReport: (kind, id) => postJSON(`/reports/${kind}/${id}/whatsapp`),
  reportPrinted: (kind, id, download = false) => postJSON(`/reports/${kind}/${id}/printed`, { download })
};
