import { localWhen } from '$lib/format.js';

/**
 * What the owner is told of a staged restore that could not be applied at
 * the last start (`restoreFailed` of the set-up state and of the owner's
 * session): when, why in the server's words, and where the backup is kept.
 */
export function restoreFailedText(failure, now = new Date()) {
  const reason = String(failure?.reason ?? '').replace(/\.+$/, '');
  const kept = failure?.kept ? ` It is kept at ${failure.kept}.` : '';
  return `The backup could not be restored when Corvantile started (${localWhen(failure?.at, now)}): ${reason}. The clinic on this computer is as it was.${kept}`;
}
