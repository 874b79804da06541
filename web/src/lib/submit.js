// The busy/error pattern of a page that sends something. A page keeps
// `$state({ busy: false, error: '' })` per form and runs the sending
// through submit; the state shows the form busy while it runs and keeps the
// sentence of the last failure.
import { ApiError } from './api/core.js';

/** The sentence shown for a failure: an ApiError's own, otherwise fallback. */
export function failureText(err, fallback) {
  return err instanceof ApiError ? err.message : fallback;
}

/**
 * Runs work with state.busy set and state.error cleared. Gives true when work
 * finished; when it threw, false with state.error saying why. busy is cleared
 * either way.
 */
export async function submit(state, fallback, work) {
  state.busy = true;
  state.error = '';
  try {
    await work();
    return true;
  } catch (err) {
    state.error = failureText(err, fallback);
    return false;
  } finally {
    state.busy = false;
  }
}
