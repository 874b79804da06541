// The staff list, and the owner's resets of a person's PIN or password.
import { get, postJSON } from './core.js';

export default {
  staffList: () => get('/staff'),
  saveStaff: (body) => postJSON('/staff', body),
  sendPasswordLink: (staffId) => postJSON(`/staff/${staffId}/send-password-link`),
  resetPin: (staffId, pin) => postJSON(`/staff/${staffId}/reset-pin`, { pin })
};
