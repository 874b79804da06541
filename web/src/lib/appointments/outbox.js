// The outbox of patient messages as the reminders page shows it.
import { clinicText, nowClock } from '../format.js';

export const kindLabels = {
  appointment: 'Appointment',
  follow_up: 'Follow-up',
  report: 'Report ready',
  vaccine: 'Vaccination',
  notice: 'Change to a booking'
};

/** Whether a message's due time (RFC 3339) has come by now (a Date). */
export function isDue(m, now) {
  const at = Date.parse(m.dueAt ?? '');
  return Number.isNaN(at) || at <= now.getTime();
}

/** "due now", or "due 14 Mar, 18:30" on the clinic's clock. */
export function dueText(m, now) {
  if (isDue(m, now)) return 'due now';
  return `due ${shortStamp(m.dueAt)}`;
}

/** A stored time (RFC 3339) as "14 Mar, 18:30" on the clinic's clock; "" when unreadable. */
export function shortStamp(rfc3339) {
  const at = new Date(rfc3339 ?? '');
  if (Number.isNaN(at.getTime())) return '';
  return `${clinicText(at, { day: 'numeric', month: 'short' })}, ${nowClock(at)}`;
}

/** How a message's state reads: {text, tone, detail}. */
export function messageStatus(m) {
  const when = shortStamp(m.doneAt);
  switch (m.status) {
    case 'queued':
      return { text: m.attempts > 0 ? `Retrying · ${m.attempts}` : 'To send', tone: 'neutral' };
    case 'opened':
      return { text: `Opened${m.openedBy ? ` by ${m.openedBy}` : ''}${when ? ` · ${when}` : ''}`, tone: 'neutral' };
    case 'sent':
      return { text: `Sent${when ? ` · ${when}` : ''}`, tone: 'good' };
    case 'no_consent':
      return { text: 'No consent — phone instead', tone: 'warn' };
    case 'failed':
      return { text: 'Not sent', tone: 'danger', detail: m.lastError ?? '' };
    default:
      return { text: 'No longer needed', tone: 'neutral' };
  }
}

/** Whether a message can be sent by link now: queued, with a link, due. */
export function isReady(m, now) {
  return m.status === 'queued' && Boolean(m.link) && isDue(m, now);
}
