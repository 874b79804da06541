// The patient pages in a real browser against the real server: the
// directory with its search and filters, one record with its timeline, lab
// trend, problem list and medicines, what each role is shown, and a child's
// vaccination card from the date of birth to recording doses. The clinic and
// its history are seeded through the API.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { DESKTOP, apiCall, installClinic, launchBrowser, probe, shootBoth, signInAs, startServer } from '../harness.js';

const found = await probe();

// The open dialog whose heading is title.
const openDialog = (page, title) => page.locator('dialog[open]', { has: page.getByRole('heading', { name: title }) });
const reason = found.blocked ?? found.missing;

const pad = (n) => String(n).padStart(2, '0');
function dayAhead(n) {
  const d = new Date();
  d.setDate(d.getDate() + n);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

describe('patient pages', { skip: reason ?? false }, () => {
  let server;
  const browsers = [];
  const pages = {}; // by role: owner, desk, nurse, doctor, lab
  const ids = {};
  const call = (page, path, data) => apiCall(server, page, path, data);

  async function signIn(role, name, pin) {
    const browser = await launchBrowser(DESKTOP);
    browsers.push(browser);
    pages[role] = await signInAs(server, browser, name, pin);
  }

  // A visit of the patient with the doctor, billed for the lab test and
  // paid, its result recorded by the lab.
  async function labVisit(patient, values) {
    const { visit, invoice } = await call(pages.desk, '/api/patients/register', { ...patient, doctorId: ids.doctor, reason: 'tired' });
    if (invoice) await call(pages.desk, `/api/billing/invoices/${invoice.id}/pay`, { mode: 'cash' });
    const bill = await call(pages.desk, '/api/billing/invoices', { patientId: visit.patientId, visitId: visit.id, lines: [{ rateItemId: ids.hb, qty: 1 }] });
    await call(pages.desk, `/api/billing/invoices/${bill.id}/pay`, { mode: 'cash' });
    const order = (await call(pages.lab, '/api/lab/queue')).queue.find((r) => r.visitId === visit.id).orderId;
    await call(pages.lab, `/api/orders/${order}/complete`, { values });
    return visit;
  }

  before(async () => {
    server = await startServer();
    await installClinic(server);
    await signIn('owner', 'Asha Rao', '4826');
    const add = (body) => call(pages.owner, '/api/staff', { active: true, ...body });
    await add({ name: 'Dr Kiran Shah', role: 'doctor', speciality: 'General medicine', practises: true, pin: '3344' });
    await add({ name: 'Rita Desk', role: 'receptionist', pin: '7788' });
    await add({ name: 'Nisha Nurse', role: 'nurse', pin: '5566' });
    await add({ name: 'Lata Nair', role: 'lab', pin: '2211' });
    ids.doctor = (await call(pages.owner, '/api/staff')).staff.find((s) => s.name === 'Dr Kiran Shah').id;
    await call(pages.owner, '/api/rate-card', {
      code: 'HB', name: 'Haemoglobin', category: 'lab', routesTo: 'lab', ratePaise: 20000, resultType: 'number', unit: 'g/dL', refLow: 12, refHigh: 16, tube: 'edta'
    });
    ids.hb = (await call(pages.owner, '/api/rate-card')).items.find((i) => i.code === 'HB').id;
    await signIn('desk', 'Rita Desk', '7788');
    await signIn('nurse', 'Nisha Nurse', '5566');
    await signIn('doctor', 'Dr Kiran Shah', '3344');
    await signIn('lab', 'Lata Nair', '2211');

    // Ravi: two results of haemoglobin (one of platelets), a diagnosis and a medicine.
    const ravi = { phone: '98765 43210', name: 'Ravi Kumar', ageYears: 40, sex: 'male' };
    const first = await labVisit(ravi, [
      { analyte: 'Haemoglobin', value: 10.1, unit: 'g/dL', refLow: 12, refHigh: 16 },
      { analyte: 'Platelets', value: 250, unit: 'x10^3/uL', refLow: 150, refHigh: 400 }
    ]);
    ids.ravi = first.patientId;
    await call(pages.doctor, `/api/visits/${first.id}/consultation`, {
      diagnosis: 'Iron deficiency anaemia',
      prescription: [{ drug: 'Ferrous sulphate 200 mg', dose: '1 tab', frequency: 'OD', days: 30, instructions: 'After food' }]
    });
    await labVisit({ ...ravi, patientId: ids.ravi }, [{ analyte: 'Haemoglobin', value: 12.4, unit: 'g/dL', refLow: 12, refHigh: 16 }]);

    // Meena owes her registration: left unpaid.
    ids.meena = (await call(pages.desk, '/api/patients/register', {
      phone: '98450 77889', name: 'Meena Das', ageYears: 52, sex: 'female', doctorId: ids.doctor, reason: 'cough'
    })).visit.patientId;
    // Children without a date of birth, and a teenager past the schedule.
    const child = async (name, ageYears, phone) =>
      (await call(pages.desk, '/api/patients/register', { phone, name, ageYears, sex: 'female' })).patient.id;
    ids.anu = await child('Anu Verma', 1, '97400 11122');
    ids.kavya = await child('Kavya Rao', 16, '97400 33344');
    ids.tara = await child('Tara Rao', 17, '97400 55566');
  });
  after(async () => {
    for (const b of browsers) await b.close();
    await server?.cleanup();
  });

  test('the directory searches on Enter and filters, and opens a record', async () => {
    const page = pages.desk;
    await page.goto(server.url + '/patients');
    await page.getByRole('cell', { name: 'Ravi Kumar' }).waitFor();
    await page.getByText(/^\d+ shown$/).waitFor();
    await page.getByRole('link', { name: '+ New patient' }).waitFor();

    await page.getByRole('button', { name: 'Has dues' }).click();
    await page.getByRole('cell', { name: 'Meena Das' }).waitFor();
    await page.getByRole('cell', { name: 'Ravi Kumar' }).waitFor({ state: 'detached' });
    const meena = page.locator('tbody tr', { hasText: 'Meena Das' });
    assert.match(await meena.innerText(), /₹\d/);
    await page.getByRole('button', { name: 'All', exact: true }).click();

    const search = page.getByLabel('Search patients');
    await search.fill('nobody-at-all');
    await search.press('Enter');
    await page.getByText('Nobody matches that.').waitFor();
    await search.fill('98765');
    await search.press('Enter');
    await page.getByText('1 shown').waitFor();
    const row = page.locator('tbody tr', { hasText: 'Ravi Kumar' });
    assert.match(await row.innerText(), /40 male/);
    await shootBoth(page, 'patients-directory');
    await row.getByRole('link', { name: 'Open' }).click();
    await page.waitForURL(`**/patients/${ids.ravi}`);
    await page.getByRole('heading', { name: 'Ravi Kumar' }).waitFor();

    // A nurse's directory offers no registration.
    await pages.nurse.goto(server.url + '/patients');
    await pages.nurse.getByRole('cell', { name: 'Ravi Kumar' }).waitFor();
    assert.equal(await pages.nurse.getByRole('link', { name: '+ New patient' }).count(), 0);
  });

  test('a record: timeline, filter chips, the lab trend, problems and medicines, and what each role gets', async () => {
    const page = pages.desk;
    await page.goto(server.url + `/patients/${ids.ravi}`);
    await page.getByText(/^P-\d+ · 2 visits$/).waitFor();
    const timeline = page.locator('[data-timeline]');
    await timeline.locator('li[data-kind="lab"]').first().waitFor();
    // A low result is flagged; bills link to the bill and print in two sizes.
    const bill = timeline.locator('li[data-kind="bill"]').first();
    await bill.getByRole('link', { name: /^Bill IN-/ }).waitFor();
    assert.equal(await bill.getByRole('link', { name: '80mm' }).getAttribute('href'), (await bill.getByRole('link', { name: 'A4' }).getAttribute('href')).replace('?paper=a4', ''));
    await bill.getByText('paid', { exact: true }).waitFor();
    assert.match(await bill.innerText(), /^\d{4}-\d\d-\d\d · ₹[\d,]+\.\d\d$/m, 'the amount in rupees');
    await page.getByRole('link', { name: 'New bill' }).waitFor();

    // A lab entry opens its order's report in the frame's drawer.
    const asked = page.waitForRequest((r) => /\/api\/reports\/lab\/\d+$/.test(r.url()));
    await timeline.locator('li[data-kind="lab"]').first().getByRole('button', { name: 'Report' }).click();
    await asked;
    const drawer = page.getByRole('dialog', { name: 'Report' });
    await drawer.getByRole('heading', { name: /Haemoglobin/ }).waitFor();
    // A modal dialog: it has the focus, Tab stays inside, and closing gives the focus back.
    const inDrawer = () => page.evaluate(() => Boolean(document.activeElement?.closest('[role="dialog"]')));
    assert.equal(await inDrawer(), true, 'the drawer takes the focus');
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press(i % 5 === 4 ? 'Shift+Tab' : 'Tab');
      assert.equal(await inDrawer(), true, `Tab ${i} left the drawer`);
    }
    await drawer.getByRole('button', { name: 'Close', exact: true }).click();
    await drawer.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Report', 'the focus is back on the button');

    await page.getByRole('button', { name: 'Lab', exact: true }).click();
    assert.equal(await timeline.locator('li[data-kind="bill"]').count(), 0);
    assert.ok((await timeline.locator('li[data-kind="lab"]').count()) > 0);
    await page.getByRole('button', { name: 'All', exact: true }).click();

    // Haemoglobin has two points and a card; platelets has one and none.
    const trend = page.locator('section', { has: page.getByRole('heading', { name: 'Trend — Haemoglobin' }) });
    const points = (await trend.locator('polyline').getAttribute('points')).split(' ');
    assert.deepEqual(points, ['0,28', '100,4']);
    assert.match(await trend.innerText(), /12\.4/);
    assert.equal(await page.getByRole('heading', { name: 'Trend — Platelets' }).count(), 0);

    const problems = page.locator('section', { has: page.getByRole('heading', { name: 'Problem list' }) });
    await problems.getByText('Iron deficiency anaemia').waitFor();
    const medicines = page.locator('section', { has: page.getByRole('heading', { name: 'Medicines tried before' }) });
    await medicines.getByText(/^\d{4}-\d\d-\d\d · 1 tab · OD · 30 days · Dr Kiran Shah$/).waitFor();
    const facts = page.locator('section', { has: page.getByRole('heading', { name: 'Standing facts' }) });
    await facts.getByText('9876543210').waitFor();
    // No vaccination card for the desk, even for a child.
    assert.equal(await page.getByRole('heading', { name: 'Vaccinations' }).count(), 0);
    await shootBoth(page, 'patients-record');
    await page.goto(server.url + `/patients/${ids.anu}`);
    await page.getByRole('heading', { name: 'Anu Verma' }).waitFor();
    await page.getByRole('heading', { name: 'Standing facts' }).waitFor();
    assert.equal(await page.getByRole('heading', { name: 'Vaccinations' }).count(), 0);

    // A nurse reads the same record without the desk's bill actions.
    const nurse = pages.nurse;
    await nurse.goto(server.url + `/patients/${ids.ravi}`);
    await nurse.locator('li[data-kind="bill"]').first().waitFor();
    assert.equal(await nurse.getByRole('link', { name: 'New bill' }).count(), 0);
    assert.equal(await nurse.getByRole('link', { name: '80mm' }).count(), 0);
    assert.equal(await nurse.getByRole('link', { name: /^Bill IN-/ }).count(), 0);
    assert.equal(await nurse.getByRole('heading', { name: 'Vaccinations' }).count(), 0, 'a 40-year-old has no card');
  });

  test('a vaccination card: asked for by age, worked out from the date of birth, doses recorded', async () => {
    const nurse = pages.nurse;
    // 16 without a date of birth is asked for one; 17 is past the schedule.
    await nurse.goto(server.url + `/patients/${ids.kavya}`);
    await nurse.getByText("The schedule is worked out from the child's date of birth.").waitFor();
    await nurse.goto(server.url + `/patients/${ids.tara}`);
    await nurse.getByRole('heading', { name: 'Tara Rao' }).waitFor();
    await nurse.getByRole('heading', { name: 'Standing facts' }).waitFor();
    assert.equal(await nurse.getByRole('heading', { name: 'Vaccinations' }).count(), 0);

    await nurse.goto(server.url + `/patients/${ids.anu}`);
    const card = nurse.locator('section', { has: nurse.getByRole('heading', { name: 'Vaccinations' }) });
    const save = card.getByRole('button', { name: 'Save' });
    assert.equal(await save.isDisabled(), true);
    assert.equal(await card.getByLabel('Date of birth').getAttribute('max'), dayAhead(0));
    await card.getByLabel('Date of birth').fill(dayAhead(-50));
    await save.click();

    // Seven weeks old: birth doses overdue, the six-week group due now.
    const rows = card.locator('tbody tr');
    await rows.first().waitFor();
    const groups = await rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.group));
    assert.ok(groups.length > 3, `groups: ${groups}`);
    const due = card.locator('tbody tr', { has: nurse.getByText('Due now', { exact: true }) }).first();
    await due.waitFor();
    const open = await due.locator('td').nth(1).locator('span').evaluateAll((spans) => spans.filter((s) => !s.textContent.startsWith('✓')).map((s) => s.textContent));
    assert.ok(open.length >= 2, `a group of several doses: ${open}`);
    await shootBoth(nurse, 'patients-vaccinations');

    await due.getByRole('button', { name: 'Record dose' }).click();
    const dialog = openDialog(nurse, 'Record a dose');
    const vaccine = dialog.getByLabel('Vaccine');
    const firstDose = await vaccine.inputValue();
    await dialog.getByLabel('Batch').fill('B-1234');
    await dialog.getByRole('button', { name: 'Record' }).click();
    // The dialog stays on the group's next dose, the batch cleared.
    await nurse.waitForFunction(
      ([el, was]) => el.value !== was,
      [await vaccine.elementHandle(), firstDose]
    );
    assert.equal(await dialog.getByLabel('Batch').inputValue(), '');
    await dialog.getByLabel('Given elsewhere — recorded so the card stays true').check();
    await dialog.getByLabel('Where', { exact: true }).fill('District Hospital, Mysuru');
    await dialog.getByRole('button', { name: 'Record' }).click();
    await dialog.getByLabel('Where', { exact: true }).waitFor();
    assert.equal(await dialog.getByLabel('Given elsewhere — recorded so the card stays true').isChecked(), true, 'where it was given is kept');
    await dialog.getByRole('button', { name: 'Done' }).click();

    const given = due.locator('span[title]', { hasText: '✓' });
    assert.equal(await given.count(), 2);
    const titles = await given.evaluateAll((spans) => spans.map((s) => s.title));
    assert.ok(titles.some((t) => t.endsWith(' · batch B-1234')), titles.join(' | '));
    assert.ok(titles.some((t) => t.endsWith(' · District Hospital, Mysuru')), titles.join(' | '));
    const card2 = await call(nurse, `/api/patients/${ids.anu}/vaccinations`);
    assert.equal(card2.groups.flatMap((g) => g.doses).filter((d) => d.given).length, 2);
  });
});
