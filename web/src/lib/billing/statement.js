// Words of a company account's monthly statements. The server gives its
// days (sent, due by, a bill's date) as text to show as it is.
import { formatRupees } from '../format.js';

/** "3 bills · sent 5 Jan 2027 · received ₹1,000.00 + TDS ₹100.00 · due 15 Jan 2027". */
export function statementLine(s) {
  let text = `${s.count} ${s.count === 1 ? 'bill' : 'bills'}`;
  if (s.sentAt) text += ` · sent ${s.sentAt}`;
  if (s.receivedPaise || s.tdsPaise) {
    text += ` · received ${formatRupees(s.receivedPaise)}`;
    if (s.tdsPaise) text += ` + TDS ${formatRupees(s.tdsPaise)}`;
  }
  if (s.status === 'due') text += ` · due ${s.dueBy}`;
  return text;
}

const statusWords = { open: ['brand', 'Open'], due: ['warn', 'Due'], paid: ['good', 'Paid'] };

/** The status badge's tone and text: "Due · ₹500.00 left" for a part-paid month. */
export function statementBadge(s) {
  const [tone, word] = statusWords[s.status] ?? ['neutral', s.status];
  const left = s.status === 'due' && s.balancePaise !== s.totalPaise ? ` · ${formatRupees(s.balancePaise)} left` : '';
  return { tone, text: word + left };
}
