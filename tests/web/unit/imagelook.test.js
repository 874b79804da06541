import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dragLook, freshLook, lookStyle, wheelLook } from '../../../web/src/lib/kit/imageLook.js';

test('wheel zooms by 1.15 within 1 to 8, keeping the pointed spot', () => {
  let look = freshLook();
  look = wheelLook(look, -100, 50, -20);
  assert.ok(Math.abs(look.zoom - 1.15) < 1e-9);
  // The spot under the pointer stays: px - (px - x)·k with x = 0.
  assert.ok(Math.abs(look.x - (50 - 50 * 1.15)) < 1e-9);
  assert.ok(Math.abs(look.y - (-20 + 20 * 1.15)) < 1e-9);

  for (let i = 0; i < 40; i++) look = wheelLook(look, -1, 0, 0);
  assert.equal(look.zoom, 8);
  for (let i = 0; i < 40; i++) look = wheelLook(look, 1, 30, 30);
  assert.deepEqual([look.zoom, look.x, look.y], [1, 0, 0]);
});

test('drag adjusts or pans', () => {
  const start = freshLook();
  assert.deepEqual(dragLook(start, 30, -60, true), { ...start, brightness: 20, contrast: 10 });
  assert.deepEqual(dragLook(start, 9000, 9000, true), { ...start, brightness: -100, contrast: 100 });
  // No panning at zoom 1.
  assert.deepEqual(dragLook(start, 40, 40, false), start);
  const zoomed = { ...start, zoom: 2, x: 5, y: 5 };
  assert.deepEqual(dragLook(zoomed, 40, -10, false), { ...zoomed, x: 45, y: -5 });
  assert.match(lookStyle({ ...zoomed, brightness: 50, invert: true }), /brightness\(1\.5\) contrast\(1\) invert\(1\)/);
});
