// The radiology room in a real browser against the real server: an
// ultrasound of a woman who may be pregnant waits for its Form F, is taken
// in, reported from a template with an image attached, signed, printed on
// the letterhead, listed in the month's register and shown in the viewer
// window. Dates that default to "now" follow the clinic's own calendar.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { DESKTOP, PHONE, apiCall, hasJSONRoute, installClinic, launchBrowser, pdfText, probe, shootBoth, signInAs, sqlite, startServer, tinyPNG } from '../harness.js';

const found = await probe();
const reason = found.blocked ?? found.missing;

/** The text of what the page prints, with the print dialog stubbed out. */
async function printed(page, button) {
  return pdfText(await printedPDF(page, button));
}

/** The PDF the page prints: on A4, or on the paper the page asks for (cssPage). */
async function printedPDF(page, button, cssPage = false) {
  await page.evaluate(() => {
    window.printCalls = 0;
    window.print = () => window.printCalls++;
  });
  await button.click();
  assert.equal(await page.evaluate(() => window.printCalls), 1);
  await page.emulateMedia({ media: 'print' });
  const pdf = await page.pdf(cssPage ? { preferCSSPageSize: true } : { format: 'A4' });
  await page.emulateMedia({ media: 'screen' });
  return pdf;
}

/** A PDF's first page size in points, [width, height], by poppler's pdfinfo. */
function pageSize(pdf) {
  const dir = mkdtempSync(join(tmpdir(), 'corv-pdf-'));
  try {
    const file = join(dir, 'page.pdf');
    writeFileSync(file, pdf);
    const [, w, h] = execFileSync('pdfinfo', [file], { encoding: 'utf8' }).match(/Page size:\s+([\d.]+) x ([\d.]+)/);
    return [Number(w), Number(h)];
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** A day's date on the clinic's calendar as paper writes it: "17 Dec 2026". */
const paperDay = (date = new Date()) =>
  date.toLocaleDateString('en-IN', { timeZone: 'Asia/Kolkata', day: 'numeric', month: 'short', year: 'numeric' });

// Long texts the printed register must carry whole.
const REFERRER = 'Dr Meenakshi Sundararajan, Mysuru Maternity and Nursing Home';
const INDICATION = 'Viability and dating, first trimester; two earlier miscarriages, bleeding per vaginum since Sunday';

const cookieOf = async (browser) => (await browser.cookies()).map((c) => `${c.name}=${c.value}`).join('; ');

describe('radiology pages', { skip: reason ?? false }, () => {
  let server;
  let owner;
  let room; // the radiologist's browser
  let ownerPage;
  let page;
  const ids = {};

  const signIn = (browser, name, pin) => signInAs(server, browser, name, pin);
  const call = (page, path, data) => apiCall(server, page, path, data);

  before(async () => {
    server = await startServer();
    await installClinic(server);
    owner = await launchBrowser(DESKTOP);
    ownerPage = await signIn(owner, 'Asha Rao', '4826');
    const doctor = {
      name: 'Dr Kiran Shah', role: 'doctor', practises: true, active: true, qualifications: 'MD (Radiodiagnosis)',
      councilRegNo: 'KMC 45821', reportsRadiology: true, pcpndtListed: true
    };
    await call(ownerPage, '/api/staff', { ...doctor, pin: '3344' });
    ids.doctor = (await call(ownerPage, '/api/staff')).staff.find((s) => s.name === 'Dr Kiran Shah').id;
    // A new member's radiology rights are given by an edit.
    await call(ownerPage, '/api/staff', { ...doctor, id: ids.doctor });
    await call(ownerPage, '/api/settings/pcpndt', { registration: 'PNDT/KA/2291' });
    await call(ownerPage, '/api/rate-card', {
      code: 'USG-OB', name: 'USG obstetric', category: 'procedure', routesTo: 'none', resultType: 'none', modality: 'usg', ratePaise: 90000
    });
    const usg = (await call(ownerPage, '/api/rate-card')).items.find((i) => i.code === 'USG-OB').id;
    const { visit } = await call(ownerPage, '/api/patients/register', {
      // Neither age nor sex given at the desk: Form F asks for her age.
      phone: '9845012345', name: 'Meera Pillai', doctorId: ids.doctor, reason: 'dating scan'
    });
    const bill = await call(ownerPage, '/api/billing/invoices', { patientId: visit.patientId, visitId: visit.id, lines: [{ rateItemId: usg, qty: 1 }] });
    await call(ownerPage, `/api/billing/invoices/${bill.id}/pay`, { mode: 'cash' });
    room = await launchBrowser(DESKTOP);
    page = await signIn(room, 'Dr Kiran Shah', '3344');
    await call(page, '/api/radiology/templates', {
      modality: 'usg', name: 'Early pregnancy — normal', findings: 'Single live intrauterine gestation. Cardiac activity present.',
      impression: 'Single live intrauterine pregnancy.', starred: true
    });
    ids.study = (await call(page, '/api/radiology')).studies[0].id;
  });
  after(async () => {
    await owner?.close();
    await room?.close();
    await server?.cleanup();
  });

  test('an ultrasound waits for its Form F, which is filed once, corrected by a note and printed alone', async () => {
    await page.goto(server.url + '/radiology');
    await page.getByText('1 waiting · 0 in the room · 0 to report').waitFor();
    const row = page.getByRole('button', { name: /Meera Pillai/ });
    assert.ok(!(await row.innerText()).includes('Meera Pillai,'), 'no age or sex: the name alone');
    await row.click();
    const start = page.getByRole('button', { name: 'Start the scan' });
    await page.getByText('Could she be pregnant?').first().waitFor();
    assert.ok(await start.isDisabled(), 'no answer yet');
    await page.getByRole('button', { name: 'No', exact: true }).click();
    assert.ok(await start.isEnabled());
    await page.getByRole('button', { name: 'Yes', exact: true }).click();
    await page.getByText('An ultrasound of a pregnant woman cannot start without a complete Form F.').waitFor();
    await shootBoth(page, 'radiology-worklist');
    await page.getByRole('link', { name: 'Fill Form F' }).click();

    await page.waitForURL(`**/radiology/${ids.study}/form-f`);
    const save = page.getByRole('button', { name: 'Save Form F' });
    await save.waitFor();
    assert.equal(await page.getByText('Meera Pillai,').count(), 0, 'no age or sex: the name alone');
    // The only listed sonologist is chosen already.
    assert.equal(await page.getByLabel('Sonologist').inputValue(), String(ids.doctor));
    await page.getByLabel("Husband's / father's name").fill('Suresh Pillai');
    await page.getByLabel('Mobile').fill('+91 58450 12345');
    await page.getByLabel('Full address').fill('12 MG Road, Mysuru');
    await page.getByLabel('Referred by').fill(REFERRER);
    await page.getByLabel('Living children — number and sex').fill('1 — son, aged 4');
    await page.getByLabel('Last menstrual period').fill('2026-10-20');
    await page.getByLabel('Indication for the scan').fill(INDICATION);
    assert.ok(await save.isDisabled(), 'a mobile whose last ten digits start with 5');
    await page.getByLabel('Mobile').fill('+91 98450-12345');
    assert.ok(await save.isDisabled(), 'her age is not on her record');
    await page.getByLabel('Her age in years — not on her record yet').fill('130');
    assert.ok(await save.isDisabled(), 'an age of 130');
    await page.getByLabel('Her age in years — not on her record yet').fill('28');
    await shootBoth(page, 'radiology-form-f');
    await save.click();
    await page.getByRole('heading', { level: 1, name: /^Form F F-/ }).waitFor();
    const number = (await page.getByRole('heading', { level: 1, name: /^Form F F-/ }).innerText()).replace('Form F ', '').trim();
    await page.getByText('Declaration: I, Dr Kiran Shah, declare', { exact: false }).waitFor();
    // Filed with her age, which her record now holds, as a woman's.
    await page.getByText('Meera Pillai, 28 F').first().waitFor();
    assert.ok(await page.getByLabel("Husband's / father's name").isDisabled());
    const corrections = page.locator('section', { has: page.getByRole('heading', { name: 'Corrections' }) });
    await corrections.getByText('None.').waitFor();
    await corrections.getByLabel('Correction').fill('Referred by Dr Kiran Shah of the clinic itself');
    await corrections.getByRole('button', { name: 'Add note' }).click();
    await corrections.getByText('— Referred by Dr Kiran Shah of the clinic itself').waitFor();

    const text = await printed(page, page.getByRole('button', { name: 'Print' }));
    assert.ok(text.includes('Suresh Pillai') && text.includes('Declaration'), text);
    assert.ok(!text.includes('Corrections') && !text.includes('Sign out'), 'only the form prints');
    // Filed today, yet the paper carries the full date, on the 24-hour clock;
    // long entries print whole, and the LMP as a date a person reads.
    assert.match(text, new RegExp(`filed ${paperDay()}, \\d{2}:\\d{2}`), text);
    assert.doesNotMatch(text, /\b(AM|PM)\b/i, text);
    const words = text.split(/\s+/);
    for (const cell of [REFERRER, INDICATION, '20 Oct 2026']) {
      for (const word of cell.split(/\s+/)) assert.ok(words.includes(word), `"${word}" of "${cell}":\n${text}`);
    }
    ids.formF = number;
  });

  test('taken in, reported from a template with an image, signed, and printed on the letterhead', async () => {
    await page.goto(server.url + '/radiology');
    await page.getByRole('button', { name: /Meera Pillai/ }).click();
    await page.getByRole('button', { name: 'Yes', exact: true }).click();
    await page.getByText(`Form F ${ids.formF}`).first().waitFor();
    await page.getByRole('button', { name: 'Start the scan' }).click();
    await page.getByText('Taken in.').waitFor();
    assert.equal(await page.getByRole('button', { name: 'In the room · 1' }).getAttribute('aria-pressed'), 'true', 'the tab follows the study');

    // An image from the machine.
    await page.getByLabel('Attach image').setInputFiles({ name: 'scan.png', mimeType: 'image/png', buffer: tinyPNG(32, [30, 30, 30]) });
    await page.getByText('scan.png attached.').waitFor();
    assert.equal(await page.getByRole('link', { name: 'scan.png' }).getAttribute('href'), `/api/radiology/${ids.study}/images/1`);

    const sign = page.getByRole('button', { name: 'Sign and release' });
    assert.ok(await sign.isDisabled());
    await page.getByRole('button', { name: '★ Early pregnancy — normal' }).click();
    assert.equal(await page.getByLabel('Findings').inputValue(), 'Single live intrauterine gestation. Cardiac activity present.');
    await page.getByLabel('Clinical details — from the consultation').fill('Amenorrhoea 8 weeks');
    await shootBoth(page, 'radiology-report-editor');
    await sign.click();
    await page.getByText('Signed and released: to the history', { exact: false }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Finished today · 1' }).getAttribute('aria-pressed'), 'true');
    await page.getByText('Impression. Single live intrauterine pregnancy.', { exact: false }).waitFor();

    await page.getByRole('link', { name: 'Print report' }).click();
    await page.waitForURL(`**/radiology/${ids.study}/report`);
    await page.getByRole('heading', { name: /^RD-\d+/ }).waitFor();
    await page.getByLabel('Letterhead').waitFor();
    await shootBoth(page, 'radiology-print');
    const text = await printed(page, page.getByRole('button', { name: 'Print' }));
    for (const want of ['USG obstetric', 'Meera Pillai', 'Clinical details. Amenorrhoea 8 weeks', 'Single live intrauterine pregnancy.',
      'PCPNDT registration PNDT/KA/2291', `Form F ${ids.formF}`, 'Dr Kiran Shah', 'KMC 45821']) {
      assert.ok(text.includes(want), `${want} in:\n${text}`);
    }
    // Reported today, printed with its full date all the same.
    assert.match(text, new RegExp(`RD-\\d+ · ${paperDay()}, \\d{2}:\\d{2}`), text);
    assert.ok(!text.includes('Letterhead'), 'only the sheet prints');

    // The viewer window shows the attached image, stepping with the keys.
    const viewer = await room.newPage();
    await viewer.goto(server.url + `/viewer/radiology/${ids.study}?file=7`);
    if (await hasJSONRoute(server.url, `/api/reports/radiology/${ids.study}`, { headers: { cookie: await cookieOf(room) } })) {
      const image = viewer.getByAltText('scan.png');
      await image.waitFor();
      await viewer.waitForFunction((img) => img.complete && img.naturalWidth > 0, await image.elementHandle());
      await viewer.getByText('Impression: Single live intrauterine pregnancy.').waitFor();
      for (const key of ['-', '-']) await viewer.keyboard.press(key);
      await viewer.getByText('zoom 100%').waitFor();
      for (let i = 0; i < 12; i++) await viewer.keyboard.press('+');
      await viewer.getByText('zoom 800%').waitFor();
      await viewer.keyboard.press('B');
      await viewer.getByText('dragging adjusts', { exact: false }).waitFor();
      await viewer.keyboard.press('0');
      await viewer.getByText('zoom 100%').waitFor();
      await shootBoth(viewer, 'viewer');
    }
    await viewer.close();
  });

  test('the register lists the month\'s Form F with its correction and exports it', async () => {
    await page.goto(server.url + '/radiology/register');
    const month = await page.getByLabel('Month').inputValue();
    const local = new Date();
    assert.equal(month, `${local.getFullYear()}-${String(local.getMonth() + 1).padStart(2, '0')}`);
    const row = page.locator('tr', { hasText: ids.formF });
    await row.getByText('Dr Kiran Shah · 1 correction').waitFor();
    await page.getByRole('heading', { name: /^1 Form F — / }).waitFor();
    await page.getByText('centre reg. PNDT/KA/2291').waitFor();
    await shootBoth(page, 'radiology-register');
    const csvLink = page.getByRole('link', { name: 'Export CSV' });
    assert.equal(await csvLink.getAttribute('href'), `/api/radiology/register.csv?month=${month}`);
    const csv = await page.request.get(server.url + (await csvLink.getAttribute('href')));
    assert.ok((await csv.text()).includes(ids.formF));
    // Every column reaches the paper, long texts whole, on the A4 sheet laid
    // landscape that the register asks for.
    const pdf = await printedPDF(page, page.getByRole('button', { name: 'Print' }), true);
    const text = pdfText(pdf);
    assert.ok(text.includes(ids.formF) && !text.includes('Export CSV'), text);
    const words = text.split(/\s+/);
    // The last period in the form the Form F itself prints it.
    for (const cell of ['Meera Pillai, 28 F', paperDay(), INDICATION, REFERRER, 'Dr Kiran Shah · 1 correction', '20 Oct 2026']) {
      for (const word of cell.split(/\s+/)) assert.ok(words.includes(word), `"${word}" of "${cell}":\n${text}`);
    }
    assert.doesNotMatch(text, /2026-10-20/);
    for (const head of ['NUMBER', 'DATE', 'PATIENT', 'LMP · WEEKS', 'INDICATION', 'REFERRED BY', 'SONOLOGIST']) {
      assert.ok(text.includes(head), `${head}:\n${text}`);
    }
    const [w, h] = pageSize(pdf);
    assert.ok(Math.abs(w - 842) < 2 && Math.abs(h - 595) < 2, `A4 landscape, not ${w} x ${h}`);

    // On a phone the patient's name stays whole on the screen.
    await page.setViewportSize(PHONE);
    const cut = await page.locator('.table-scroll table').evaluate((table) => {
      const i = [...table.querySelectorAll('thead th')].findIndex((th) => th.textContent.trim() === 'Patient');
      const cells = [...table.querySelectorAll('tbody tr')].map((tr) => tr.children[i]);
      return cells.filter((el) => el.getBoundingClientRect().right > window.innerWidth || el.scrollWidth > el.clientWidth + 1).length;
    });
    assert.equal(cut, 0, 'the patient column is whole at 390 px');
    await page.getByRole('cell', { name: 'Meera Pillai, 28 F' }).waitFor();
    await page.setViewportSize(DESKTOP);

    await row.getByRole('link', { name: ids.formF }).click();
    await page.waitForURL(`**/radiology/${ids.study}/form-f`);
  });

  test('a study reloaded late does not take the place of the one chosen since', async () => {
    await call(ownerPage, '/api/rate-card', {
      code: 'XR-CHEST', name: 'X-ray chest', category: 'procedure', routesTo: 'none', resultType: 'none', modality: 'xray', ratePaise: 40000
    });
    const xray = (await call(ownerPage, '/api/rate-card')).items.find((i) => i.code === 'XR-CHEST').id;
    const scan = async (name, phone) => {
      const { visit } = await call(ownerPage, '/api/patients/register', {
        phone, name, ageYears: 50, sex: 'male', doctorId: ids.doctor, reason: 'cough'
      });
      const bill = await call(ownerPage, '/api/billing/invoices', { patientId: visit.patientId, visitId: visit.id, lines: [{ rateItemId: xray, qty: 1 }] });
      await call(ownerPage, `/api/billing/invoices/${bill.id}/pay`, { mode: 'cash' });
    };
    await scan('Ravi Kumar', '9845012346');
    await page.goto(server.url + '/radiology');
    await page.getByRole('button', { name: 'Finished today · 1' }).click();
    await page.getByRole('button', { name: /Meera Pillai/ }).click();
    await page.getByRole('heading', { name: /^Meera Pillai,/ }).waitFor();

    // Meera's study is held at the network when a live update reloads it.
    let release;
    const held = new Promise((r) => (release = r));
    let asked;
    const reloading = new Promise((r) => (asked = r));
    await page.route(`**/api/radiology/${ids.study}`, async (route) => {
      asked();
      await held;
      await route.continue();
    });
    try {
      await scan('Sunil Rao', '9845012347');
      await reloading;
      await page.getByRole('button', { name: /^Waiting/ }).click();
      await page.getByRole('button', { name: /Ravi Kumar/ }).click();
      await page.getByRole('heading', { name: /^Ravi Kumar,/ }).waitFor();
      const late = page.waitForResponse((r) => r.url().endsWith(`/api/radiology/${ids.study}`));
      release();
      await late;
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      assert.equal(await page.getByRole('heading', { name: /^Meera Pillai,/ }).count(), 0);
      await page.getByRole('heading', { name: /^Ravi Kumar,/ }).waitFor();
    } finally {
      await page.unroute(`**/api/radiology/${ids.study}`);
    }
  });

  test('an X-ray is offered no Form F, even at its own address', async () => {
    const ravi = (await call(page, '/api/radiology')).studies.find((s) => s.patientName === 'Ravi Kumar');
    await page.goto(server.url + `/radiology/${ravi.id}/form-f`);
    await page.getByText("Form F is for a pregnant woman's scan, not for X-ray chest.").waitFor();
    assert.equal(await page.getByRole('button', { name: 'Save Form F' }).count(), 0);
    assert.equal(await page.getByLabel("Husband's / father's name").count(), 0);
  });

  test('a study left waiting from yesterday is marked with its day and waits in hours, not a thousand minutes', async () => {
    const { patient } = await call(ownerPage, '/api/patients/register', { phone: '9845012399', name: 'Lakshmi Narayanan', ageYears: 60, sex: 'male' });
    const yesterday = new Date(Date.now() - 86_400_000).toLocaleDateString('en-CA', { timeZone: 'Asia/Kolkata' });
    const released = new Date(Date.now() - 930 * 60_000).toISOString().replace('T', ' ').replace(/\..*$/, '');
    sqlite(server.dataDir, `INSERT INTO visits (patient_id, token_date, kind, status, token) VALUES (${patient.id}, '${yesterday}', 'op', 'waiting', 'T-098');
      INSERT INTO radiology_studies (visit_id, patient_id, modality, description, ordered_by, status, released_at)
        SELECT id, ${patient.id}, 'xray', 'X-ray knee', ${ids.doctor}, 'waiting', '${released}' FROM visits WHERE token = 'T-098';`);
    await page.goto(server.url + '/radiology');
    const row = page.getByRole('button', { name: /Lakshmi Narayanan/ });
    await row.getByText('Yesterday', { exact: true }).waitFor();
    await row.getByText(/X-ray knee · Dr Kiran Shah · waiting 15 h 3[01]$/).waitFor();
    await shootBoth(page, 'radiology-yesterday');
  });

  test('dates that default to now follow the clinic\'s calendar, not UTC\'s', async () => {
    // 00:30 on 1 February in Kolkata is still 31 January in UTC.
    const p = await room.newPage();
    await p.clock.setFixedTime(new Date('2027-01-31T19:00:00Z'));
    await p.goto(server.url + '/radiology/register');
    assert.equal(await p.getByLabel('Month').inputValue(), '2027-02');
    await p.getByText('No Form F this month.').waitFor();
    assert.equal(await p.getByRole('link', { name: 'Export CSV' }).getAttribute('href'), '/api/radiology/register.csv?month=2027-02');
    await p.close();

    const desk = await owner.newPage();
    await desk.clock.setFixedTime(new Date('2027-01-31T19:00:00Z'));
    await desk.goto(server.url + '/pharmacy/purchases');
    assert.equal(await desk.getByLabel('Date', { exact: true }).inputValue(), '2027-02-01');
    await desk.close();
  });
});
