// The clinic settings page's small decisions, free of the browser.

import { localWhen } from '../format.js';

/**
 * The address a device uses for the secure listener: https, the page's host
 * name and the server's HTTPS port; null when the server has no HTTPS
 * listener (port 0). Port 443 is left out, as browsers write it.
 */
export function secureAddress(hostname, port) {
  if (!port) return null;
  const host = hostname.includes(':') && !hostname.startsWith('[') ? `[${hostname}]` : hostname;
  return port === 443 ? `https://${host}` : `https://${host}:${port}`;
}

/** The install state, first that holds: installed, offered, waiting, own-way, insecure. */
export function installState({ installed, available, secure, supported }) {
  if (installed) return 'installed';
  if (available) return 'offered';
  if (secure && supported) return 'waiting';
  if (secure) return 'own-way';
  return 'insecure';
}

/** Bytes as megabytes with one decimal: "1.5 MB". */
export function megabytes(bytes) {
  return `${((bytes ?? 0) / 1024 / 1024).toFixed(1)} MB`;
}

/** The backup card's meta: "never", or "{n} days ago". */
export function backupAge(daysSince) {
  return daysSince < 0 ? 'never' : `${daysSince} days ago`;
}

/** An update's result word with its first underscore shown as a space. */
export function resultLabel(result) {
  return String(result ?? '').replace('_', ' ');
}

/**
 * A log time on the clinic's clock, as every page shows a time: "21:26"
 * today, "16 Dec, 21:26" on another day (the shared localWhen).
 */
export const logTime = localWhen;

/** Record-access rows whose patient name, code or staff name holds the search. */
export function matchAccess(entries, search) {
  const text = String(search ?? '').trim().toLowerCase();
  if (text === '') return entries;
  return entries.filter((e) =>
    [e.patientName, e.patientCode, e.staffName].some((v) => String(v ?? '').toLowerCase().includes(text))
  );
}

/** A referral source's return rate: "{cameBack} · {percent}%", or "—" with no new patients. */
export function returnRate(source) {
  if (!source.new) return '—';
  return `${source.cameBack} · ${Math.round((source.cameBack / source.new) * 100)}%`;
}
