// The frame around every signed-in page, tried as a new user would: the
// error page, the live badge, the owner's long menu on a short screen and
// the set-up wizard by keyboard alone.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { PHONE, expectConsoleError, installClinic, launchBrowser, probe, shotPath, signInAs, startServer } from '../harness.js';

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
