import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ApiError } from '../../../web/src/lib/api.js';
import { submit } from '../../../web/src/lib/submit.js';

test('submit keeps busy while the work runs and clears the old error', async () => {
  const state = { busy: false, error: 'the last failure' };
  let seen;
  const ok = await submit(state, 'fallback', async () => {
    seen = { ...state };
    await new Promise((r) => setTimeout(r, 5));
  });
  assert.equal(ok, true);
  assert.deepEqual(seen, { busy: true, error: '' });
  assert.deepEqual(state, { busy: false, error: '' });
});

test('a failed submit says why and is no longer busy', async () => {
  const cases = [
    [new ApiError('That PIN is not correct.', 401), 'That PIN is not correct.'],
    [new ApiError('Cannot reach the reception computer. Check the clinic Wi-Fi.', 0), 'Cannot reach the reception computer. Check the clinic Wi-Fi.'],
    // Anything else (a browser's own error, a fault in the page) gets the fallback.
    [new TypeError('Failed to fetch'), 'The request could not be sent.'],
    ['thrown text', 'The request could not be sent.']
  ];
  for (const [thrown, message] of cases) {
    const state = { busy: false, error: '' };
    const ok = await submit(state, 'The request could not be sent.', async () => {
      throw thrown;
    });
    assert.equal(ok, false);
    assert.deepEqual(state, { busy: false, error: message }, String(thrown));
  }
});
