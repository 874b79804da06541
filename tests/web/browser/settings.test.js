// The owner's set-up pages in a real browser against the real server: the
// rate card and its packages, staff and a doctor's week, branding with a
// logo, a font and a new accent, letterheads, message settings, the clinic
// page's secure address, updates, security and referrals. Everything is
// seeded through the API.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { expectConsoleError, expectRefusal, inSight, launchBrowser, probe, shotPath, sqlite, startServer, tinyPNG } from '../harness.js';

const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1366, height: 800 };
const FONT = fileURLToPath(new URL('../../../web/static/fonts/noto-sans-regular.woff2', import.meta.url));

const found = await probe();
const reason = found.blocked ?? found.missing;

async function shoot(page, name) {
  const path = shotPath(name);
  if (!path) return;
  await page.setViewportSize(DESKTOP);
  await page.screenshot({ path, fullPage: true });
  await page.setViewportSize(PHONE);
  await page.screenshot({ path: path.replace(/\.png$/, '-phone.png'), fullPage: true });
  await page.setViewportSize(DESKTOP);
}

async function freePort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const port = srv.address().port;
  await new Promise((r) => srv.close(r));
  return port;
}

// The open dialog of that title.
const openDialog = (page, title) => page.locator('dialog[open]', { has: page.getByRole('heading', { name: title, exact: true }) });

const brandColour = (page) =>
  page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--color-brand-600').trim());

// Clicks the menu entry to href and answers the question about unsaved
// work with "stay"; gives the question asked ('' for none).
async function leaveByMenu(page, href) {
  let asked = '';
  const answer = (d) => {
    asked = d.message();
    d.dismiss();
  };
  page.once('dialog', answer);
  await page.locator(`nav a[href="${href}"]`).first().click();
  await page.waitForTimeout(300);
  page.off('dialog', answer);
  return asked;
}

const LEAVE = 'What you typed here is not saved. Leave this page and lose it?';

