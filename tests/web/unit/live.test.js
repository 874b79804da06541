// The live socket's reconnect and delivery logic, driven with a scripted
// socket and hand-run timers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LiveSocket } from '../../../web/src/lib/live.js';

function harness() {
  const sockets = [];
  const timers = [];
  const live = new LiveSocket({
    open: (url) => {
      const ws = { url, closed: false, close() { this.closed = true; } };
      sockets.push(ws);
      return ws;
    },
    url: () => 'ws://127.0.0.1/api/ws',
    setTimer: (fn, ms) => {
      const t = { fn, ms, cancelled: false };
      timers.push(t);
      return t;
    },
    clearTimer: (t) => {
      t.cancelled = true;
    }
  });
  const last = () => sockets[sockets.length - 1];
  const runTimer = () => {
    const t = timers.find((x) => !x.cancelled && !x.ran);
    t.ran = true;
    t.fn();
    return t.ms;
  };
  return { live, sockets, timers, last, runTimer };
}

test('reconnect waits grow to 10 s and reset after an open', () => {
  const h = harness();
  h.live.connect();
  h.last().onopen();
  assert.equal(h.live.connected, true);

  const waits = [];
  for (let i = 0; i < 7; i++) {
    h.last().onclose();
    assert.equal(h.live.connected, false);
    waits.push(h.runTimer());
  }
  assert.deepEqual(waits, [500, 1000, 2000, 4000, 8000, 10000, 10000]);

  h.last().onopen();
  h.last().onclose();
  assert.equal(h.runTimer(), 500);
  assert.equal(h.sockets.length, 9);
});

test('at most one socket and one pending timer', () => {
  const h = harness();
  h.live.connect();
  h.live.connect();
  assert.equal(h.sockets.length, 1);
  h.last().onclose();
  h.live.schedule();
  assert.equal(h.timers.length, 1);
});

test('disconnect cancels a pending reconnect and ignores the old socket', () => {
  const h = harness();
  h.live.connect();
  const first = h.last();
  first.onopen();
  first.onclose();
  assert.equal(h.timers.length, 1);

  h.live.disconnect();
  assert.equal(h.timers[0].cancelled, true);
  assert.equal(h.live.connected, false);
  assert.equal(h.sockets.length, 1);

  // connect() starts again; a late close of the first socket changes nothing.
  h.live.connect();
  const second = h.last();
  second.onopen();
  first.onclose();
  assert.equal(h.live.connected, true);
  assert.equal(h.timers.length, 1);

  // disconnect closes the current socket and schedules nothing.
  h.live.disconnect();
  assert.equal(second.closed, true);
  second.onclose?.();
  assert.equal(h.timers.length, 1);
});

test('events reach only the listeners of their topic', () => {
  const h = harness();
  h.live.connect();
  const ws = h.last();
  ws.onopen();

  const lab = [];
  const all = [];
  const offLab = h.live.on(['lab'], (e) => lab.push(e.kind));
  h.live.on(['lab', 'tokens'], (e) => all.push(e.kind));

  ws.onmessage({ data: JSON.stringify({ topic: 'tokens', kind: 'visit_registered', at: '2026-03-14T09:05:00Z' }) });
  ws.onmessage({ data: JSON.stringify({ topic: 'lab', kind: 'samples_changed', at: '2026-03-14T09:06:00Z' }) });
  ws.onmessage({ data: 'not json' });
  assert.deepEqual(lab, ['samples_changed']);
  assert.deepEqual(all, ['visit_registered', 'samples_changed']);
  assert.equal(h.live.lastEventAt, '2026-03-14T09:06:00Z');

  offLab();
  ws.onmessage({ data: JSON.stringify({ topic: 'lab', kind: 'results_arrived' }) });
  assert.deepEqual(lab, ['samples_changed']);
  assert.deepEqual(all, ['visit_registered', 'samples_changed', 'results_arrived']);
});

test('a listener that throws stops that event for the listeners after it', () => {
  const h = harness();
  h.live.connect();
  const ws = h.last();
  const seen = [];
  h.live.on(['lab'], () => {
    throw new Error('page failed');
  });
  h.live.on(['lab'], (e) => seen.push(e.kind));
  assert.doesNotThrow(() => ws.onmessage({ data: JSON.stringify({ topic: 'lab', kind: 'x' }) }));
  assert.deepEqual(seen, []);
});
