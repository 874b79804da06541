// The frame around every signed-in page, tried as a new user would: the
// error page, the live badge, the owner's long menu on a short screen and
// the set-up wizard by keyboard alone.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  PHONE, apiCall, expectConsoleError, installClinic, launchBrowser, probe, seedStaff, shotPath, signInAs, startServer
} from '../harness.js';

const LAPTOP = { width: 1366, height: 768 };

const found = await probe();
const reason = found.blocked ?? found.missing;

describe('the frame of a signed-in owner', { skip: reason ?? false }, () => {
  let server;
  let browser;
  let page;

  before(async () => {
    server = await startServer();
    await installClinic(server);
    browser = await launchBrowser(LAPTOP);
    page = await signInAs(server, browser, 'Asha Rao', '4826');
  });
  after(async () => {
    await browser?.close();
    await server?.cleanup();
  });

  test('a page that is not there shows its error inside the frame, with a way home', async () => {
    for (const [path, way, lands] of [['/no-such-page', 'Back to At a glance', '/dashboard']]) {
      await page.goto(server.url + path);
      await page.getByRole('heading', { name: '404' }).waitFor();
      await page.getByRole('heading', { name: 'Page not found' }).waitFor();
      assert.equal(await page.getByRole('navigation', { name: 'Menu' }).getByRole('link', { name: 'Settings' }).count(), 1, path);
      const back = page.getByRole('link', { name: way });
      await back.click();
      await page.waitForURL((u) => u.pathname === lands);
    }
    const shot = shotPath('shell-error');
    if (shot) {
      await page.goto(server.url + '/no-such-page');
      await page.getByRole('heading', { name: '404' }).waitFor();
      await page.screenshot({ path: shot });
    }
  });

  test('the live badge is a polite status, named on a phone too', async () => {
    await page.goto(server.url + '/desk');
    const status = page.locator('[role="status"][aria-live="polite"]').filter({ has: page.locator('[data-live]') });
    await status.locator('[data-live="on"]').waitFor({ timeout: 15000 });
    try {
      await page.setViewportSize(PHONE);
      assert.match(await status.ariaSnapshot(), /Live/);
    } finally {
      await page.setViewportSize(LAPTOP);
    }
  });

  test('the long menu on a 768 px screen says it runs on, and gets there', async () => {
    await page.goto(server.url + '/desk');
    const menu = page.getByRole('navigation', { name: 'Menu' });
    const settings = menu.getByRole('link', { name: 'Settings' });
    await settings.waitFor();
    // Settings sits below the menu's visible part: a cue says so.
    const hidden = await settings.evaluate((a) => a.getBoundingClientRect().bottom > a.closest('nav').getBoundingClientRect().bottom);
    assert.equal(hidden, true, 'the test expects the menu to run past 768 px');
    const more = page.locator('[data-menu-more]');
    await more.waitFor();
    await more.click();
    await more.waitFor({ state: 'detached' });
    // Now the link is wholly in view and nothing lies over it.
    const onTop = await settings.evaluate((a) => {
      const r = a.getBoundingClientRect();
      const nav = a.closest('nav').getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return r.bottom <= nav.bottom + 0.5 && a.contains(hit);
    });
    assert.equal(onTop, true);
    const shot = shotPath('shell-menu-768');
    if (shot) await page.screenshot({ path: shot });
  });
});