describe('settings pages', { skip: reason ?? false }, () => {
  let server;
  let tlsPort;
  let owner; // the owner's browser
  let other; // a second browser of the same owner
  let page;
  let otherPage;

  async function signIn(browser) {
    const p = browser.pages()[0] ?? (await browser.newPage());
    const { staff } = await (await fetch(server.url + '/api/auth/staff')).json();
    const res = await p.request.post(server.url + '/api/auth/signin', { data: { staffId: staff.find((s) => s.name === 'Asha Rao').id, pin: '4826' } });
    assert.equal(res.status(), 200);
    return p;
  }

  async function call(path, data) {
    const res = data === undefined ? await page.request.get(server.url + path) : await page.request.post(server.url + path, { data });
    const body = await res.json();
    assert.equal(res.status(), 200, `${path}: ${JSON.stringify(body)}`);
    return body;
  }

  before(async () => {
    tlsPort = await freePort();
    // clinic.lan: the name the clinic's own DNS gives this computer, which it answers to once listed.
    server = await startServer({ CORVANTILE_TLS_ADDR: `127.0.0.1:${tlsPort}`, CORVANTILE_ALLOWED_HOSTS: 'clinic.lan' });
    const install = await fetch(server.url + '/api/setup/install', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ clinicName: 'Lakeview', ownerName: 'Asha Rao', ownerPin: '4826', acceptTerms: true, acceptPrivacy: true })
    });
    assert.equal(install.status, 200);
    owner = await launchBrowser(DESKTOP);
    other = await launchBrowser(DESKTOP);
    page = await signIn(owner);
    otherPage = await signIn(other);
  });
  after(async () => {
    await owner?.close();
    await other?.close();
    await server?.cleanup();
  });

  test('the rate card: a new test with its range, an inline price, the history', async () => {
    await page.goto(server.url + '/rate-card');
    await page.getByRole('heading', { name: 'Master rate card' }).waitFor();
    await page.getByRole('button', { name: '+ Add item' }).click();
    const dialog = openDialog(page, 'Add an item');
    const save = dialog.getByRole('button', { name: 'Add to the card' });
    assert.equal(await save.isDisabled(), true, 'no code or name yet');
    await dialog.getByLabel('Code').fill(' lab-vitd ');
    await dialog.getByLabel('Item').fill('Vitamin D (25-OH)');
    await dialog.getByLabel('Rate ₹').fill('1450.5');
    await dialog.getByLabel('Result').selectOption('number');
    await dialog.getByLabel('Unit').fill('ng/mL');
    await dialog.getByLabel('Normal from').fill('30');
    // A consumable's tax typed and then left behind is not sent.
    await dialog.getByLabel('Category').selectOption('consumable');
    await dialog.getByLabel('GST %').fill('18');
    await dialog.getByLabel('HSN').fill('3004');
    await dialog.getByLabel('Category').selectOption('lab');
    await dialog.getByText('Exempt — only consumables carry GST.').waitFor();
    await dialog.getByLabel('Drawn into').selectOption('plain');
    await shoot(page, 'rate-card-editor');

    const sent = page.waitForRequest((r) => r.url().endsWith('/api/rate-card') && r.method() === 'POST');
    await save.click();
    await page.getByText('Vitamin D (25-OH) is on the rate card. It can be billed from now on.').waitFor();
    const body = (await sent).postDataJSON();
    assert.deepEqual(
      [body.id, body.code, body.ratePaise, body.resultType, body.unit, body.refLow, 'refHigh' in body, body.gstRateBp, body.hsn, body.tube],
      [0, 'LAB-VITD', 145050, 'number', 'ng/mL', 30, false, 0, '', 'plain']
    );

    // An open-price item has no rate field; a priced one is saved in place.
    const row = (name) => page.locator('tbody tr', { has: page.getByText(name, { exact: true }) });
    await row('Custom charge').getByText('typed at billing').waitFor();
    const rate = row('Vitamin D (25-OH)').getByLabel('Rate of Vitamin D (25-OH)');
    assert.equal(await rate.inputValue(), '1450.5');
    await rate.fill('1500');
    await rate.press('Enter');
    await page.getByText('Vitamin D (25-OH) is now ₹1,500.00. Past invoices are unchanged.').waitFor();
    await row('Vitamin D (25-OH)').getByRole('button', { name: 'History' }).click();
    const history = openDialog(page, 'Price history');
    await history.getByText('until ').waitFor();
    assert.deepEqual(
      (await history.locator('tbody tr').allInnerTexts()).map((t) => t.split('\t')[0].trim()),
      ['₹1,500.00', '₹1,450.50']
    );
    await history.getByRole('button', { name: 'Close', exact: true }).last().click();

    await page.getByRole('button', { name: 'consumable', exact: true }).click();
    assert.equal(await row('Vitamin D (25-OH)').count(), 0);
    await row('Suture — 3-0 nylon').getByText('12%').waitFor();
    await shoot(page, 'rate-card');
  });

  test('money on the rate card is read as typed: what does not read is refused by its row or in the editor, in sight, and nothing is sent', async () => {
    await page.setViewportSize({ width: 1366, height: 768 });
    await page.goto(server.url + '/rate-card');
    const sent = [];
    const onPost = (r) => r.method() === 'POST' && r.url().endsWith('/api/rate-card') && sent.push(r.postDataJSON());
    page.on('request', onPost);
    try {
      // In place: the refusal sits under the row being priced.
      const rate = page.getByLabel('Rate of Lipid Profile');
      const byRow = page.locator('tr[data-refusal-of="LAB-LIP"]').getByRole('alert');
      for (const typed of ['ten', '12.345', '-5', '1e3', '1,000', '₹42']) {
        await rate.fill(typed);
        await rate.press('Enter');
        await byRow.getByText('Amounts are in rupees', { exact: false }).waitFor();
        assert.ok(await inSight(byRow), `${typed}: the refusal is by the row`);
      }
      assert.deepEqual(sent, []);
      await rate.fill(' 42.5 ');
      await rate.press('Enter');
      await page.getByText('Lipid Profile is now ₹42.50. Past invoices are unchanged.').waitFor();
      assert.deepEqual(sent.map((b) => b.ratePaise), [4250]);
      assert.equal(await byRow.count(), 0);

      // The editor, its body long enough to scroll: each refusal is in sight, the editor stays open.
      sent.length = 0;
      await page.getByRole('button', { name: '+ Add item' }).first().click();
      const dialog = openDialog(page, 'Add an item');
      await dialog.getByLabel('Code').fill('LAB-TSH');
      await dialog.getByLabel('Item').fill('TSH again');
      await dialog.getByLabel('Result').selectOption('number');
      await dialog.getByLabel('Category').selectOption('consumable');
      const save = dialog.getByRole('button', { name: 'Add to the card' });
      expectRefusal(page, 409, '/api/rate-card');
      for (const [rupees, gst, said] of [
        ['1e3', '12', /^Amounts are in rupees/],
        ['ten', '12', /^Amounts are in rupees/],
        ['450', 'ten', /^A GST rate is a percent/],
        ['450', '12', /already uses the code LAB-TSH/]
      ]) {
        await dialog.getByLabel('Rate ₹').fill(rupees);
        await dialog.getByLabel('GST %').fill(gst);
        await dialog.getByLabel('HSN').scrollIntoViewIfNeeded();
        await save.click();
        const shown = dialog.getByRole('alert').filter({ hasText: said }).first();
        await shown.waitFor();
        assert.ok(await inSight(shown), `${rupees} / ${gst}: the refusal is in sight`);
      }
      assert.deepEqual(sent.map((b) => [b.ratePaise, b.gstRateBp]), [[45000, 1200]], 'only what reads is sent');
      await shoot(page, 'rate-card-editor-refused');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
    } finally {
      page.off('request', onPost);
      await page.setViewportSize({ width: 1366, height: 800 });
    }
  });

  test('a health package needs two pieces and a price, and shows what the patient saves', async () => {
    await page.goto(server.url + '/rate-card');
    await page.getByText('No health checks yet.', { exact: false }).waitFor();
    await page.getByRole('button', { name: 'New package' }).click();
    const dialog = openDialog(page, 'New package');
    const save = dialog.getByRole('button', { name: 'Save package' });
    await dialog.getByLabel('Name').fill('Diabetes check');
    await dialog.getByLabel('Package price, ₹').fill('1600');
    const search = dialog.getByLabel('Add from the rate card');
    // Consumables are not offered.
    await search.fill('gauze');
    assert.equal(await dialog.getByRole('button', { name: /Gauze/ }).count(), 0);
    await search.fill('vitamin');
    await dialog.getByRole('button', { name: 'Vitamin D (25-OH) · ₹1,500.00' }).click();
    assert.equal(await search.inputValue(), '');
    assert.equal(await save.isDisabled(), true, 'one piece');
    await search.fill('specialist');
    await dialog.getByRole('button', { name: /OP consultation — Specialist/ }).click();
    await dialog.getByTestId('package-sums').getByText('Alone these come to ₹2,000.00 · patient saves ₹400.00.').waitFor();
    await dialog.getByLabel('Package price, ₹').fill('0');
    assert.equal(await save.isDisabled(), true, 'no price');
    await dialog.getByLabel('Package price, ₹').fill('1600');
    await shoot(page, 'rate-card-package');
    await save.click();
    await page.getByText('Vitamin D (25-OH) + OP consultation — Specialist', { exact: false }).waitFor().catch(() => {});
    const line = page.locator('li', { hasText: 'Diabetes check' });
    await line.getByText(', saves ₹400.00', { exact: false }).waitFor();
    const { packages } = await call('/api/packages?retired=1');
    assert.deepEqual(packages.map((p) => [p.name, p.pricePaise, p.pieces.length]), [['Diabetes check', 160000, 2]]);

    // A piece retired from the rate card drops out when the package is edited.
    const vitd = (await call('/api/rate-card')).items.find((i) => i.code === 'LAB-VITD');
    await call(`/api/rate-card/${vitd.id}/retire`, {});
    await page.reload();
    await line.getByRole('button', { name: 'Edit' }).click();
    const edit = openDialog(page, 'Edit package');
    await edit.getByText('OP consultation — Specialist').waitFor();
    assert.equal(await edit.getByText('Vitamin D (25-OH)').count(), 0);
    assert.equal(await edit.getByRole('button', { name: 'Save package' }).isDisabled(), true);
  });

  test('a new doctor and their week: sessions, a copy of Monday, saved as edited', async () => {
    await page.goto(server.url + '/staff');
    await page.getByText('1 person · 1 signed in now').waitFor();
    await page.getByRole('button', { name: '+ Add person' }).click();
    await page.getByLabel('Name').fill('Dr Kiran Shah');
    await page.getByRole('combobox', { name: /^Role/ }).selectOption('doctor');
    await page.getByLabel('Qualifications').fill('MBBS, MD');
    await page.getByLabel('Starting PIN').fill('3344');
    await page.getByLabel('Reports X-rays and scans').check();
    await page.getByLabel("Listed on the centre's PCPNDT registration", { exact: false }).waitFor();
    await shoot(page, 'staff-editor');
    // A discount cap that is not a whole percent from 0 to 100 is refused in
    // the editor, and nothing is sent.
    const cap = page.getByLabel('Discount cap %');
    const saves = [];
    const onSave = (r) => r.method() === 'POST' && r.url().endsWith('/api/staff') && saves.push(r);
    page.on('request', onSave);
    for (const typed of ['ten', '12.345', '42.5', '28.5', '-5', '1e3', '101', '']) {
      await cap.fill(typed);
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await page.getByRole('alert').getByText('A discount cap is a whole percent from 0 to 100, such as 10.', { exact: true }).waitFor();
    }
    page.off('request', onSave);
    assert.equal(saves.length, 0);
    await cap.fill(' 15 ');
    const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/staff'));
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    assert.equal((await sent).postDataJSON().discountCapPercent, 15);
    const row = page.locator('tbody tr', { hasText: 'Dr Kiran Shah' });
    await row.getByText('Suggest only').waitFor();
    await shoot(page, 'staff');

    await row.getByRole('link', { name: 'Timetable' }).click();
    await page.getByRole('heading', { name: 'Dr Kiran Shah' }).waitFor();
    await page.getByText("No sessions of their own: the doctor is in for the clinic's hours, 09:00-13:00, 17:00-20:00, every day.", { exact: false }).waitFor();
    await page.getByRole('button', { name: 'Add a session on Monday' }).click();
    await page.getByLabel('From', { exact: true }).fill('09:00');
    await page.getByLabel('To', { exact: true }).fill('13:00');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByRole('button', { name: 'Add a session on Monday' }).click();
    const add = page.getByRole('button', { name: 'Add', exact: true });
    // A session past midnight, or over the morning, is refused where it is typed.
    for (const [from, to, said] of [['21:00', '01:00', '21:00 to 01:00 does not — past midnight, add two sessions'], ['12:00', '14:00', 'It overlaps 09:00–13:00 that day.']]) {
      await page.getByLabel('From', { exact: true }).fill(from);
      await page.getByLabel('To', { exact: true }).fill(to);
      await page.getByRole('alert').filter({ hasText: said }).waitFor();
      assert.equal(await add.isDisabled(), true, `${from}–${to}`);
    }
    await page.getByLabel('From', { exact: true }).fill('17:00');
    await page.getByLabel('To', { exact: true }).fill('20:00');
    await page.getByRole('checkbox', { name: 'Every week' }).uncheck();
    assert.equal(await add.isDisabled(), true, 'no week chosen');
    await page.getByLabel('3rd').check();
    await page.getByLabel('1st').check();
    await add.click();
    await page.getByRole('button', { name: 'Copy Monday to …' }).click();
    await page.getByRole('checkbox', { name: 'Thu' }).check();
    await page.getByRole('button', { name: 'Copy', exact: true }).click();
    await page.getByRole('button', { name: 'Tokens only' }).click();
    await page.getByLabel('Review billed as').selectOption({ label: 'Review consultation · ₹150.00' });
    assert.equal(await page.getByLabel('Within, days').inputValue(), '7');
    // Unsaved sessions are not left by the menu unasked.
    const here = page.url();
    assert.equal(await leaveByMenu(page, '/staff'), LEAVE);
    assert.equal(page.url(), here);
    await page.getByRole('button', { name: 'Save timetable' }).click();
    await page.getByText("Dr Kiran Shah's timetable is saved.").waitFor();

    const day = (name) => page.locator('tbody tr', { has: page.getByText(name, { exact: true }) });
    for (const name of ['Monday', 'Thursday']) {
      assert.deepEqual(
        (await day(name).locator('.rounded-full').allInnerTexts()).map((t) => t.replace('×', '').trim()),
        ['09:00–13:00', '17:00–20:00 · 1st and 3rd only'],
        name
      );
    }
    await day('Tuesday').getByText('Not in').waitFor();
    const doctorId = Number(new URL(page.url()).pathname.split('/')[2]);
    const stored = await call(`/api/staff/${doctorId}/timetable`);
    assert.deepEqual(
      stored.sessions.map((s) => [s.weekday, s.starts, s.ends, s.weeks]).sort(),
      [[1, '09:00', '13:00', []], [1, '17:00', '20:00', [1, 3]], [4, '09:00', '13:00', []], [4, '17:00', '20:00', [1, 3]]].sort()
    );
    assert.deepEqual([stored.booking, stored.reviewDays], ['tokens', 7]);
    await shoot(page, 'timetable');
  });

  test('a booking the new timetable leaves out is rebooked from the timetable page, and the list follows', async () => {
    const kiran = (await call('/api/staff')).staff.find((s) => s.name === 'Dr Kiran Shah').id;
    // The next Monday after today, and the Thursday after it: both keep a 09:00 session every week until Monday loses it.
    const monday = new Date();
    do monday.setDate(monday.getDate() + 1);
    while (monday.getDay() !== 1);
    const thursday = new Date(monday);
    thursday.setDate(monday.getDate() + 3);
    const pad = (n) => String(n).padStart(2, '0');
    const iso = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
    const long = (d) => d.toLocaleDateString('en-IN', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
    const { appointment } = await call('/api/appointments', {
      phone: '99000 11223', name: 'Ravi Menon', doctorId: kiran, day: iso(monday), slot: '09:00', reason: 'BP review', whatsappConsent: false
    });

    await page.goto(server.url + `/staff/${kiran}/timetable`);
    await page.getByRole('heading', { name: 'Dr Kiran Shah' }).waitFor();
    const mondayRow = page.locator('tbody tr', { has: page.getByText('Monday', { exact: true }) });
    await mondayRow.getByRole('button', { name: 'Remove this session' }).first().click();
    await page.getByRole('button', { name: 'Save timetable' }).click();
    await page.getByText("Dr Kiran Shah's timetable is saved. 1 booked patient falls outside it — listed below to ring.").waitFor();
    const stranded = page.locator('section', { has: page.getByRole('heading', { name: 'Already booked outside the new times' }) });
    const ravi = stranded.locator('div[data-booking]', { hasText: 'Ravi Menon' });
    await ravi.getByText(`${long(monday)} · token`, { exact: false }).waitFor();

    await ravi.getByRole('button', { name: 'Rebook' }).click();
    const dialog = openDialog(page, 'Book an appointment');
    await dialog.getByText('Ravi Menon', { exact: true }).waitFor();
    assert.equal(await dialog.getByLabel('Reason').inputValue(), 'BP review');
    await dialog.getByLabel('Date').fill(iso(thursday));
    await dialog.getByRole('group', { name: 'Session' }).getByRole('button', { name: /^09:00–13:00/ }).click();
    assert.equal(await dialog.getByLabel('Doctor').inputValue(), String(kiran));
    await shoot(page, 'timetable-rebook');
    await dialog.getByRole('button', { name: 'Book a token from 09:00' }).click();
    await stranded.getByText(new RegExp(`^Ravi Menon moved to ${long(thursday)} token \\d+\\.$`)).waitFor();
    // The page asked again: nobody is left outside the doctor's times.
    await stranded.getByText('Everyone is told').waitFor();
    await stranded.getByText('0 to tell · 1 done').waitFor();

    const { stranded: left } = await call(`/api/appointments/doctors/${kiran}/stranded`);
    assert.deepEqual(left, []);
    const thursdayBook = await call(`/api/appointments?day=${iso(thursday)}`);
    const moved = thursdayBook.doctors.find((d) => d.id === kiran).slots.flatMap((s) => (s.appointment ? [s.appointment] : []));
    assert.deepEqual(moved.map((a) => [a.patientName, a.status]), [['Ravi Menon', 'booked']]);
    assert.notEqual(moved[0].id, appointment.id);
  });

  test('branding: the name and accent follow at once here and on the next load elsewhere; a logo and a font', async () => {
    await otherPage.goto(server.url + '/staff');
    await otherPage.getByRole('heading', { name: 'Staff' }).waitFor();
    assert.equal(await brandColour(otherPage), '#0d7a72');

    await page.goto(server.url + '/settings/branding');
    await page.getByLabel('Hospital name').fill('Lakeview Hospital');
    await page.getByLabel('Short name · for the narrow sidebar').fill('');
    await page.getByTestId('preview-name').getByText('Lakeview Hospital').waitFor();
    await page.getByRole('button', { name: 'Indigo' }).click();
    assert.equal(await brandColour(page), '#0d7a72', 'not before it is saved');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Saved. Every screen and printed page now uses this.').waitFor();
    assert.equal(await brandColour(page), '#4338ca');
    await page.locator('aside').getByText('Lakeview Hospital').waitFor();

    await otherPage.reload();
    await otherPage.locator('aside').getByText('Lakeview Hospital').waitFor();
    assert.equal(await brandColour(otherPage), '#4338ca');

    // "A font uploaded above" waits for a font.
    const uploaded = page.getByLabel('App interface').locator('option[value="uploaded"]');
    assert.equal(await uploaded.isDisabled(), true);
    await page.getByLabel('Upload a logo').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: tinyPNG(64) });
    await page.getByText('Logo set. Every screen and printed page uses it now.').waitFor();
    await page.getByRole('img', { name: 'Clinic logo' }).waitFor();
    assert.match(await page.locator('aside img').first().getAttribute('src'), /^\/api\/branding\/asset\/\d+$/);
    // The identity as edited went with the logo.
    assert.equal((await call('/api/branding')).identity.accent, 'indigo');

    await page.getByLabel('Upload fonts').setInputFiles({ name: 'Clinic Sans.woff2', mimeType: 'font/woff2', buffer: readFileSync(FONT) });
    const fontLine = page.locator('li', { hasText: 'Clinic Sans.woff2' });
    await fontLine.waitFor();
    assert.equal(await uploaded.isDisabled(), false);
    await page.getByLabel('App interface').selectOption('uploaded');
    await page.getByLabel('Which one').selectOption({ label: 'Clinic Sans.woff2' });
    await shoot(page, 'branding');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Saved. Every screen and printed page now uses this.').waitFor();
    const font = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--font-interface'));
    assert.match(font, /CorvantileFont\d+/);

    // Removing the last font keeps the choice visible for what is stored.
    await page.getByRole('button', { name: 'Remove Clinic Sans.woff2' }).click();
    await fontLine.waitFor({ state: 'detached' });
    await page.getByLabel('Which one').waitFor();
  });

  test('a new letterhead saved as the default; certificate wording reset only on save', async () => {
    await page.goto(server.url + '/settings/letterhead');
    await page.getByRole('button', { name: 'Default — default' }).waitFor();
    await page.getByRole('button', { name: '+ New letterhead' }).click();
    assert.equal(await page.getByLabel('Clinic name').inputValue(), 'Lakeview Hospital');
    await page.getByLabel('Letterhead name').fill('Diagnostics');
    await page.getByLabel('Line under the name').fill('Scans and lab · 080 4000 1234');
    await page.getByRole('combobox', { name: /^Paper/ }).selectOption('A4');
    await page.getByLabel('Use as the default').check();
    const sheet = page.locator('.letterhead-sheet');
    await sheet.getByText('Scans and lab · 080 4000 1234').waitFor();
    await page.getByText('A4 · actual output').waitFor();
    await page.getByLabel('Pre-printed stationery mode', { exact: false }).check();
    assert.equal(await sheet.getByText('Scans and lab', { exact: false }).count(), 0, 'no header on pre-printed paper');
    await page.getByLabel('Pre-printed stationery mode', { exact: false }).uncheck();
    await page.getByRole('button', { name: 'Save', exact: true }).first().click();
    await page.getByText('Saved. Prescriptions and reports print with this.').waitFor();
    await page.getByRole('button', { name: 'Diagnostics — default' }).waitFor();
    await page.getByRole('button', { name: 'Default', exact: true }).waitFor();
    assert.equal(await page.getByLabel('Letterhead name').inputValue(), 'Diagnostics');
    await shoot(page, 'letterhead');

    const area = page.getByLabel('Medical leave');
    const stored = (await call('/api/certificates/wording')).wording.medical_leave;
    await area.fill('Rest advised for {patient}.');
    await page.getByRole('button', { name: 'Use the default' }).first().click();
    assert.equal(await area.inputValue(), stored);
    assert.equal((await call('/api/certificates/wording')).wording.medical_leave, stored);
    await area.fill('{patient}, aged {age}, seen on {date}: {diagnosis}. Rest from {from} to {until} ({days}); resume {resume}.');
    await page.getByRole('button', { name: 'Save', exact: true }).nth(1).click();
    await page.getByText('Saved. Certificates issued from now on use it.').waitFor();
    assert.match((await call('/api/certificates/wording')).wording.medical_leave, /^\{patient\}, aged/);

    // A letterhead typed and not saved is asked about; saved, the menu just goes.
    await page.getByLabel('Line under the name').fill('Scans, lab and pharmacy');
    assert.equal(await leaveByMenu(page, '/settings'), LEAVE);
    assert.equal(new URL(page.url()).pathname, '/settings/letterhead');
    await page.getByRole('button', { name: 'Save', exact: true }).first().click();
    await page.getByText('Saved. Prescriptions and reports print with this.').waitFor();
    assert.equal(await leaveByMenu(page, '/settings'), '');
    await page.waitForURL(/\/settings$/);
  });

  test('message settings: the mode, a template and a token that is never shown again', async () => {
    await page.goto(server.url + '/settings/messages');
    await page.getByText('How messages go out').waitFor();
    assert.equal(await page.getByLabel('Access token').count(), 0);
    await page.getByLabel('Automatically — WhatsApp Business account', { exact: false }).check();
    await page.getByLabel('Phone number ID').fill('1098765');
    await page.getByLabel('Access token').fill('EAAG-secret');
    assert.equal(await page.getByLabel('Access token').getAttribute('placeholder'), 'From WhatsApp Business');
    await page.getByLabel('Approved template name: Follow-up due').fill('follow_up_v2');
    await page.getByLabel('Send: Report ready').check();
    await page.getByText('Submit this to WhatsApp as the template\'s body:', { exact: false }).first().waitFor();
    await shoot(page, 'messages');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Saved.', { exact: true }).waitFor();
    // Once reloaded the field is empty again, and says a token is stored.
    await page.getByPlaceholder('Saved — type to replace').waitFor();
    assert.equal(await page.getByLabel('Access token').inputValue(), '');

    // Back to the link: the Business fields hide, and what they hold is kept.
    await page.getByLabel('By link — reception clicks Send', { exact: false }).check();
    assert.equal(await page.getByLabel('Phone number ID').count(), 0);
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/messages/settings') && r.request().method() === 'POST');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const body = (await answered).request().postDataJSON();
    assert.deepEqual([body.mode, body.phoneNumberId, body.token, body.followUp.template, body.report.on], ['link', '1098765', '', 'follow_up_v2', true]);
    const { settings } = await call('/api/messages/settings');
    assert.deepEqual([settings.mode, settings.hasToken, settings.phoneNumberId], ['link', true, '1098765']);
    assert.equal(JSON.stringify(settings).includes('EAAG-secret'), false);
  });

  test('the clinic page: saves, refusals and a backup never taken', async () => {
    // The test types a backup folder the server refuses.
    expectRefusal(page, 400, '/api/system/backup-dir');
    await page.goto(server.url + '/settings');
    await page.getByText('Reach the app at').waitFor();
    await page.getByText(`${server.url}`, { exact: true }).first().waitFor();
    // 127.0.0.1 is a secure context, so no plain-address advice.
    await page.getByText(/^(Ready to install|Not offered yet)$/).waitFor();
    assert.equal(await page.getByText('Needs the secure address').count(), 0);
    await page.getByText('This clinic has never been backed up.').waitFor();
    await page.getByText('Accepted by Asha Rao').waitFor();
    await page.getByText('Not used — by design').waitFor();

    await page.getByLabel('UPI ID').fill('');
    await page.getByRole('button', { name: 'Save UPI' }).click();
    await page.getByText('UPI removed from bills and slips.').waitFor();
    await page.getByLabel('Sessions').fill('09:00-14:00');
    await page.getByRole('button', { name: 'Save hours' }).click();
    await page.getByText('Clinic hours saved. The day book offers times inside them.').waitFor();
    const backup = page.locator('section', { has: page.getByRole('heading', { name: 'Backup', exact: true }) });
    await backup.getByLabel('Back up to').fill('/proc/no-such-folder');
    await backup.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('alert').getByText('That folder cannot be written to. Is the drive plugged in?').waitFor();
    await shoot(page, 'settings');

    // The last backup, taken at 20:00 UTC, was taken at 01:30 the next day on the clinic's clock.
    sqlite(server.dataDir, "INSERT INTO backups (path, size_bytes, reason, created_at) VALUES ('/media/usb/lakeview.cvbk', 2097152, 'manual', '2026-12-16 20:00:00');");
    await page.reload();
    await backup.getByText('/media/usb/lakeview.cvbk').waitFor();
    assert.match(await backup.innerText(), /(17 Dec( 2026)?, )?01:30 · 2(\.0)? MB/);
    await shoot(page, 'settings-backup');
  });

  test('the PCPNDT registration is saved trimmed and read back; a failed read leaves the card empty, not gone', async () => {
    // The registration is read after the rest of the page: typing waits for it.
    const settled = () => page.waitForResponse((r) => r.url().endsWith('/api/settings/lab'));
    let read = settled();
    await page.goto(server.url + '/settings');
    await read;
    const registration = page.getByLabel("Centre's PCPNDT registration number");
    assert.equal(await registration.inputValue(), '');
    await registration.fill('  TN/CHN/2024/0412 ');
    await page.locator('section', { has: page.getByRole('heading', { name: 'Ultrasound — PCPNDT' }) }).getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Saved. It prints on every Form F and every ultrasound report.').waitFor();
    assert.deepEqual(await call('/api/settings/pcpndt'), { registration: 'TN/CHN/2024/0412' });
    // A slow read of the registration: the field is not offered for typing
    // until it has arrived, so it shows the saved value the moment it shows.
    await page.route('**/api/settings/pcpndt', async (route) => {
      await new Promise((done) => setTimeout(done, 400));
      await route.continue();
    });
    try {
      await page.reload();
      await registration.waitFor();
      assert.equal(await registration.inputValue(), 'TN/CHN/2024/0412');
    } finally {
      await page.unroute('**/api/settings/pcpndt');
    }

    expectRefusal(page, 500, '/api/settings/pcpndt');
    await page.route('**/api/settings/pcpndt', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"down"}' }));
    try {
      read = settled();
      await page.reload();
      await read;
      await page.getByRole('heading', { name: 'Ultrasound — PCPNDT' }).waitFor();
      await page.getByRole('heading', { name: 'Backup', exact: true }).waitFor();
      assert.equal(await registration.inputValue(), '');
      assert.equal(await page.getByRole('alert').count(), 0, 'quietly');
    } finally {
      await page.unroute('**/api/settings/pcpndt');
    }
  });

  test('a device on the clinic network is offered the secure address on the configured HTTPS port, and the certificate', async () => {
    // A page reached by a name other than this computer's is not a secure context.
    const browser = await launchBrowser(DESKTOP, [`--host-resolver-rules=MAP clinic.lan 127.0.0.1`]);
    try {
      const p = browser.pages()[0] ?? (await browser.newPage());
      // Plain HTTP on a network name: Chromium says it ignores the isolation header.
      expectConsoleError(p, /Cross-Origin-Opener-Policy header has been ignored/);
      const { staff } = await (await fetch(server.url + '/api/auth/staff')).json();
      const base = `http://clinic.lan:${server.port}`;
      // Signed in from a page of that origin that runs no client, so nothing
      // navigates on its own while the settings page is opened.
      await p.goto(base + '/api/health');
      const status = await p.evaluate(async (staffId) => {
        const res = await fetch('/api/auth/signin', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ staffId, pin: '4826' })
        });
        return res.status;
      }, staff.find((s) => s.name === 'Asha Rao').id);
      assert.equal(status, 200);
      await p.goto(base + '/settings');
      await p.getByText('Needs the secure address').waitFor();
      assert.equal(await p.getByTestId('secure-address').innerText(), `https://clinic.lan:${tlsPort}`);
      const [download] = await Promise.all([p.waitForEvent('download'), p.getByRole('link', { name: 'Clinic certificate' }).click()]);
      assert.match(readFileSync(await download.path(), 'utf8'), /BEGIN CERTIFICATE/);
      await shoot(p, 'settings-insecure');
    } finally {
      await browser.close();
    }
  });

  test('updates with no package, security logs, referrals with nobody new', async () => {
    await page.goto(server.url + '/settings/updates');
    await page.getByText('Installed: ', { exact: false }).waitFor();
    await page.getByText('Apply an update').waitFor();
    await page.getByText('Nothing applied yet.').waitFor();
    assert.equal(await page.getByText('Roll back the last update').count(), 0);
    const checked = page.waitForRequest((r) => r.url().endsWith('/api/system/updates'));
    await page.getByRole('button', { name: 'Check again' }).click();
    await checked;
    await shoot(page, 'updates');

    await page.goto(server.url + '/settings/security');
    const attempts = page.locator('section', { hasText: 'Sign-in attempts' });
    await attempts.getByText('signed in').first().waitFor();
    await page.getByText('No record has been opened yet.').waitFor();
    const treated = page.locator('section', { has: page.getByRole('heading', { name: 'Treated before paying' }) });
    await treated.getByText('nothing outstanding').waitFor();
    await treated.getByText('Nobody has been treated ahead of payment.').waitFor();
    await page.getByLabel('Patient or staff name').fill('nobody');
    await page.getByText('Nothing matches that name.').waitFor();
    await shoot(page, 'security');

    await page.goto(server.url + '/referrals');
    await page.getByText('Last 30 days · 0 new').waitFor();
    await page.getByText('No new patients in this period.').waitFor();
    const asked = page.waitForRequest((r) => r.url().includes('/api/reports/referrals?period=year'));
    await page.getByRole('button', { name: 'This year' }).click();
    await asked;
    await page.getByText('Nobody was sent on to a colleague in this period.').waitFor();
    await shoot(page, 'referrals');
  });

  test('treated before paying: a casualty\'s unpaid charges; a report that fails or is not JSON shows the error, not an empty card', async () => {
    const { visit } = await call('/api/patients/register', { name: 'Unknown male, about 40', phone: '', casualty: true });
    await call(`/api/casualty/${visit.id}/open`, { caseType: 'accident', broughtBy: '' });
    await call(`/api/casualty/${visit.id}/charges`, { lines: [{ description: 'Dressing', unitPricePaise: 25000, qty: 1 }], packageId: 0 });
    const { exemptions, outstandingPaise } = await call('/api/system/exemptions');
    const billed = exemptions[0].billedPaise;
    assert.ok(billed > 0 && outstandingPaise === billed, JSON.stringify(exemptions));
    const money = (paise) => `₹${(paise / 100).toLocaleString('en-IN', { minimumFractionDigits: 2 })}`;

    await page.goto(server.url + '/settings/security');
    const treated = page.locator('section', { has: page.getByRole('heading', { name: 'Treated before paying' }) });
    await treated.getByText(`${money(billed)} still unpaid`).waitFor();
    const row = treated.locator('tbody tr').first();
    const cells = await row.locator('td').allInnerTexts();
    assert.deepEqual(cells.slice(1).map((c) => c.replace(/\s+/g, ' ').trim()), [
      'Unknown male, about 40', 'casualty Emergency: treated before billing', 'the whole visit', money(billed), money(billed), 'Asha Rao'
    ]);
    assert.match(cells[0], /^(\d{1,2} [A-Z][a-z]{2}( \d{4})?, )?\d\d:\d\d$/);
    await shoot(page, 'security-exemptions');

    const cases = [
      ['the client\'s page instead of JSON', { status: 200, contentType: 'text/html', body: '<!doctype html><p>app</p>' }, 'Could not read the security log.'],
      ['a refusal with the server\'s sentence', { status: 500, contentType: 'application/json', body: '{"error":"Could not load the exemptions."}' }, 'Could not load the exemptions.']
    ];
    for (const [what, answer, sentence] of cases) {
      expectRefusal(page, answer.status ?? 200, '/api/system/exemptions');
      await page.route('**/api/system/exemptions', (route) => route.fulfill(answer));
      try {
        await page.reload();
        await page.getByRole('alert').getByText(sentence, { exact: true }).waitFor();
        assert.equal(await treated.count(), 0, what);
        assert.equal(await page.getByText('Nobody has been treated ahead of payment.').count(), 0, what);
      } finally {
        await page.unroute('**/api/system/exemptions');
      }
    }
  });
});
