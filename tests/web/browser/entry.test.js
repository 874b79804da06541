// Set-up, sign-in, the frame and the account page in a real browser against
// the real server. These need the server's set-up and sign-in routes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expectConsoleError, expectRefusal, launchBrowser, probe, seedStaff, shotPath, sqlite, startServer, tinyPNG } from '../harness.js';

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
    // The logo is uploaded as soon as it is chosen.
    await page.locator('input[type=file]').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: tinyPNG(64) });
    await page.getByText('Saved to this computer.').waitFor();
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
    // Sign-in's own frame takes over from set-up's: the narrow column, with
    // the build under it.
    const column = page.locator('form').locator('..');
    await column.getByText(/^Corvantile v\S+ · /).waitFor();
    assert.ok((await column.evaluate((c) => c.getBoundingClientRect().width)) <= 448);
    const state = await (await fetch(server.url + '/api/setup')).json();
    assert.equal(state.completed, true);
    assert.equal(state.clinicName, 'Lakeview Family Health Centre');
    assert.equal(state.acceptedBy, 'Asha Rao');
    // The logo saved in the first step is the clinic's, on the sign-in card.
    const logo = page.locator('form img');
    await logo.waitFor();
    assert.match(await logo.getAttribute('src'), /^\/api\/branding\/asset\/\d+$/);
    assert.equal(await logo.evaluate((img) => img.naturalWidth > 0), true);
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
    expectRefusal(page, 401, '/api/auth/signin');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('alert').filter({ hasText: 'That PIN is not correct.' }).waitFor();
    assert.equal(await pin.inputValue(), '');

    await pin.fill('4826');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL((u) => u.pathname === '/dashboard');
  });

  test('a restore upload on a fresh computer shows its check running, can be stopped and chosen again, says what it will restore, and one that fails at the restart is told', async () => {
    // A backup of this clinic, taken by its owner.
    const drive = mkdtempSync(join(tmpdir(), 'corv-drive-'));
    const taken = await page.evaluate(async (dir) => {
      const json = { 'Content-Type': 'application/json' };
      await fetch('/api/system/backup-dir', { method: 'POST', headers: json, body: JSON.stringify({ dir }) });
      return (await fetch('/api/system/backup', { method: 'POST', headers: json })).json();
    }, drive);
    assert.ok(taken.path, JSON.stringify(taken));

    let fresh = await startServer();
    let ownerBrowser = null;
    // The page is served through a relay that holds a restore upload back a
    // moment before the server has it, so that the check is seen running
    // (and can be stopped) however fast the server checks it.
    const target = new URL(fresh.url);
    const relay = createServer((req, res) => {
      const hold = req.url === '/api/setup/restore' ? 1500 : 0;
      const body = [];
      req.on('data', (chunk) => body.push(chunk));
      req.on('end', () =>
        setTimeout(() => {
          if (res.destroyed) return;
          const out = request(
            { host: target.hostname, port: target.port, method: req.method, path: req.url, headers: req.headers },
            (answer) => {
              res.writeHead(answer.statusCode, answer.headers);
              answer.pipe(res);
            }
          );
          // The server is restarted on the way: a request meanwhile finds no
          // one. A client that goes (Stop) is gone for the server too.
          out.on('error', () => res.destroy());
          res.on('close', () => out.destroy());
          out.end(Buffer.concat(body));
        }, hold)
      );
    });
    await new Promise((done) => relay.listen(0, '127.0.0.1', done));
    const other = await browser.newPage();
    try {
      await other.goto(`http://127.0.0.1:${relay.address().port}/setup`);
      await other.getByRole('button', { name: /Restore from a backup/ }).click();
      const file = other.getByLabel('Backup file');
      const checking = other.getByRole('status').getByText('Checking the backup…');

      // Stopped while it is checked: nothing is restored, and the file can be
      // chosen again.
      await file.setInputFiles(taken.path);
      await checking.waitFor();
      assert.equal(await file.isDisabled(), true);
      assert.equal(await other.getByRole('button', { name: 'Back', exact: true }).count(), 0, 'no way off the page but Stop');
      await shoot(other, 'setup-restore-checking-desktop');
      await other.getByRole('button', { name: 'Stop checking' }).click();
      await other.getByText('Stopped. Nothing was restored.').waitFor();
      assert.equal(await file.isDisabled(), false);
      assert.equal(existsSync(join(fresh.dataDir, 'restore', 'pending.cvbk')), false);

      // The same file chosen again goes again, once the server has let the
      // stopped one go (till then it would answer that one is being checked).
      const restoreFolder = join(fresh.dataDir, 'restore');
      const stillChecking = () => existsSync(restoreFolder) && readdirSync(restoreFolder).some((n) => n.startsWith('.upload-'));
      for (let i = 0; i < 300 && stillChecking(); i++) await new Promise((r) => setTimeout(r, 100));
      await other.setViewportSize(PHONE);
      await file.setInputFiles(taken.path);
      await checking.waitFor();
      await shoot(other, 'setup-restore-checking-phone');
      // The check reads every record: on a crowded machine's sanitized build
      // it takes a while.
      await other.getByText(/^Ready to restore Lakeview Family Health Centre, backed up /).waitFor({ timeout: 120000 });
      await shoot(other, 'setup-restore-ready-phone');
      const staged = join(fresh.dataDir, 'restore', 'pending.cvbk');
      assert.equal(existsSync(staged), true);

      // The staged backup is damaged before the restart: the clinic starts
      // as it was, and the set-up page says why and where the backup is.
      await fresh.stop();
      const bytes = readFileSync(staged);
      for (let i = 200; i < bytes.length / 2; i += 97) bytes[i] ^= 0x5a;
      writeFileSync(staged, bytes);
      fresh = await startServer({}, 90000, { port: fresh.port, dataDir: fresh.dataDir });
      await other.getByRole('button', { name: 'I have restarted it' }).click();
      const told = other.getByText(/^The backup could not be restored when Corvantile started \(.+\): .+\. The clinic on this computer is as it was\. It is kept at .+not-restored\.cvbk\. Choose it again/);
      await told.waitFor();
      await shoot(other, 'setup-restore-failed-phone');
      const box = await told.boundingBox();
      assert.ok(box.x + box.width <= PHONE.width, 'the sentence keeps within the phone');

      // The owner of a clinic set up since is told on the first page they
      // open, until they have read it (a browser of their own: cookies are
      // not kept apart by port).
      await fetch(fresh.url + '/api/setup/install', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ clinicName: 'Fresh', ownerName: 'Ravi Rao', ownerPin: '4826', acceptTerms: true, acceptPrivacy: true })
      });
      ownerBrowser = await launchBrowser(PHONE);
      const owner = ownerBrowser.pages()[0] ?? (await ownerBrowser.newPage());
      const { staff } = await (await fetch(fresh.url + '/api/auth/staff')).json();
      const signin = await owner.request.post(fresh.url + '/api/auth/signin', { data: { staffId: staff.find((s) => s.name === 'Ravi Rao').id, pin: '4826' } });
      assert.equal(signin.status(), 200);
      await owner.goto(fresh.url + '/dashboard');
      const banner = owner.getByRole('status').filter({ hasText: /^The backup could not be restored when Corvantile started/ });
      await banner.waitFor();
      await shoot(owner, 'restore-failed-owner-phone');
      await owner.getByRole('button', { name: 'Got it' }).click();
      await banner.waitFor({ state: 'detached' });
      await owner.reload();
      await owner.getByRole('heading', { level: 1 }).first().waitFor();
      assert.equal(await banner.count(), 0, 'read once, the notice stays away');
    } finally {
      await ownerBrowser?.close();
      await other.close();
      relay.close();
      await fresh.cleanup();
      rmSync(drive, { recursive: true, force: true });
    }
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
    // The sheet also closes on Escape.
    await page.getByRole('button', { name: 'More' }).click();
    const sheet = page.locator('div.fixed.inset-0.z-40');
    await sheet.waitFor();
    await page.keyboard.press('Escape');
    await sheet.waitFor({ state: 'detached' });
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
    expectRefusal(page, 401, '/api/auth/change-pin');
    await button.click();
    await page.getByRole('alert').filter({ hasText: 'That is not your current PIN.' }).waitFor();

    await field(page, 'Current PIN').fill('4826');
    await button.click();
    await page.getByText('Your PIN has been changed.', { exact: false }).waitFor();
    assert.equal(await field(page, 'New PIN').inputValue(), '');
  });

  test('the branding paints the accent and the interface font', async () => {
    const brand = () =>
      page.evaluate(() => {
        const root = getComputedStyle(document.documentElement);
        return [root.getPropertyValue('--color-brand-600').trim(), document.documentElement.style.getPropertyValue('--font-interface')];
      });
    const cases = [
      [{ accent: 'indigo', interfaceFont: 'noto' }, ['#4338ca', 'var(--font-noto)']],
      [{ accent: 'maroon', interfaceFont: 'system' }, ['#9f1239', 'var(--font-doc)']],
      // Unknown accent: teal.
      [{ accent: 'ochre', interfaceFont: 'noto' }, ['#0d7a72', 'var(--font-noto)']]
    ];
    // A font that is not the clinic's is refused, and the identity kept.
    const foreign = await page.request.post(server.url + '/api/branding/identity', {
      data: { hospitalName: 'Lakeview Family Health Centre', accent: 'maroon', interfaceFont: 'uploaded', interfaceFontId: 999 }
    });
    assert.equal(foreign.status(), 404, await foreign.text());
    for (const [identity, want] of cases) {
      const res = await page.request.post(server.url + '/api/branding/identity', {
        data: { hospitalName: 'Lakeview Family Health Centre', ...identity }
      });
      assert.equal(res.status(), 200, await res.text());
      await page.reload();
      await page.getByRole('heading', { name: 'Your account' }).waitFor();
      assert.deepEqual(await brand(), want, JSON.stringify(identity));
    }
    // The last identity kept its font: the refused one changed nothing.
    const font = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    assert.match(font, /Noto Sans/);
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

describe('entry pages for signed-out staff', { skip: reason ?? false }, () => {
  let server;
  let browser;
  let page;

  before(async () => {
    server = await startServer();
    const res = await fetch(server.url + '/api/setup/install', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        clinicName: 'Lakeview',
        ownerName: 'Asha Rao',
        ownerPin: '4826',
        acceptTerms: true,
        acceptPrivacy: true,
        checkIn: false
      })
    });
    assert.equal(res.status, 200);
    browser = await launchBrowser(PHONE);
    page = browser.pages()[0] ?? (await browser.newPage());
  });
  after(async () => {
    await browser?.close();
    await server?.cleanup();
  });

  test('each page checks its fields before anything is sent', async () => {
    const sent = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/register') || r.url().includes('/api/auth/')) sent.push(r.url());
    });

    await page.goto(server.url + '/register');
    await page.getByLabel('Email').fill('asha.example.in');
    await page.getByLabel(/^Password/).fill('short');
    await page.getByRole('button', { name: 'Create clinic' }).click();
    await page.getByRole('alert').filter({ hasText: 'Your clinic needs a name.' }).waitFor();
    await page.getByLabel('Clinic name').fill('Lakeview');
    await page.getByRole('button', { name: 'Create clinic' }).click();
    await page.getByRole('alert').filter({ hasText: 'A working email address is needed — it is what you sign in with.' }).waitFor();
    await page.getByLabel('Email').fill('asha@lakeview.in');
    await page.getByRole('button', { name: 'Create clinic' }).click();
    await page.getByRole('alert').filter({ hasText: 'A password of at least 10 characters.' }).waitFor();

    await page.goto(server.url + '/forgot');
    await page.getByLabel('Email').fill('nobody');
    await page.getByRole('button', { name: 'Send the link' }).click();
    await page.getByRole('alert').filter({ hasText: 'A working email address is needed.' }).waitFor();

    await page.goto(server.url + '/reset?token=abc');
    await page.getByLabel('New password').fill('long enough pass');
    await page.getByLabel('Type it again').fill('long enough pasS');
    await page.getByRole('button', { name: 'Set the password' }).click();
    await page.getByRole('alert').filter({ hasText: 'Those two passwords are not the same.' }).waitFor();

    assert.deepEqual(sent.filter((u) => !u.endsWith('/api/auth/me')), []);
  });

  test('a reset address without its token only says so', async () => {
    await page.goto(server.url + '/reset');
    await page.getByText('That link is incomplete').waitFor();
    assert.equal(await page.getByRole('link', { name: 'Ask for a new link' }).getAttribute('href'), '/forgot');
    assert.equal(await page.getByLabel('New password').count(), 0);
  });

  test('signed out, a client path leads to sign-in and /setup is not offered', async () => {
    // A signed-in page opened by its address asks who is signed in: this
    // browser held a session before, and nobody holds one now.
    expectRefusal(page, 401, '/api/auth/me');
    for (const path of ['/desk', '/setup', '/account']) {
      await page.goto(server.url + path);
      await page.waitForURL((u) => u.pathname === '/signin');
    }
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
  });
});

