// Words of a company account's monthly statements.
import { formatRupees } from '../format.js';

/** A day ("2026-12-05" or an RFC 3339 time) as "5 Dec 2026" on the local calendar. */
export function shortDay(text) {
  const s = String(text ?? '');
  const date = /^\d{4}-\d{2}-\d{2}$/.test(s) ? new Date(`${s}T00:00:00`) : new Date(s);
  return date.toLocaleDateString('en-IN', { day: 'numeric', month: 'short', year: 'numeric' });
}

/** "3 bills · sent 5 Jan 2027 · received ₹1,000.00 + TDS ₹100.00 · due 15 Jan 2027". */
export function statementLine(s) {
  let text = `${s.count} ${s.count === 1 ? 'bill' : 'bills'}`;
  if (s.sentAt) text += ` · sent ${shortDay(s.sentAt)}`;
  if (s.receivedPaise || s.tdsPaise) {
    text += ` · received ${formatRupees(s.receivedPaise)}`;
    if (s.tdsPaise) text += ` + TDS ${formatRupees(s.tdsPaise)}`;
  }
  if (s.status === 'due') text += ` · due ${shortDay(s.dueBy)}`;
  return text;
}

const statusWords = { open: ['brand', 'Open'], due: ['warn', 'Due'], paid: ['good', 'Paid'] };

/** The status badge's tone and text: "Due · ₹500.00 left" for a part-paid month. */
export function statementBadge(s) {
  const [tone, word] = statusWords[s.status] ?? ['neutral', s.status];
  const left = s.status === 'due' && s.balancePaise !== s.totalPaise ? ` · ${formatRupees(s.balancePaise)} left` : '';
  return { tone, text: word + left };
}
