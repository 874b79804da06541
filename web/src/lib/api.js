// The one way pages call the JSON API under /api: `api` holds the calls of
// every area. Each area's calls live in api/<area>.js, built on the shared
// core in api/core.js; a new area's file is added to the list below.
import appointments from './api/appointments.js';
import auth from './api/auth.js';
import billing from './api/billing.js';
import branding from './api/branding.js';
import clinical from './api/clinical.js';
import lab from './api/lab.js';
import messages from './api/messages.js';
import payouts from './api/payouts.js';
import pharmacy from './api/pharmacy.js';
import radiology from './api/radiology.js';
import reception from './api/reception.js';
import reports from './api/reports.js';
import staff from './api/staff.js';
import system from './api/system.js';

export { ApiError, UNREACHABLE, apiFetch, isUnreachable, postForm, postJSON, uploadForm } from './api/core.js';
export { formatRupees, tillLabel } from './format.js';

export const api = {
  ...auth,
  ...system,
  ...reception,
  ...appointments,
  ...messages,
  ...billing,
  ...clinical,
  ...lab,
  ...radiology,
  ...pharmacy,
  ...reports,
  ...payouts,
  ...staff,
  ...branding
};
