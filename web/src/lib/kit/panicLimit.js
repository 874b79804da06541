// Whether a refused save was refused for a value past its panic limit: the
// pages then ask who was told (PanicLimitDialog) instead of showing the error.
import { ApiError } from '../api/core.js';

/** True for an ApiError whose sentence speaks of a panic limit. */
export function isPanicLimitError(err) {
  return err instanceof ApiError && String(err.message).includes('panic limit');
}