describe('staff of other roles', { skip: reason ?? false }, () => {
  let server;
  let browser;
  let page;

  before(async () => {
    server = await startServer();
    const install = await fetch(server.url + '/api/setup/install', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ clinicName: 'Lakeview', ownerName: 'Asha Rao', ownerPin: '4826', acceptTerms: true, acceptPrivacy: true })
    });
    assert.equal(install.status, 200);
    // Staff the owner would add from the Staff screen, with PINs the owner
    // chose; and the owner also sees patients as a doctor.
    seedStaff(server.dataDir, [
      { name: 'Rita Das', role: 'receptionist', pin: '2468' },
      { name: 'Lal Babu', role: 'lab', pin: '1357' }
    ]);
    sqlite(server.dataDir, "UPDATE staff SET practises = 1 WHERE role = 'owner';");
    browser = await launchBrowser(DESKTOP);
    page = browser.pages()[0] ?? (await browser.newPage());
  });
  after(async () => {
    await browser?.close();
    await server?.cleanup();
  });

  // The tests sign out behind the page's back (through the API): the page
  // learns it from the server's refusals, and the sign-in page, which saw
  // the session, asks once who is signed in.
  async function signInAs(label, pin) {
    expectRefusal(page, 401, /^\/api\//);
    await page.goto(server.url + '/signin');
    await page.waitForFunction(() => !document.querySelector('select')?.disabled);
    await page.getByLabel('Who are you').selectOption({ label });
    await field(page, 'PIN').fill(pin);
    await page.getByRole('button', { name: 'Sign in' }).click();
  }

  test('each role lands on its own home, and /signin and / send it back there', async () => {
    for (const [label, pin, home] of [
      ['Lal Babu — lab', '1357', '/lab'],
      ['Rita Das — receptionist', '2468', '/desk'],
      ['Asha Rao — owner', '4826', '/queue']
    ]) {
      await signInAs(label, pin);
      await page.waitForURL((u) => u.pathname === home);
      for (const path of ['/signin', '/']) {
        await page.goto(server.url + path);
        await page.waitForURL((u) => u.pathname === home);
      }
      expectRefusal(page, 401, /^\/api\//);
      // The open page's live socket, asking again once the session is gone, is refused too.
      expectConsoleError(page, /WebSocket connection to .*\/api\/ws' failed: HTTP Authentication failed/);
      const out = await page.request.post(server.url + '/api/auth/signout');
      assert.equal(out.status(), 200, label);
    }
  });

  test('a PIN the owner set is flagged until the person chooses their own', async () => {
    await signInAs('Rita Das — receptionist', '2468');
    await page.waitForURL((u) => u.pathname === '/desk');
    await page.goto(server.url + '/account');
    const warning = page.getByText('This PIN was set for you by the owner.', { exact: false });
    await warning.waitFor();
    const labels = await page.locator('aside nav a').evaluateAll((as) => as.map((a) => a.title));
    assert.deepEqual(labels, ['Desk', 'Appointments', 'Patients', 'Billing', 'Home collection', 'Reports']);

    await field(page, 'Current PIN').fill('2468');
    await field(page, 'New PIN').fill('8642');
    await field(page, 'New PIN again').fill('8642');
    await page.getByRole('button', { name: 'Change my PIN' }).click();
    await page.getByText('Your PIN has been changed.', { exact: false }).waitFor();
    await warning.waitFor({ state: 'detached' });
    // The server has cleared the flag too, not only this page.
    await page.reload();
    await page.getByRole('heading', { name: 'Your account' }).waitFor();
    assert.equal(await warning.count(), 0);
  });
});

describe('live badge', { skip: reason ?? false }, () => {
  test('the badge follows the socket through a server restart', async () => {
    let server = await startServer();
    const browser = await launchBrowser(DESKTOP);
    try {
      const install = await fetch(server.url + '/api/setup/install', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ clinicName: 'Lakeview', ownerName: 'Asha Rao', ownerPin: '4826', acceptTerms: true, acceptPrivacy: true })
      });
      assert.equal(install.status, 200);
      const { staff } = await (await fetch(server.url + '/api/auth/staff')).json();
      const page = browser.pages()[0] ?? (await browser.newPage());
      const signin = await page.request.post(server.url + '/api/auth/signin', { data: { staffId: staff[0].id, pin: '4826' } });
      assert.equal(signin.status(), 200);

      await page.goto(server.url + '/account');
      await page.locator('[data-live="on"]').waitFor({ timeout: 15000 });
      assert.equal(await page.locator('[data-live="on"]').getAttribute('title'), 'Connected to the reception computer');

      // The test stops the server: the socket's reconnects fail until it is back.
      expectConsoleError(page, /WebSocket connection to .* failed|net::ERR_CONNECTION_REFUSED/);
      await server.stop();
      const off = page.locator('[data-live="off"]');
      await off.waitFor({ timeout: 15000 });
      assert.equal(await off.getAttribute('title'), 'Reconnecting…');
      assert.equal(await off.innerText(), 'Offline');

      // The same server back on the same address: the socket finds it again.
      server = await startServer({}, 90000, { port: server.port, dataDir: server.dataDir });
      await page.locator('[data-live="on"]').waitFor({ timeout: 30000 });
    } finally {
      await browser.close();
      await server.cleanup();
    }
  });
});