describe('the set-up wizard by keyboard', { skip: reason ?? false }, () => {
  let server;
  let browser;
  let page;

  before(async () => {
    server = await startServer();
    browser = await launchBrowser(LAPTOP);
    page = browser.pages()[0] ?? (await browser.newPage());
  });
  after(async () => {
    await browser?.close();
    await server?.cleanup();
  });

  const focused = () => page.evaluate(() => document.activeElement?.closest('label')?.textContent.trim() ?? document.activeElement?.tagName);

  test('Enter moves on from a complete step, and focus follows each step', async () => {
    await page.goto(server.url + '/setup');
    await page.getByRole('button', { name: /Set up a new clinic/ }).click();
    await page.getByLabel('Clinic name', { exact: true }).fill('Lakeview');
    // An incomplete step stays where it is.
    await page.getByLabel('Clinic name', { exact: true }).fill('');
    await page.keyboard.press('Enter');
    assert.equal(await page.getByRole('heading', { name: 'The clinic' }).count(), 1);
    await page.keyboard.type('Lakeview');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: "The owner's account" }).waitFor();
    assert.equal(await focused(), 'Name');

    await page.keyboard.type('Asha Rao');
    await page.keyboard.press('Tab');
    await page.keyboard.type('4826');
    await page.keyboard.press('Tab');
    await page.keyboard.type('4826');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Storage & backup' }).waitFor();
    assert.match(await focused(), /^Backup folder/);

    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('heading', { name: "The owner's account" }).waitFor();
    assert.equal(await focused(), 'Name');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Storage & backup' }).waitFor();
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Terms & privacy' }).waitFor();
    assert.equal(await focused(), 'I accept the terms of use.');

    await page.keyboard.press('Space');
    await page.getByLabel(/I have read the privacy statement/).check();
    await page.getByLabel('Accepted by').focus();
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    const state = await (await fetch(server.url + '/api/setup')).json();
    assert.equal(state.completed, true);
    assert.equal(state.clinicName, 'Lakeview');
  });

  test('a sign-in list that got no answer says so, and fills once the server answers', async () => {
    // The test cuts the sign-in list off.
    expectConsoleError(page, /net::ERR_CONNECTION_REFUSED/);
    await page.route('**/api/auth/staff', (route) => route.abort('connectionrefused'));
    await page.goto(server.url + '/signin');
    const unreachable = page.getByText('Cannot reach the reception computer. Check the clinic Wi-Fi.');
    await unreachable.waitFor();
    await page.unroute('**/api/auth/staff');
    await page.getByLabel('Who are you').locator('option', { hasText: 'Asha Rao' }).waitFor({ state: 'attached' });
    await unreachable.waitFor({ state: 'detached' });
  });
});

