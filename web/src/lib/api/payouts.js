// Doctors' payout rules and the payouts worked out from them.
import { get, postJSON } from './core.js';
import { withQuery } from '../query.js';

export default {
  payoutRule: (staffId) => get(`/staff/${staffId}/payout`),
  savePayoutRule: (staffId, body) => postJSON(`/staff/${staffId}/payout`, body),
  payouts: (month = '') => get(withQuery('/payouts', { month })),
  payPayout: (id, body) => postJSON(`/payouts/${id}/pay`, body),
  payoutBills: (id, day, key) => get(withQuery(`/payouts/${id}/bills`, { day, key })),
  myPayout: (day = '') => get(withQuery('/payouts/mine', { day }))
};
