import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  accentColour,
  isCurrent,
  pageForRole,
  passwordOk,
  pinOk,
  reconnectDelay,
  redirectFor,
  roleCan,
  sessionWorthAsking,
  updateText,
  updateVisible
} from '../../../web/src/lib/rules.js';

test('redirect rules', () => {
  const ready = { sessionReady: true, setupReady: true, setupNeeded: false };
  const cases = [
    // Nothing until both the session and set-up have loaded.
    [{ path: '/desk', sessionReady: false, setupReady: true, setupNeeded: true, signedIn: false }, null],
    [{ path: '/desk', sessionReady: true, setupReady: false, setupNeeded: false, signedIn: false }, null],
    // Set-up needed: every path goes to /setup, /setup stays.
    [{ ...ready, setupNeeded: true, path: '/signin', signedIn: false }, '/setup'],
    [{ ...ready, setupNeeded: true, path: '/desk', signedIn: true, home: '/desk' }, '/setup'],
    [{ ...ready, setupNeeded: true, path: '/setup', signedIn: false }, null],
    // Signed in: the entry pages send home, everything else stays.
    [{ ...ready, path: '/signin', signedIn: true, home: '/desk' }, '/desk'],
    [{ ...ready, path: '/setup', signedIn: true, home: '/lab' }, '/lab'],
    [{ ...ready, path: '/reset', signedIn: true, home: '/queue' }, '/queue'],
    [{ ...ready, path: '/register', signedIn: true, home: undefined }, '/'],
    [{ ...ready, path: '/dashboard', signedIn: true, home: '/lab' }, null],
    // Signed out: the entry pages stay, the rest (also /setup) go to /signin.
    [{ ...ready, path: '/forgot', signedIn: false }, null],
    [{ ...ready, path: '/signin', signedIn: false }, null],
    [{ ...ready, path: '/desk', signedIn: false }, '/signin'],
    [{ ...ready, path: '/setup', signedIn: false }, '/signin'],
    [{ ...ready, path: '/', signedIn: false }, '/signin']
  ];
  for (const [state, want] of cases) assert.equal(redirectFor(state), want, JSON.stringify(state));
});

test('the session is asked for only where someone may be signed in', () => {
  const cases = [
    // Before set-up nobody can be signed in.
    [{ path: '/desk', setupNeeded: true, seenSession: true }, false],
    [{ path: '/setup', setupNeeded: true, seenSession: false }, false],
    // The entry pages and the root ask only a browser that has held a session.
    ...['/', '/signin', '/forgot', '/reset', '/register', '/setup'].flatMap((path) => [
      [{ path, setupNeeded: false, seenSession: false }, false],
      [{ path, setupNeeded: false, seenSession: true }, true]
    ]),
    // Any other page asks: the session may have come from elsewhere.
    [{ path: '/desk', setupNeeded: false, seenSession: false }, true]
  ];
  for (const [state, want] of cases) assert.equal(sessionWorthAsking(state), want, JSON.stringify(state));
});

test('role checks', () => {
  assert.equal(roleCan('owner', 'receptionist'), true);
  assert.equal(roleCan('receptionist', 'receptionist', 'doctor'), true);
  assert.equal(roleCan('doctor', 'receptionist'), false);
  assert.equal(roleCan(null, 'receptionist'), false);
  assert.equal(roleCan(null), false);
});

test('reconnect waits double from 500 ms up to 10 s', () => {
  assert.deepEqual(
    [0, 1, 2, 3, 4, 5, 6, 20].map(reconnectDelay),
    [500, 1000, 2000, 4000, 8000, 10000, 10000, 10000]
  );
});

test('accent colours, PIN rule, current menu item', () => {
  assert.equal(accentColour('indigo'), '#4338ca');
  assert.equal(accentColour('forest'), '#166534');
  assert.equal(accentColour('ochre'), '#0d7a72');
  assert.equal(accentColour(undefined), '#0d7a72');
  assert.equal(accentColour('constructor'), '#0d7a72');

  for (const pin of ['1234', '12345678', '0000']) assert.equal(pinOk(pin), true, pin);
  for (const pin of ['123', '123456789', '12a4', ' 1234', '', undefined]) assert.equal(pinOk(pin), false, String(pin));
  assert.equal(passwordOk('0123456789'), true);
  for (const pw of ['012345678', '', undefined]) assert.equal(passwordOk(pw), false, String(pw));

  assert.equal(isCurrent('/lab', '/lab'), true);
  assert.equal(isCurrent('/lab/42', '/lab'), true);
  assert.equal(isCurrent('/laboratory', '/lab'), false);
  assert.equal(isCurrent('/pharmacy/stock', '/pharmacy'), true);
});

test('update banner', () => {
  const notice = { version: '1.4.0', notes: ['Faster bills', 'New lab screens', 'Third'] };
  assert.equal(updateText(notice), 'Corvantile 1.4.0 is available — Faster bills; New lab screens.');
  assert.equal(updateText({ version: '1.4.0', notes: [] }), 'Corvantile 1.4.0 is available.');
  assert.equal(updateVisible(notice, null), true);
  assert.equal(updateVisible(notice, '1.4.0'), false);
  assert.equal(updateVisible({ version: '1.4.1' }, '1.4.0'), true);
  assert.equal(updateVisible(null, null), false);
});

test('a page is for the roles the server admits to its work; the owner opens every page', () => {
  for (const [role, path, open] of [
    ['owner', '/referrals', true],
    ['owner', '/pharmacy/stock', true],
    ['receptionist', '/referrals', false],
    ['receptionist', '/billing/12', true],
    ['receptionist', '/radiology/register', true],
    ['receptionist', '/lab/samples', false],
    ['doctor', '/lab/sign', true],
    ['lab', '/lab/sign', false],
    ['lab', '/lab/12', true],
    ['doctor', '/dashboard/doctors', true],
    ['doctor', '/dashboard', false],
    ['nurse', '/casualty', true],
    ['pharmacist', '/casualty', false],
    ['pharmacist', '/billing/new/3', true],
    ['pharmacist', '/billing', false],
    ['nurse', '/account', true],
    ['lab', '/patients/4', true],
    ['lab', '/no-such-page', true],
    [null, '/desk', false]
  ]) {
    assert.equal(pageForRole(role, path), open, `${role} ${path}`);
  }
});
