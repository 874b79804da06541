// The outbox of patient messages and its settings.
import { get, postJSON } from './core.js';

export default {
  outbox: () => get('/messages'),
  messageOpened: (id) => postJSON(`/messages/${id}/opened`),
  messageSettings: () => get('/messages/settings'),
  saveMessageSettings: (body) => postJSON('/messages/settings', body)
};
