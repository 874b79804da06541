// Loading a report for a period the owner may change while it loads.
import { submit } from '../submit.js';

/**
 * A loader of call(period) under work's busy and error state: the answer is
 * handed to keep only when no later load has started meanwhile, so a
 * quickly changed period never shows an older period's figures.
 */
export function periodLoader(work, fallback, call, keep) {
  let asked = 0;
  return async (period) => {
    const mine = ++asked;
    await submit(work, fallback, async () => {
      const answer = await call(period);
      if (mine === asked) await keep(answer);
    });
  };
}
