// Bills and invoices, refunds, UPI, the rate card, packages, company
// accounts and tax.
import { get, postJSON } from './core.js';
import { withQuery } from '../query.js';

export default {
  bills: (f) =>
    get(withQuery('/billing/bills', { period: f.period, till: f.till, status: f.status, q: f.q ?? '', page: f.page })),
  invoiceDetail: (id) => get(`/billing/invoices/${id}`),
  tokenSlipPreview: (visitId) => get(`/print/token/${visitId}/preview`),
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
  packages: (retired = false) => get(withQuery('/packages', { retired: retired ? 1 : undefined })),
  savePackage: (body) => postJSON('/packages', body),
  retirePackage: (id) => postJSON(`/packages/${id}/retire`),
  accounts: () => get(withQuery('/accounts', { all: 1 })),
  saveAccount: (body) => postJSON('/accounts', body),
  account: (id) => get(`/accounts/${id}`),
  accountStatement: (id, month, letterhead) => get(withQuery(`/accounts/${id}/${month}`, { letterhead })),
  accountReceipt: (id, month, body) => postJSON(`/accounts/${id}/${month}/receipt`, body),
  accountSent: (id, month) => postJSON(`/accounts/${id}/${month}/sent`),
  tax: (period) => get(withQuery('/tax', { period })),
  setRegistration: (body) => postJSON('/tax/registration', body)
};
