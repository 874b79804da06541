// The doctor's and nurse's pages in a real browser against the real server:
// the desk and a consultation written from a template, seen live by the
// pharmacy and the procedure queue; the prescription and a certificate
// printed on a chosen letterhead; a casualty case from open to close; and
// the vitals page. The clinic is seeded through the API; staff of other
// roles go straight into the database, as no route makes them yet.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { DESKTOP, PHONE, installClinic, launchBrowser, probe, seedStaff, shootBoth, signInAs, sqlite, startServer, tinyPNG } from '../harness.js';

const HINDI_DOSE = 'सुबह 1, रात 1 · खाने के बाद · 5 दिन';

const found = await probe();
const reason = found.blocked ?? found.missing;

// The page printed as the browser would print it, read back as text.
async function printedText(page) {
  await page.emulateMedia({ media: 'print' });
  const pdf = await page.pdf({ format: 'A4' });
  await page.emulateMedia({ media: 'screen' });
  const dir = mkdtempSync(join(tmpdir(), 'corv-pdf-'));
  try {
    const file = join(dir, 'page.pdf');
    writeFileSync(file, pdf);
    return execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The open dialog whose heading is title.
const dialogOf = (page, title) => page.locator('dialog[open]', { has: page.getByRole('heading', { name: title }) });

// Waits until the button is enabled.
async function enabled(button) {
  const handle = await button.elementHandle();
  await button.page().waitForFunction((el) => !el.disabled, handle);
}

// window.print counted instead of opening the dialog.
async function stubPrint(page) {
  await page.evaluate(() => {
    window.__printed = 0;
    window.print = () => (window.__printed += 1);
  });
}

describe('doctor, casualty and nurse pages', { skip: reason ?? false }, () => {
  let server;
  let doctorBrowser;
  let pharmacyBrowser;
  let nurseBrowser;
  let doctor; // pages
  let pharmacy;
  let nurse;
  let desk; // cookies for API calls as these members
  let owner;
  let doctorCookie;
  const ids = {};

  async function signInCookie(name, pin) {
    const res = await fetch(server.url + '/api/auth/signin', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ staffId: ids.staff[name], pin })
    });
    assert.equal(res.status, 200, name);
    return res.headers.getSetCookie().map((c) => c.split(';')[0]).join('; ');
  }

  async function call(cookie, path, data) {
    const init = data === undefined ? { headers: { Cookie: cookie } } : {
      method: 'POST',
      headers: { Cookie: cookie, 'Content-Type': 'application/json', Origin: server.url },
      body: JSON.stringify(data)
    };
    const res = await fetch(server.url + path, init);
    const body = await res.json();
    assert.equal(res.status, 200, `${path}: ${JSON.stringify(body)}`);
    return body;
  }

  const rateItem = async (code) => (await call(owner, '/api/rate-card')).items.find((r) => r.code === code);

  // Registers a patient with the doctor, pays the fee and gives the token.
  async function arrive(name, phone, extra = {}) {
    const reg = await call(desk, '/api/patients/register', {
      name, phone, ageYears: 41, sex: 'male', doctorId: ids.staff['Dr Kiran Shah'], reason: 'Fever', ...extra
    });
    if (reg.invoice) await call(desk, `/api/billing/invoices/${reg.invoice.id}/pay`, { mode: 'cash', tenderedPaise: 100000000 });
    if (!extra.casualty) await call(desk, `/api/visits/${reg.visit.id}/token`, {});
    return { patientId: reg.patient.id, visitId: reg.visit.id };
  }

  before(async () => {
    server = await startServer();
    await installClinic(server);
    seedStaff(server.dataDir, [
      { name: 'Dr Kiran Shah', role: 'doctor', pin: '3344' },
      { name: 'Meena Iyer', role: 'pharmacist', pin: '1122' },
      { name: 'Nina Paul', role: 'nurse', pin: '5566' },
      { name: 'Rita Das', role: 'receptionist', pin: '7788' },
      { name: 'Lalit Joshi', role: 'lab', pin: '9900' },
      { name: 'Dr Meera Pillai', role: 'doctor', pin: '6677' }
    ]);
    const { staff } = await (await fetch(server.url + '/api/auth/staff')).json();
    ids.staff = Object.fromEntries(staff.map((s) => [s.name, s.id]));
    owner = await signInCookie('Asha Rao', '4826');
    desk = await signInCookie('Rita Das', '7788');
    doctorCookie = await signInCookie('Dr Kiran Shah', '3344');

    doctorBrowser = await launchBrowser(DESKTOP);
    pharmacyBrowser = await launchBrowser(DESKTOP);
    nurseBrowser = await launchBrowser(DESKTOP);
    doctor = await signInAs(server, doctorBrowser, 'Dr Kiran Shah', '3344');
    pharmacy = await signInAs(server, pharmacyBrowser, 'Meena Iyer', '1122');
    nurse = await signInAs(server, nurseBrowser, 'Nina Paul', '5566');

    ids.injection = (await rateItem('PRC-INJ')).id;
    await call(owner, '/api/branding/letterheads', {
      name: 'Evening clinic', clinicName: 'Lakeview Evening OPD', subtitle: 'Mon–Sat, 5–9 pm', registrationNo: 'KA-4471',
      footerText: 'Evenings only', paper: 'A4', marginTopMm: 10, preprinted: false,
      showDoctorBlock: true, showSignature: true, showCreditLine: true
    });
  });

  after(async () => {
    await doctorBrowser?.close();
    await pharmacyBrowser?.close();
    await nurseBrowser?.close();
    await server?.cleanup();
  });

  test('the desk, vitals and a consultation from a template; the paid procedure reaches the nurse live', async () => {
    const ravi = await arrive('Ravi Kumar', '9876500001', { language: 'hi' });
    ids.ravi = ravi;
    const tpl = await call(doctorCookie, '/api/rx-templates', {
      name: 'Fever', diagnosis: 'Viral fever', advice: 'Plenty of fluids', shared: false,
      prescription: [{ drug: 'Paracetamol 650', dose: '1 tab', frequency: '1-0-1', days: 5, instructions: 'After food' }],
      orders: [{ rateItemId: ids.injection, qty: 1 }], advised: [{ rateItemId: 0, text: 'MRI brain' }]
    });
    await call(doctorCookie, `/api/rx-templates/${tpl.id}/star`, {});
    const colleague = await signInCookie('Dr Meera Pillai', '6677');
    await call(colleague, '/api/rx-templates', {
      name: 'Asthma', diagnosis: 'Bronchial asthma', advice: '', shared: true,
      prescription: [{ drug: 'Salbutamol inhaler', dose: '2 puffs', frequency: '', days: 0, instructions: 'If needed (SOS)' }],
      orders: [], advised: []
    });

    await pharmacy.goto(server.url + '/pharmacy');
    await pharmacy.getByRole('heading', { name: 'Pharmacy' }).waitFor();
    await nurse.goto(server.url + '/procedures');
    await nurse.getByText('Nothing waiting.').waitFor();

    // Paid but without vitals: with the nurse, and nobody ready yet.
    await doctor.goto(server.url + '/queue');
    await doctor.getByRole('heading', { name: /^Good (morning|afternoon|evening), Dr\. Kiran Shah$/ }).waitFor();
    await doctor.getByText('Nobody ready yet — 1 patient is with the nurse for vitals.').waitFor();
    await shootBoth(doctor, 'doctor-desk');
    await doctor.getByRole('button', { name: 'Record vitals' }).click();
    const dialog = dialogOf(doctor, 'Record vitals');
    await dialog.getByLabel('Pulse').fill('88');
    // Recording calls the patient in, as the button says.
    await dialog.getByRole('button', { name: 'Record and call in' }).click();
    await doctor.waitForURL(`**/queue/${ravi.visitId}`);
    await doctor.getByRole('heading', { name: 'Ravi Kumar' }).first().waitFor();
    await doctor.getByText('120/80').waitFor();
    await doctor.getByLabel('Complaint').fill('Fever for three days');
    await doctor.getByRole('button', { name: '★ Fever' }).click();
    await doctor.getByText('Fever added 1 drug, 1 test, the advice. Change anything before saving.').waitFor();
    assert.equal(await doctor.getByLabel('Diagnosis', { exact: true }).inputValue(), 'Viral fever');
    assert.equal(await doctor.getByLabel('Drug').inputValue(), 'Paracetamol 650');
    // A colleague's shared template can be copied and applied, not changed.
    await doctor.getByRole('button', { name: 'Templates ▾' }).click();
    const templates = dialogOf(doctor, 'Prescription templates');
    await templates.getByLabel('Search by name or diagnosis').fill('bronchial');
    const shared = templates.locator('li', { hasText: 'Asthma' });
    await shared.getByText('shared by Dr Meera Pillai').waitFor();
    assert.deepEqual(await shared.getByRole('button').allInnerTexts(), ['Copy to mine', 'Apply']);
    await templates.getByLabel('Search by name or diagnosis').fill('nothing like it');
    await templates.getByText('Nothing by that name.').waitFor();
    await templates.getByRole('button', { name: 'Close' }).click();
    // Applying it again adds nothing.
    await doctor.getByRole('button', { name: '★ Fever' }).click();
    await doctor.getByText('Fever had nothing that is not already here. Change anything before saving.').waitFor();
    // A second tap on an item already ordered raises its quantity.
    await doctor.getByRole('button', { name: 'Procedures' }).click();
    await doctor.getByRole('button', { name: 'Order Injection — IM' }).click();
    assert.equal(await doctor.getByLabel('Quantity of Injection — IM').inputValue(), '2');
    await doctor.getByLabel('Quantity of Injection — IM').fill('1');
    // The order names who takes it up once paid.
    await doctor.getByText('→ Nurse').waitFor();
    await doctor.getByText('Sends to reception for payment. The nurse will not see these until it is settled.').waitFor();
    await shootBoth(doctor, 'consultation');

    await doctor.getByRole('button', { name: 'Save & send to billing' }).click();
    await doctor.getByText('Saved. Sent to reception for payment — the nurse sees nothing until it is settled.').waitFor();
    // The orders went with the first save: the button is a plain Save again.
    await doctor.getByRole('button', { name: 'Save', exact: true }).click();
    await doctor.getByText('Saved.', { exact: true }).waitFor();
    const pending = (await call(desk, '/api/billing/pending')).pending.filter((p) => p.patientName === 'Ravi Kumar');
    assert.equal(pending.length, 1, 'one bill for the ordered injection');

    // Once paid, the procedure reaches the nurse's queue live.
    await call(desk, `/api/billing/invoices/${pending[0].invoiceId}/pay`, { mode: 'cash', tenderedPaise: 100000000 });
    await nurse.locator('tbody tr', { hasText: 'Ravi Kumar' }).getByText('Injection — IM').waitFor({ timeout: 10000 });
    await shootBoth(nurse, 'procedures');
    await nurse.getByRole('button', { name: 'Start' }).click();
    await nurse.getByRole('heading', { name: 'In progress' }).waitFor();
    await nurse.getByLabel('Notes').fill('Left deltoid');
    await nurse.getByRole('button', { name: 'Mark done' }).click();
    await nurse.getByText('Nothing waiting.').waitFor();
    await nurse.goto(server.url + '/procedures/done');
    await nurse.getByText('Left deltoid').waitFor();
  });

  test('closing sends the prescription to the pharmacy live; it prints on the chosen letterhead, with the dose in Hindi', async () => {
    const { visitId } = ids.ravi;
    await doctor.goto(server.url + `/queue/${visitId}`);
    await doctor.evaluate(() => {
      window.__prints = 0;
      window.print = () => window.__prints++;
    });
    await doctor.getByRole('button', { name: 'Print & close' }).click();
    await doctor.waitForURL(`**/prescriptions/${visitId}`);
    // It prints, as it says, once the prescription is on the page.
    await doctor.waitForFunction(() => window.__prints === 1);
    // Closing the visit brings its prescription to the pharmacy without a reload.
    await pharmacy.getByText('Paracetamol 650').first().waitFor({ timeout: 10000 });
    await doctor.getByText(HINDI_DOSE).waitFor();
    await doctor.getByText('Advised outside').waitFor();
    assert.equal(await doctor.getByRole('img', { name: /^Barcode P-/ }).count(), 1);

    await doctor.getByLabel('Letterhead').selectOption({ label: 'Evening clinic' });
    await doctor.locator('.print-area').getByText('Lakeview Evening OPD').waitFor();
    await shootBoth(doctor, 'prescription');
    await stubPrint(doctor);
    await doctor.getByRole('button', { name: 'Print' }).last().click();
    assert.equal(await doctor.evaluate(() => window.__printed), 1);
    const text = await printedText(doctor);
    // The procedure ordered at the clinic prints among the investigations done here.
    for (const want of ['Lakeview Evening OPD', 'Reg. KA-4471', 'Paracetamol 650 1 tab', '1-0-1 · After food', '5 days', 'MRI brain', 'Evenings only',
      'Investigations — done here', 'Injection — IM']) {
      assert.ok(text.includes(want), `${want} is printed:\n${text}`);
    }
    // The token is set off from the date by a spaced dot, as every line of the paper is.
    assert.match(text, /\d{4} · Token T-\d{3}/);
    for (const screenOnly of ['Include diagnosis', 'Patient\'s language', 'Good morning']) {
      assert.ok(!text.includes(screenOnly), `${screenOnly} is not printed`);
    }

    // English only prints no translated line.
    await doctor.getByLabel("Patient's language").selectOption({ label: 'English only' });
    assert.equal(await doctor.getByText(HINDI_DOSE).count(), 0);
  });

  test('typed consultation work survives "Preview & print" and is not left by the menu unasked; the prescription table fits', async () => {
    const anita = await arrive('Anita Das', '9876500009');
    await doctor.goto(server.url + `/queue/${anita.visitId}`);
    await doctor.getByRole('heading', { name: 'Anita Das' }).first().waitFor();
    await doctor.getByLabel('Complaint').fill('Sore throat');
    await doctor.getByLabel('Diagnosis', { exact: true }).fill('Pharyngitis');
    const addDrug = doctor.getByRole('button', { name: /Add drug/ });
    for (const [drug, dose, frequency, days, when] of [
      ['Paracetamol 500', '1 tab', '1-1-1', '3', 'After food'],
      ['Amoxicillin 500 capsule', '1 cap', '1-0-1', '5', 'Before food']
    ]) {
      await addDrug.click();
      const fields = (label) => doctor.getByLabel(label, { exact: true }).last();
      await fields('Drug').fill(drug);
      await fields('Dose').fill(dose);
      await fields('Frequency').fill(frequency);
      await fields('Days').fill(days);
      await fields('When').fill(when);
    }

    // Every field of a line is inside the prescription card, at a laptop's width and a phone's.
    const card = doctor.locator('section', { has: doctor.getByRole('heading', { name: 'Prescription', exact: true }) });
    for (const size of [{ width: 1366, height: 768 }, { width: 390, height: 844 }]) {
      await doctor.setViewportSize(size);
      const box = await card.boundingBox();
      for (const label of ['Drug', 'Dose', 'Frequency', 'Days', 'When']) {
        const field = await doctor.getByLabel(label, { exact: true }).last().boundingBox();
        assert.ok(field.x >= box.x && field.x + field.width <= box.x + box.width, `${label} inside the card at ${size.width} px`);
      }
      const drug = doctor.getByLabel('Drug', { exact: true }).last();
      assert.ok(await drug.evaluate((el) => el.scrollWidth <= el.clientWidth), `the drug name is whole at ${size.width} px`);
      assert.equal(await doctor.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, `no sideways scroll at ${size.width} px`);
    }
    await doctor.setViewportSize(DESKTOP);
    await shootBoth(doctor, 'consultation-typed');

    // Leaving by the menu asks first; staying keeps everything typed.
    const asked = [];
    doctor.once('dialog', (d) => {
      asked.push(d.message());
      d.dismiss();
    });
    await doctor.locator('nav a[href="/queue"]').first().click();
    await doctor.waitForTimeout(300);
    assert.deepEqual(asked, ['What you typed here is not saved. Leave this page and lose it?']);
    assert.equal(new URL(doctor.url()).pathname, `/queue/${anita.visitId}`);
    assert.equal(await doctor.getByLabel('Complaint').inputValue(), 'Sore throat');
    // Closing the tab or reloading gets the browser's own question.
    assert.equal(await doctor.evaluate(() => {
      const e = new Event('beforeunload', { cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    }), true);

    // The preview shows what was typed, saved on the way; Back finds it all there.
    const saved = doctor.waitForRequest((r) => r.url().endsWith(`/api/visits/${anita.visitId}/consultation`));
    await doctor.getByRole('button', { name: 'Preview & print' }).click();
    assert.equal((await saved).postDataJSON().prescription.length, 2);
    await doctor.waitForURL(`**/prescriptions/${anita.visitId}`);
    await doctor.locator('.print-area').getByText('Amoxicillin 500 capsule').waitFor();
    assert.equal(await doctor.getByText('No medicines prescribed.').count(), 0);
    await doctor.goBack();
    await doctor.waitForURL(`**/queue/${anita.visitId}`);
    await doctor.getByRole('heading', { name: 'Anita Das' }).first().waitFor();
    assert.equal(await doctor.getByLabel('Complaint').inputValue(), 'Sore throat');
    assert.equal(await doctor.getByLabel('Drug', { exact: true }).first().inputValue(), 'Paracetamol 500');
    // Nothing typed since the save: leaving asks nothing.
    await doctor.locator('nav a[href="/queue"]').first().click();
    await doctor.waitForURL(/\/queue$/);

    // The certificate form asks too once something is typed in it.
    await doctor.goto(server.url + `/queue/${anita.visitId}/certificate`);
    await doctor.getByRole('heading', { name: 'New certificate' }).waitFor();
    await doctor.getByLabel('Remarks').fill('Rest at home');
    doctor.once('dialog', (d) => {
      asked.push(d.message());
      d.accept();
    });
    await doctor.getByRole('link', { name: 'Back' }).click();
    await doctor.waitForURL(`**/queue/${anita.visitId}`);
    assert.equal(asked.length, 2);
  });

  test('a certificate is previewed, issued, printed on a letterhead and cancelled', async () => {
    const { visitId } = ids.ravi;
    await doctor.goto(server.url + `/queue/${visitId}/certificate`);
    await doctor.getByRole('heading', { name: 'New certificate' }).waitFor();
    // The fitness-for-an-activity certificate has no diagnosis field.
    await doctor.getByRole('button', { name: 'Fitness for an activity' }).click();
    assert.equal(await doctor.getByLabel('Diagnosis').count(), 0);
    await doctor.getByRole('button', { name: 'Medical leave' }).click();
    assert.equal(await doctor.getByLabel('Diagnosis', { exact: true }).inputValue(), 'Viral fever');
    const issue = doctor.getByRole('button', { name: 'Issue & print' });
    await doctor.waitForFunction(() => !document.querySelector('button:disabled')?.textContent.includes('Issue & print'));
    await shootBoth(doctor, 'certificate-form');
    await doctor.evaluate(() => {
      window.__prints = 0;
      window.print = () => window.__prints++;
    });
    await issue.click();
    await doctor.waitForURL('**/certificates/*');
    await doctor.waitForFunction(() => window.__prints === 1);
    await doctor.getByText('Medical certificate').waitFor();
    await doctor.getByLabel('Letterhead').selectOption({ label: 'Evening clinic' });
    await doctor.locator('.print-area').getByText('Lakeview Evening OPD').waitFor();
    const text = await printedText(doctor);
    assert.ok(text.includes('Medical certificate') && text.includes('Lakeview Evening OPD'), text);
    assert.ok(text.includes('Viral fever'), text);

    await doctor.getByRole('button', { name: 'Cancel certificate' }).click();
    const dlg = dialogOf(doctor, 'Cancel this certificate?');
    assert.ok(await dlg.getByRole('button', { name: 'Cancel certificate' }).isDisabled());
    await dlg.getByLabel('Reason').fill('Wrong dates — reissued');
    await dlg.getByRole('button', { name: 'Cancel certificate' }).click();
    await doctor.getByText('Cancelled by Dr Kiran Shah — Wrong dates — reissued. It prints marked cancelled.').waitFor();
    assert.equal(await doctor.getByRole('button', { name: 'Cancel certificate' }).count(), 0);
    await shootBoth(doctor, 'certificate');
  });

  test('a casualty case runs from open to close', async () => {
    const { visitId } = await arrive('Suresh Naik', '9876500002', { casualty: true, reason: 'Bike fall' });
    await doctor.goto(server.url + '/casualty');
    const arrived = doctor.locator('section', { has: doctor.getByRole('heading', { name: 'Just arrived' }) });
    await arrived.getByText('Suresh Naik').waitFor();
    // Arrival on the clinic's clock, not the stored UTC one.
    const { waiting } = await call(doctorCookie, '/api/casualty');
    const ist = new Date(waiting.find((w) => w.visitId === visitId).arrivedAt)
      .toLocaleTimeString('en-GB', { timeZone: 'Asia/Kolkata', hour: '2-digit', minute: '2-digit' });
    await arrived.locator('tbody tr', { hasText: 'Suresh Naik' }).locator('td').nth(3).getByText(ist, { exact: true }).waitFor();
    await arrived.getByRole('button', { name: 'Start case sheet' }).click();
    const start = dialogOf(doctor, 'Start a case sheet');
    await start.getByText('Medico-legal — the police must be intimated.').waitFor();
    await start.getByLabel('Brought by').fill('  Passer-by  ');
    await start.getByRole('button', { name: 'Open the sheet' }).click();
    await doctor.getByText("Suresh Naik's case sheet is open.").waitFor();
    const sheet = doctor.locator('section', { has: doctor.getByRole('heading', { name: 'Case sheet' }) });
    assert.equal(await sheet.getByLabel('Brought by').inputValue(), 'Passer-by');

    // Medico-legal: closing waits for the police intimation.
    const close = doctor.getByRole('button', { name: 'Close case & send bill' });
    await doctor.getByText('Medico-legal case. Police intimation is required before this case can be closed.').waitFor();
    assert.ok(await close.isDisabled());
    const intimate = doctor.getByRole('button', { name: 'Record intimation now' });
    await sheet.getByLabel('Police station intimated').fill('Koramangala');
    assert.ok(await intimate.isDisabled(), 'needs the intimation number too');
    await sheet.getByLabel('Intimation no.').fill('41/2026');
    await sheet.getByLabel('Treatment given').fill('Cleaned and sutured');
    await intimate.click();
    await doctor.getByText(/^Intimated \d{2}:\d{2}$/).waitFor();
    await enabled(close);

    // Notes typed and not saved stay through changes to the bill, and are saved on closing.
    await sheet.getByLabel('On arrival').fill('Laceration, left forearm');
    await doctor.getByLabel('Quantity of Suturing').fill('3');
    await doctor.getByRole('button', { name: 'Add Suturing' }).click();
    await doctor.locator('tbody tr', { hasText: 'Suturing' }).getByText('₹600.00').waitFor();
    await doctor.getByLabel('Description').fill('Tetanus toxoid');
    await doctor.getByLabel('Amount ₹').fill('45.50');
    await doctor.getByRole('button', { name: 'Add', exact: true }).click();
    await doctor.locator('tbody tr', { hasText: 'Tetanus toxoid' }).getByText('custom').waitFor();
    // Opening the sheet charged the attendance (₹800.00); the bill follows each line.
    await doctor.locator('div', { hasText: /^Bill so far₹1,445\.50$/ }).waitFor();
    assert.equal(await sheet.getByLabel('On arrival').inputValue(), 'Laceration, left forearm');
    await shootBoth(doctor, 'casualty');
    // The unsaved sheet is not left by the menu unasked.
    let asked = '';
    doctor.once('dialog', (d) => {
      asked = d.message();
      d.dismiss();
    });
    await doctor.locator('nav a[href="/queue"]').first().click();
    await doctor.waitForTimeout(300);
    assert.equal(asked, 'What you typed here is not saved. Leave this page and lose it?');
    assert.equal(new URL(doctor.url()).pathname, '/casualty');

    await close.click();
    await doctor.getByText('Case closed. The bill is with reception.').waitFor();
    await doctor.getByText('closed — read only').waitFor();
    assert.ok(await sheet.getByLabel('Treatment given').isDisabled());
    assert.equal(await doctor.getByRole('heading', { name: 'Add a charge' }).count(), 0);
    const kase = await call(doctorCookie, `/api/casualty/${visitId}`);
    assert.ok(kase.closedAt);
    assert.equal(kase.treatment, 'Cleaned and sutured');
    assert.equal(kase.onArrival, 'Laceration, left forearm');
  });

  test('a result entered at the lab reaches the results page live and opens in the report drawer', async () => {
    const lab = await signInCookie('Lalit Joshi', '9900');
    const { visitId, patientId } = await arrive('Gita Rao', '9876500004');
    const sugar = await rateItem('LAB-BSF');
    const saved = await call(doctorCookie, `/api/visits/${visitId}/consultation`, { orders: [{ rateItemId: sugar.id, qty: 1 }] });
    await call(desk, `/api/billing/invoices/${saved.invoice.id}/pay`, { mode: 'cash', tenderedPaise: 100000000 });
    const order = (await call(lab, '/api/lab/queue')).queue.find((o) => o.patientName === 'Gita Rao');

    await doctor.goto(server.url + '/results');
    await doctor.getByRole('heading', { name: 'Lab results' }).waitFor();
    await doctor.waitForLoadState('networkidle');
    await call(lab, `/api/orders/${order.orderId}/complete`, {
      values: [{ analyte: 'Blood Sugar (Fasting)', value: 132, text: '', unit: 'mg/dL', refLow: 70, refHigh: 100 }], remarks: 'Fasting 10 h'
    });
    const row = doctor.locator('tbody tr', { hasText: 'Gita Rao' });
    await row.waitFor({ timeout: 10000 });
    const form = new FormData();
    form.set('file', new Blob([tinyPNG(64)], { type: 'image/png' }), 'strip.png');
    const attached = await fetch(server.url + `/api/orders/${order.orderId}/report`, {
      method: 'POST', headers: { Cookie: lab, Origin: server.url }, body: form
    });
    assert.equal(attached.status, 200, await attached.text());
    await doctor.getByRole('button', { name: /^Out of range \(\d+\)$/ }).click();
    await row.getByRole('button', { name: 'Report' }).click();

    const drawer = doctor.getByRole('dialog', { name: 'Report' });
    await drawer.getByText('Blood Sugar (Fasting)').first().waitFor();
    const value = drawer.locator('tbody tr', { hasText: 'Blood Sugar (Fasting)' });
    await value.getByText('132').waitFor();
    await value.getByText('High').waitFor();
    await value.getByText('70 – 100').waitFor();
    await drawer.getByText('Remarks.').waitFor();
    await drawer.getByText('Previous · none').waitFor();
    await shootBoth(doctor, 'report-drawer');

    // Printed from the drawer, the paper says whose result it is and who ordered it, read as it prints.
    await doctor.emulateMedia({ media: 'print' });
    await doctor.evaluate(() => {
      window.print = () => (window.__paper = document.querySelector('.print-area')?.innerText ?? '');
    });
    await drawer.getByRole('button', { name: 'Print', exact: true }).click();
    await doctor.waitForFunction(() => window.__paper !== undefined);
    const paper = await doctor.evaluate(() => window.__paper);
    await doctor.emulateMedia({ media: 'screen' });
    for (const line of [/Blood Sugar \(Fasting\)/, /Gita Rao, .+ · P-\d+ · .+ · ordered by Dr Kiran Shah/, /Entered .+ · Lalit Joshi/, /Remarks\. Fasting 10 h/, /132/]) {
      assert.match(paper, line);
    }

    // The scan opens with the viewing tools; its own window asks for that file.
    await drawer.getByRole('button', { name: 'Scan 1 · strip.png' }).click();
    await drawer.getByRole('img', { name: 'strip.png' }).first().waitFor();
    await drawer.getByRole('button', { name: 'Download' }).waitFor();
    await doctor.evaluate(() => {
      window.__opened = [];
      window.open = (...args) => window.__opened.push(args);
    });
    await drawer.getByRole('button', { name: '⧉ Own window' }).click();
    assert.deepEqual(await doctor.evaluate(() => window.__opened), [
      [`/viewer/lab/${order.orderId}?file=1`, 'corvantile-viewer', 'popup,width=1200,height=900']
    ]);
    await doctor.keyboard.press('Escape');
    await drawer.waitFor({ state: 'detached' });

    // On paper the report is one sheet, once, whichever page the drawer
    // opened over: the page behind takes no paper, and the drawer is not
    // repeated on every sheet the page behind would fill.
    for (const path of ['/results', `/queue/${visitId}`, `/patients/${patientId}`]) {
      await doctor.goto(server.url + path);
      await doctor.waitForLoadState('networkidle');
      const opener = path === '/results' ? row.getByRole('button', { name: 'Report' }) : doctor.getByRole('button', { name: 'Report', exact: true }).first();
      if (path === '/results') await doctor.getByRole('button', { name: /^Out of range \(\d+\)$/ }).click();
      await opener.click();
      await drawer.getByText('Remarks.').waitFor();
      // The browser's print is asked for what is marked to print; a copy of
      // it is kept, as it stood, for the page to be printed to a PDF.
      await doctor.evaluate(() => {
        window.print = () => {
          const area = document.querySelector('.print-area');
          area.after(area.cloneNode(true));
          window.__kept = true;
        };
      });
      await drawer.getByRole('button', { name: 'Print', exact: true }).click();
      await doctor.waitForFunction(() => window.__kept === true);
      const text = await printedText(doctor);
      const sheets = text.split('\f').filter((s) => s.trim() !== '');
      assert.equal(sheets.length, 1, `${path}: ${sheets.length} sheets`);
      assert.equal(text.match(/Remarks\. Fasting 10 h/g)?.length, 1, `${path}: the report once`);
      assert.match(text, /Gita Rao, .+ · ordered by Dr Kiran Shah/, path);
      assert.match(text, /Blood Sugar \(Fasting\)/, path);
      await doctor.keyboard.press('Escape');
      await drawer.waitFor({ state: 'detached' });
    }
  });

  test('two read X-rays and two lab results of one patient all reach the results page, the desk and the consultation, flagged only where compared with a range', async () => {
    const lab = await signInCookie('Lalit Joshi', '9900');
    // The doctor reads films too.
    sqlite(server.dataDir, `UPDATE staff SET reports_radiology = 1 WHERE id = ${ids.staff['Dr Kiran Shah']};`);
    await call(owner, '/api/rate-card', {
      code: 'XR-CH', name: 'X-ray chest PA', category: 'procedure', routesTo: 'none', resultType: 'none', modality: 'xray', ratePaise: 40000
    });
    const xray = await rateItem('XR-CH');
    const hari = await arrive('Hari Menon', '9876500011');
    for (const _ of [1, 2]) {
      const bill = await call(desk, '/api/billing/invoices', { patientId: hari.patientId, visitId: hari.visitId, lines: [{ rateItemId: xray.id, qty: 1 }] });
      await call(desk, `/api/billing/invoices/${bill.id}/pay`, { mode: 'cash', tenderedPaise: 100000000 });
    }
    const studies = (await call(doctorCookie, '/api/radiology')).studies.filter((s) => s.patientName === 'Hari Menon');
    assert.equal(studies.length, 2);
    for (const [i, study] of studies.entries()) {
      await call(doctorCookie, `/api/radiology/${study.id}/take-in`, { pregnant: 'no', doctorAgreed: false });
      await call(doctorCookie, `/api/radiology/${study.id}/taken`, {});
      await call(doctorCookie, `/api/radiology/${study.id}/report`, {
        clinical: 'Cough', findings: 'Patchy opacity.', impression: i ? 'Right lower lobe pneumonia' : 'Clear lung fields', sign: true
      });
    }
    const sugar = await rateItem('LAB-BSF');
    const cbc = await rateItem('LAB-CBC');
    const saved = await call(doctorCookie, `/api/visits/${hari.visitId}/consultation`, {
      orders: [{ rateItemId: sugar.id, qty: 1 }, { rateItemId: cbc.id, qty: 1 }]
    });
    await call(desk, `/api/billing/invoices/${saved.invoice.id}/pay`, { mode: 'cash', tenderedPaise: 100000000 });
    const orders = (await call(lab, '/api/lab/queue')).queue.filter((o) => o.patientName === 'Hari Menon');
    const orderOf = (test) => orders.find((o) => o.description.startsWith(test)).orderId;
    await call(lab, `/api/orders/${orderOf('Blood Sugar')}/complete`, {
      values: [{ analyte: 'Blood Sugar (Fasting)', value: 210, text: '', unit: 'mg/dL', refLow: 70, refHigh: 100 }], remarks: ''
    });
    // Typed without a range: nothing to compare, so no flag.
    await call(lab, `/api/orders/${orderOf('CBC')}/complete`, {
      values: [
        { analyte: 'Total leucocyte count', value: 14800, text: '', unit: '/cumm', refLow: null, refHigh: null },
        { analyte: 'Haemoglobin', value: 11.2, text: '', unit: 'g/dL', refLow: null, refHigh: null }
      ], remarks: ''
    });
    const unflagged = ['Right lower lobe pneumonia', 'Clear lung fields', 'Total leucocyte count 14800, Haemoglobin 11.2'];
    const expected = [...unflagged, 'Blood Sugar (Fasting) 210'];

    await doctor.goto(server.url + '/results');
    const rows = doctor.locator('tbody tr', { hasText: 'Hari Menon' });
    for (const text of expected) await rows.filter({ hasText: text }).waitFor();
    assert.equal(await rows.count(), 4);
    for (const text of unflagged) assert.equal(await rows.filter({ hasText: text }).locator('td').nth(3).innerText(), '', text);
    await rows.filter({ hasText: 'Blood Sugar (Fasting) 210' }).locator('td').nth(3).getByText('high').waitFor();
    await shootBoth(doctor, 'results-mixed');
    // Not known to be normal, they all need the doctor's eye.
    await doctor.getByRole('button', { name: /^Out of range \(\d+\)$/ }).click();
    for (const text of expected) await rows.filter({ hasText: text }).waitFor();
    await doctor.getByRole('button', { name: /^All \(\d+\)$/ }).click();

    await doctor.goto(server.url + '/queue');
    const justIn = doctor.locator('section', { has: doctor.getByRole('heading', { name: 'Results just in' }) });
    for (const text of expected) await justIn.getByText(text, { exact: false }).waitFor();
    assert.equal(await justIn.getByText('Nothing back yet.').count(), 0);

    await doctor.goto(server.url + `/queue/${hari.visitId}`);
    const recent = doctor.locator('section', { has: doctor.getByRole('heading', { name: 'Recent results' }) });
    for (const text of expected) await recent.getByText(text, { exact: false }).waitFor();
    assert.equal(await recent.getByRole('button', { name: 'Report' }).count(), 4);
    // Only the high sugar carries a badge.
    assert.deepEqual(await recent.locator('li span.rounded-full').allInnerTexts(), ['high']);
    // A read film opens its report in the drawer.
    await recent.locator('li', { hasText: 'Right lower lobe pneumonia' }).getByRole('button', { name: 'Report' }).click();
    const drawer = doctor.getByRole('dialog', { name: 'Report' });
    await drawer.getByText('Right lower lobe pneumonia').first().waitFor();
    await doctor.keyboard.press('Escape');
    await drawer.waitFor({ state: 'detached' });
  });

  test('the desk counts the visits closed today, greets by the clinic hour and fits a phone', async () => {
    const phone = await launchBrowser(PHONE);
    try {
      const page = await signInAs(server, phone, 'Dr Kiran Shah', '3344');
      const today = new Date().toLocaleDateString('en-CA', { timeZone: 'Asia/Kolkata' });
      const seenTile = page.locator('div.rounded-xl', { hasText: 'Seen today' }).locator('div.text-2xl');
      const seenNow = async () => {
        await page.goto(server.url + '/queue');
        await page.getByRole('heading', { name: 'My queue' }).waitFor();
        await page.waitForLoadState('networkidle');
        return Number(await seenTile.innerText());
      };
      for (const [clock, words] of [['21:27', 'Good evening'], ['00:10', 'Good evening'], ['09:05', 'Good morning'], ['13:30', 'Good afternoon']]) {
        await page.clock.setFixedTime(new Date(`${today}T${clock}:00+05:30`));
        await page.goto(server.url + '/queue');
        await page.getByRole('heading', { name: `${words}, Dr. Kiran Shah` }).waitFor();
      }

      const before = await seenNow();
      const { visitId } = await arrive('Kavya Nair', '9876500012');
      await call(doctorCookie, `/api/visits/${visitId}/vitals`, { bpSystolic: 118, bpDiastolic: 78 });
      // Ready to be seen: its button stays on a phone's screen.
      await page.goto(server.url + '/queue');
      const button = page.locator('tbody tr', { hasText: 'Kavya Nair' }).getByRole('link', { name: 'Call in' });
      await button.waitFor();
      const box = await button.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= PHONE.width, JSON.stringify(box));
      await shootBoth(page, 'doctor-desk-phone');
      await call(doctorCookie, `/api/visits/${visitId}/consultation`, { diagnosis: 'Viral fever' });
      await call(doctorCookie, `/api/visits/${visitId}/close`, {});
      assert.equal(await seenNow(), before + 1, 'a closed visit leaves the queue and counts as seen');
    } finally {
      await phone.close();
    }
  });

  test('a visit with its fee unpaid is shown as awaiting payment and only viewed', async () => {
    const reg = await call(desk, '/api/patients/register', {
      name: 'Arun Varma', phone: '9876500005', ageYears: 29, sex: 'male', doctorId: ids.staff['Dr Kiran Shah'], reason: 'Cough'
    });
    const due = `Awaiting payment · ₹${(reg.invoice.totalPaise / 100).toFixed(2)}`;
    await doctor.goto(server.url + '/queue');
    const waiting = doctor.locator('tbody tr', { hasText: 'Arun Varma' });
    await waiting.getByText(due).waitFor();
    await call(doctorCookie, `/api/visits/${reg.visit.id}/vitals`, { bpSystolic: 118, bpDiastolic: 78 });
    await waiting.getByRole('link', { name: 'View' }).waitFor({ timeout: 10000 });
    assert.equal(await waiting.getByRole('link', { name: 'Call in' }).count(), 0);
    await waiting.getByText(due).waitFor();
  });

  test('what is typed and ordered while a save is on its way is kept for the next save', async () => {
    const { visitId } = await arrive('Gita Nair', '9876500006');
    await call(doctorCookie, `/api/visits/${visitId}/vitals`, { bpSystolic: 118, bpDiastolic: 78 });
    await doctor.goto(server.url + `/queue/${visitId}`);
    await doctor.getByLabel('Complaint').fill('Cough');

    // The save is held at the network until the doctor has typed on.
    let release;
    const held = new Promise((r) => (release = r));
    let sent;
    const seen = new Promise((r) => (sent = r));
    await doctor.route(`**/api/visits/${visitId}/consultation`, async (route) => {
      sent();
      await held;
      await route.continue();
    });
    await doctor.getByRole('button', { name: 'Save', exact: true }).click();
    await seen;
    await doctor.getByLabel('Examination').fill('Chest clear');
    await doctor.getByRole('button', { name: 'Procedures' }).click();
    await doctor.getByRole('button', { name: 'Order Injection — IM' }).click();
    const reloaded = doctor.waitForResponse((r) => r.url().endsWith(`/api/visits/${visitId}/certificates`));
    release();
    await doctor.getByText('Saved.', { exact: true }).waitFor();
    await reloaded;
    await doctor.unroute(`**/api/visits/${visitId}/consultation`);

    assert.equal(await doctor.getByLabel('Complaint').inputValue(), 'Cough');
    assert.equal(await doctor.getByLabel('Examination').inputValue(), 'Chest clear');
    assert.equal(await doctor.getByLabel('Quantity of Injection — IM').inputValue(), '1');
    await doctor.getByRole('button', { name: 'Save & send to billing' }).click();
    await doctor.getByText('Saved. Sent to reception for payment — the nurse sees nothing until it is settled.').waitFor();
    const visit = await call(doctorCookie, `/api/visits/${visitId}`);
    assert.equal(visit.consultation.examination, 'Chest clear');
    const pending = (await call(desk, '/api/billing/pending')).pending.filter((p) => p.patientName === 'Gita Nair');
    assert.equal(pending.length, 1, 'the injection tapped during the save is billed');
  });

  test('vitals: the form starts at the normals and sends only what was measured', async () => {
    const { visitId } = await arrive('Lata Menon', '9876500003');
    const lata = nurse.locator('tbody tr', { hasText: 'Lata Menon' });
    await nurse.goto(server.url + `/vitals?visit=${visitId}`);
    await nurse.getByText('Prefilled from clinic normals').waitFor();
    assert.equal(await nurse.getByLabel('BP systolic').inputValue(), '120');
    await nurse.getByLabel('Pulse').fill('0');
    await nurse.getByLabel('Weight kg').fill('61.5');
    await shootBoth(nurse, 'vitals');
    await nurse.getByRole('button', { name: 'Save vitals' }).click();
    await nurse.getByText('Vitals recorded for Lata Menon.').waitFor();
    await lata.waitFor({ state: 'detached' });
    const visit = await call(doctorCookie, `/api/visits/${visitId}`);
    assert.equal(visit.vitals.systolic, 120);
    assert.equal(visit.vitals.weightKg, 61.5);
    assert.equal(visit.vitals.pulse, undefined, 'a pulse of 0 is not sent');

    // A visit that no longer waits opens no form.
    await nurse.goto(server.url + `/vitals?visit=${visitId}`);
    await nurse.getByRole('heading', { name: 'Waiting for vitals' }).waitFor();
    await nurse.waitForLoadState('networkidle');
    assert.equal(await lata.count(), 0);
    assert.equal(await nurse.getByRole('button', { name: 'Save vitals' }).count(), 0);
  });

  test('a certificate diagnosis typed before the visit loads is kept', async () => {
    const { visitId } = ids.ravi;
    let release;
    const held = new Promise((r) => (release = r));
    await doctor.route(`**/api/visits/${visitId}`, async (route) => {
      await held;
      await route.continue();
    });
    try {
      await doctor.goto(server.url + `/queue/${visitId}/certificate`);
      await doctor.getByLabel('Diagnosis').fill('Acute gastritis');
      const loaded = doctor.waitForResponse((r) => r.url().endsWith(`/api/visits/${visitId}`));
      release();
      await loaded;
      await doctor.getByText('Ravi Kumar ·', { exact: false }).first().waitFor();
      assert.equal(await doctor.getByLabel('Diagnosis').inputValue(), 'Acute gastritis');
    } finally {
      await doctor.unroute(`**/api/visits/${visitId}`);
    }
  });

  test('vitals typed before the clinic normals arrive are kept', async () => {
    const { visitId } = await arrive('Mohan Rao', '9876500007');
    let release;
    const held = new Promise((r) => (release = r));
    await nurse.route('**/api/vitals/defaults', async (route) => {
      await held;
      await route.continue();
    });
    try {
      await nurse.goto(server.url + `/vitals?visit=${visitId}`);
      await nurse.getByLabel('Pulse').fill('96');
      const normals = nurse.waitForResponse((r) => r.url().endsWith('/api/vitals/defaults'));
      release();
      await normals;
      await nurse.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      assert.equal(await nurse.getByLabel('Pulse').inputValue(), '96');
    } finally {
      await nurse.unroute('**/api/vitals/defaults');
    }
  });

  test("after midnight last night's patient waiting for vitals is on the nurse's list and counted on the doctor's desk, marked with its day", async () => {
    const reg = await call(desk, '/api/patients/register', {
      name: 'Suresh Babu', phone: '9876500031', ageYears: 52, sex: 'male', doctorId: ids.staff['Dr Meera Pillai'], reason: 'Cough'
    });
    if (reg.invoice) await call(desk, `/api/billing/invoices/${reg.invoice.id}/pay`, { mode: 'cash', tenderedPaise: 100000000 });
    const { token } = await call(desk, `/api/visits/${reg.visit.id}/token`, {});
    // Came at 23:41 yesterday on the clinic's clock.
    const day = new Date(Date.now() - 86_400_000).toLocaleDateString('en-CA', { timeZone: 'Asia/Kolkata' });
    sqlite(server.dataDir, `UPDATE visits SET token_date = '${day}', arrived_at = '${day} 18:11:00' WHERE id = ${reg.visit.id};`);

    const meeraBrowser = await launchBrowser(DESKTOP);
    try {
      const meera = await signInAs(server, meeraBrowser, 'Dr Meera Pillai', '6677');
      await meera.goto(server.url + '/queue');
      await meera.getByText('Nobody ready yet — 1 patient is with the nurse for vitals.').waitFor();
      await meera.getByText('0 patients today · 1 from yesterday · 1 waiting', { exact: true }).waitFor();
      const withNurse = meera.locator('tbody tr', { hasText: 'Suresh Babu' });
      await withNurse.getByText('Yesterday', { exact: true }).waitFor();
      await meera.getByText('1 with the nurse first · 1 from yesterday').waitFor();
      await shootBoth(meera, 'doctor-desk-yesterday-with-nurse');

      await nurse.goto(server.url + '/vitals');
      const row = nurse.locator('tbody tr', { hasText: 'Suresh Babu' });
      await row.getByText('Yesterday', { exact: true }).waitFor();
      assert.match(await row.locator('td').first().innerText(), new RegExp(`${token}\\s*Yesterday`));
      await nurse.getByText(/^\d+ to record · 1 from yesterday$/).waitFor();
      await shootBoth(nurse, 'vitals-yesterday');
      await row.getByRole('button', { name: 'Record' }).click();
      await nurse.getByRole('button', { name: 'Save vitals' }).click();
      await nurse.getByText('Vitals recorded for Suresh Babu.').waitFor();
      await row.waitFor({ state: 'detached' });

      // Ready for the doctor now, still marked with its day.
      const ready = meera.locator('tbody tr', { hasText: 'Suresh Babu' }).filter({ has: meera.getByRole('link', { name: 'Call in' }) });
      await ready.getByText('Yesterday', { exact: true }).waitFor();
      await meera.getByText('0 patients today · 1 from yesterday · 1 waiting', { exact: true }).waitFor();
      assert.equal(await meera.getByText('Nobody ready yet', { exact: false }).count(), 0);
      // The day's prescriptions list keeps the visit too, marked alike.
      await meera.goto(server.url + '/prescriptions');
      await meera.locator('tbody tr', { hasText: 'Suresh Babu' }).getByText('Yesterday', { exact: true }).waitFor();
    } finally {
      await meeraBrowser.close();
    }
  });

  test("a procedure of last night's visit waits on the nurse's bench marked with its day", async () => {
    const reg = await call(desk, '/api/patients/register', {
      name: 'Lakshmi Devi', phone: '9876500032', ageYears: 61, sex: 'female', doctorId: ids.staff['Dr Meera Pillai'], reason: 'Wound'
    });
    if (reg.invoice) await call(desk, `/api/billing/invoices/${reg.invoice.id}/pay`, { mode: 'cash', tenderedPaise: 100000000 });
    await call(desk, `/api/visits/${reg.visit.id}/token`, {});
    const day = new Date(Date.now() - 86_400_000).toLocaleDateString('en-CA', { timeZone: 'Asia/Kolkata' });
    // Yesterday's token of its own number, apart from any moved there before.
    sqlite(server.dataDir, `UPDATE visits SET token_date = '${day}', token = 'T-090', arrived_at = '${day} 16:40:00' WHERE id = ${reg.visit.id};
      INSERT INTO orders (visit_id, kind, description, status, ordered_by, released_at)
        VALUES (${reg.visit.id}, 'procedure', 'Wound dressing', 'in_queue', ${ids.staff['Dr Meera Pillai']}, '${day} 16:50:00');`);

    await nurse.goto(server.url + '/procedures');
    const row = nurse.locator('tbody tr', { hasText: 'Lakshmi Devi' });
    await row.getByText('Yesterday', { exact: true }).waitFor();
    await row.getByRole('button', { name: 'Start' }).click();
    await nurse.getByText(/ · Yesterday$/).waitFor();
  });
});