// Every role opens every signed-in page by its address. A page not for the
// role says so and asks the server nothing (a refusal from the server fails
// the test, as every unasked 400 and above does); a page for it opens.
describe('a page opened by its address by each role', { skip: reason ?? false }, () => {
  let server;
  const paths = [];
  // The pages not for each role, as the menu's owner expects them.
  const notFor = {
    receptionist: ['/accounts', '/referrals', '/revenue', '/lab', '/pharmacy', '/queue', '/results', '/vitals', '/staff', '/settings'],
    nurse: ['/desk', '/billing', '/lab', '/queue', '/reports', '/radiology', '/referrals'],
    doctor: ['/desk', '/billing', '/lab', '/vitals', '/procedures', '/dashboard', '/referrals', '/payouts'],
    lab: ['/desk', '/queue', '/results', '/casualty', '/lab/sign', '/pharmacy', '/referrals'],
    pharmacist: ['/desk', '/billing', '/lab', '/radiology', '/queue', '/reports', '/referrals']
  };

  before(async () => {
    server = await startServer();
    await installClinic(server);
    seedStaff(server.dataDir, [
      { name: 'Rekha Nair', role: 'receptionist', pin: '1122' },
      { name: 'Nirmala Joseph', role: 'nurse', pin: '2233' },
      { name: 'Dr Kiran Shah', role: 'doctor', pin: '3344' },
      { name: 'Lalit Joshi', role: 'lab', pin: '4455' },
      { name: 'Meena Iyer', role: 'pharmacist', pin: '5566' }
    ]);
    const b = await launchBrowser(LAPTOP);
    try {
      const owner = await signInAs(server, b, 'Asha Rao', '4826');
      const call = (path, data) => apiCall(server, owner, path, data);
      const reg = await call('/api/patients/register', { phone: '9845012345', name: 'Meera Pillai', ageYears: 28, sex: 'female', reason: 'Fever' });
      const account = (await call('/api/accounts', { name: 'Lakeside Mills', covers: ['consultation'], active: true })).id;
      const doctor = (await call('/api/staff')).staff.find((s) => s.name === 'Dr Kiran Shah').id;
      const month = new Intl.DateTimeFormat('en-CA', { timeZone: 'Asia/Kolkata' }).format(new Date()).slice(0, 7);
      const [p, v, i] = [reg.patient.id, reg.visit.id, reg.invoice.id];
      paths.push(
        '/account', '/accounts', `/accounts/${account}`, `/accounts/${account}/${month}`, '/appointments', `/appointments/doctors/${doctor}/leave`,
        '/appointments/follow-ups', '/appointments/reminders', '/billing', `/billing/${i}`, '/billing/all', `/billing/new/${p}`, '/casualty',
        '/dashboard', '/dashboard/doctors', '/dashboard/services', '/desk', '/desk/register', `/desk/token/${v}`, '/home-collection', '/lab',
        '/lab/analysers', '/lab/done', '/lab/reports', '/lab/samples', '/lab/sign', '/lab/verify', '/patients', `/patients/${p}`, '/payouts',
        '/pharmacy', '/pharmacy/done', '/pharmacy/medicines', '/pharmacy/movements', '/pharmacy/purchases', '/pharmacy/stock', '/prescriptions',
        `/prescriptions/${v}`, '/procedures', '/procedures/done', '/queue', `/queue/${v}/certificate`, '/radiology', '/radiology/register',
        '/rate-card', '/referrals', '/reports', '/results', '/revenue', '/settings', '/settings/branding', '/settings/letterhead',
        '/settings/messages', '/settings/security', '/settings/updates', '/staff', `/staff/${doctor}/payout`, `/staff/${doctor}/timetable`, '/tax',
        '/vitals'
      );
    } finally {
      await b.close();
    }
  });
  after(async () => {
    await server?.cleanup();
  });

  for (const [role, name, pin] of [
    ['receptionist', 'Rekha Nair', '1122'],
    ['nurse', 'Nirmala Joseph', '2233'],
    ['doctor', 'Dr Kiran Shah', '3344'],
    ['lab', 'Lalit Joshi', '4455'],
    ['pharmacist', 'Meena Iyer', '5566']
  ]) {
    test(`the ${role}`, async () => {
      const b = await launchBrowser(LAPTOP);
      try {
        const page = await signInAs(server, b, name, pin);
        const home = (await apiCall(server, page, '/api/auth/me')).navigation[0];
        // The page's requests not yet answered.
        const open = new Set();
        page.on('request', (r) => open.add(r));
        page.on('requestfinished', (r) => open.delete(r));
        page.on('requestfailed', (r) => open.delete(r));
        const said = [];
        for (const path of paths) {
          await page.goto(server.url + path);
          // The frame has drawn the page's title (or said it is not for the
          // role) once signed in, and what the page asked for has come back.
          await page.locator('header h1').filter({ hasText: /\S/ }).waitFor();
          while (open.size) await new Promise((r) => setTimeout(r, 20));
          if (await page.getByRole('heading', { name: 'Not for your role' }).count()) said.push(path);
        }
        for (const path of notFor[role]) assert.ok(said.includes(path), `${path} is not for the ${role}`);
        for (const item of (await apiCall(server, page, '/api/auth/me')).navigation) {
          assert.ok(!said.includes(item.href), `${item.href} is on the ${role}'s menu`);
        }
        // The page says whose it is, and the way back to the menu's home.
        await page.goto(server.url + notFor[role][0]);
        await page.getByText(`This screen is not for a ${role}.`).waitFor();
        await page.getByRole('main').getByRole('link', { name: `Back to ${home.label}` }).click();
        await page.waitForURL((u) => u.pathname === home.href);
      } finally {
        await b.close();
      }
    });
  }
});
