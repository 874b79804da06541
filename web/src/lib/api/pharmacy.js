// The pharmacy: dispensing, stock, suppliers, the catalogue and sales.
import { get, postJSON } from './core.js';
import { withQuery } from '../query.js';

export default {
  pharmacyQueue: () => get('/pharmacy/queue'),
  stock: () => get('/pharmacy/stock'),
  suppliers: () => get('/pharmacy/suppliers'),
  catalogue: () => get('/pharmacy/catalogue'),
  stockMovements: (reason) => get(withQuery('/pharmacy/movements', { reason })),
  saveSupplier: (body) => postJSON('/suppliers', body),
  retireSupplier: (id) => postJSON(`/suppliers/${id}/retire`),
  saveMedicine: (body) => postJSON('/medicines', body),
  retireMedicine: (id) => postJSON(`/medicines/${id}/retire`),
  dispense: (body) => postJSON('/pharmacy/dispense', body),
  toHandOver: () => get('/pharmacy/hand-over'),
  handOver: (invoiceId) => postJSON(`/pharmacy/hand-over/${invoiceId}`),
  pharmacyOrders: () => get('/pharmacy/orders'),
  handOverOrder: (orderId, medicineId, reason = '') => postJSON(`/pharmacy/orders/${orderId}/hand-over`, { medicineId, reason }),
  adjustStock: (body) => postJSON('/pharmacy/stock/adjust', body),
  returnStock: (body) => postJSON('/pharmacy/stock/return', body),
  receiveStock: (body) => postJSON('/pharmacy/purchases', body),
  pharmacySales: (q = '') => get(withQuery('/pharmacy/sales', { q }))
};
