// Set-up, sign-in, the frame and the account page in a real browser against
// the real server. These need the server's set-up and sign-in routes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, probe, shotPath, startServer } from '../harness.js';

const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 800 };

const found = await probe();
const reason = found.blocked ?? found.missing;

async function shoot(page, name) {
  const path = shotPath(name);
  if (path) await page.screenshot({ path, fullPage: false });
}

const field = (page, label) => page.getByLabel(label, { exact: true });

describe('entry pages', { skip: reason ?? false }, () => {
  let server;
  let browser;
  let page;

  before(async () => {
    server = await startServer();
    browser = await launchBrowser(DESKTOP);
    page = browser.pages()[0] ?? (await browser.newPage());
  });
  after(async () => {
    await browser?.close();
    await server?.cleanup();
  });

  test('a fresh clinic is sent to set-up from any path', async () => {
    for (const path of ['/signin', '/desk', '/']) {
      await page.goto(server.url + path);
      await page.getByRole('heading', { name: 'Set up Corvantile' }).waitFor();
      assert.equal(new URL(page.url()).pathname, '/setup', path);
    }
    await shoot(page, 'setup-choice-desktop');
    await page.setViewportSize(PHONE);
    await shoot(page, 'setup-choice-phone');
    await page.setViewportSize(DESKTOP);
  });

  test('the set-up wizard checks each step and installs the clinic', async () => {
    await page.getByRole('button', { name: /Set up a new clinic/ }).click();
    const next = page.getByRole('button', { name: 'Continue' });
    assert.equal(await next.isDisabled(), true, 'blank clinic name');
    await field(page, 'Clinic name').fill('Lakeview Family Health Centre');
    await field(page, 'Address · prints on slips').fill('12 Lake Road, Mysuru');
    await field(page, 'Phone').fill('0821 244 0000');
    await shoot(page, 'setup-clinic-desktop');
    await next.click();

    await field(page, 'Name').fill('Asha Rao');
    const pin = field(page, 'PIN · 4 to 8 digits');
    const confirm = field(page, 'Confirm PIN');
    for (const [p, c, ok] of [
      ['12a4', '12a4', false],
      ['123', '123', false],
      ['4826', '4827', false],
      ['4826', '4826', true]
    ]) {
      await pin.fill(p);
      await confirm.fill(c);
      assert.equal(await next.isDisabled(), !ok, `${p}/${c}`);
    }
    // At most eight characters can be typed.
    await pin.fill('');
    await pin.pressSequentially('123456789');
    assert.equal(await pin.inputValue(), '12345678');
    await pin.fill('4826');
    await next.click();

    await shoot(page, 'setup-storage-desktop');
    await next.click();

    const finish = page.getByRole('button', { name: 'Finish setup' });
    assert.equal(await finish.isDisabled(), true);
    await page.getByLabel('I accept the terms of use.').check();
    assert.equal(await finish.isDisabled(), true, 'privacy not accepted');
    await page.getByLabel(/I have read the privacy statement/).check();
    await shoot(page, 'setup-agreements-desktop');
    await finish.click();

    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/signin');
    const state = await (await fetch(server.url + '/api/setup')).json();
    assert.equal(state.completed, true);
    assert.equal(state.clinicName, 'Lakeview Family Health Centre');
    assert.equal(state.acceptedBy, 'Asha Rao');
  });

  test('sign-in refuses a wrong PIN, then lands on the home page', async () => {
    await page.goto(server.url + '/signin');
    const who = page.getByLabel('Who are you');
    await who.waitFor();
    await page.waitForFunction(() => !document.querySelector('select')?.disabled);
    assert.equal(await who.evaluate((s) => s.selectedOptions[0]?.text), 'Asha Rao — owner');
    await shoot(page, 'signin-desktop');
    await page.setViewportSize(PHONE);
    await shoot(page, 'signin-phone');
    await page.setViewportSize(DESKTOP);

    const pin = field(page, 'PIN');
    await pin.fill('1111');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('alert').filter({ hasText: 'That PIN is not correct.' }).waitFor();
    assert.equal(await pin.inputValue(), '');

    await pin.fill('4826');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL((u) => u.pathname === '/dashboard');
  });

  test('the frame shows the menu, the live badge and the account page', async () => {
    await page.goto(server.url + '/account');
    await page.getByRole('heading', { name: 'Your account' }).waitFor();
    await page.locator('[data-live="on"]').waitFor({ timeout: 15000 });
    const labels = await page.locator('aside nav a').evaluateAll((as) => as.map((a) => a.title));
    assert.equal(labels[0], 'At a glance');
    assert.ok(labels.includes('Settings'));
    assert.equal(await page.title(), 'Your account · Corvantile');
    await shoot(page, 'frame-account-desktop');

    await page.setViewportSize(PHONE);
    await page.getByRole('button', { name: 'More' }).click();
    await shoot(page, 'frame-more-phone');
    await page.getByRole('button', { name: 'Close' }).last().click();
    await shoot(page, 'frame-account-phone');
    await page.setViewportSize(DESKTOP);
  });

  test('changing the PIN checks its rules on the page', async () => {
    const button = page.getByRole('button', { name: 'Change my PIN' });
    await field(page, 'Current PIN').fill('4826');
    await field(page, 'New PIN').fill('4826');
    await field(page, 'New PIN again').fill('4826');
    assert.equal(await button.isDisabled(), true, 'same as the current PIN');

    await field(page, 'Current PIN').fill('0000');
    await field(page, 'New PIN').fill('5937');
    await field(page, 'New PIN again').fill('5937');
    await button.click();
    await page.getByRole('alert').filter({ hasText: 'That is not your current PIN.' }).waitFor();

    await field(page, 'Current PIN').fill('4826');
    await button.click();
    await page.getByText('Your PIN has been changed.', { exact: false }).waitFor();
    assert.equal(await field(page, 'New PIN').inputValue(), '');
  });

  test('signing out returns to sign-in, and set-up is not offered again', async () => {
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.waitForURL((u) => u.pathname === '/signin');
    await page.goto(server.url + '/setup');
    await page.waitForURL((u) => u.pathname === '/signin');
    await page.locator('[data-live]').count();
    await field(page, 'PIN').fill('5937');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL((u) => u.pathname === '/dashboard');
  });
});
