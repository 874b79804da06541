// The owner's reports: the dashboard, doctors, services, revenue, referrals.
import { get } from './core.js';
import { withQuery } from '../query.js';

export default {
  dashboard: (period = '30days') => get(withQuery('/dashboard', { period })),
  doctorsReport: (period) => get(withQuery('/analytics/doctors', { period })),
  servicesReport: (period) => get(withQuery('/analytics/services', { period })),
  myReport: () => get('/analytics/me'),
  revenue: (period) => get(withQuery('/revenue', { period })),
  revenueItems: (period, source) => get(withQuery('/revenue/items', { period, source })),
  revenuePayments: (period, item) => get(withQuery('/revenue/payments', { period, item })),
  referralsReport: (period) => get(withQuery('/reports/referrals', { period }))
};
