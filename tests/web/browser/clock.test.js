// A desk PC set to another time zone than the clinic's server: the pages
// still show every time on the clinic's clock and take "today" from the
// clinic's calendar, and work left from last night carries its day.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { DESKTOP, apiCall, installClinic, launchBrowser, probe, seedStaff, signInAs, sqlite, startServer } from '../harness.js';

const found = await probe();
const reason = found.blocked ?? found.missing;

const CLINIC = 'Asia/Kolkata'; // the server's zone (startServer's TZ)
const onClinicClock = (date, options) => new Intl.DateTimeFormat('en-GB', { timeZone: CLINIC, ...options }).format(date);
const clinicDay = (date) => new Intl.DateTimeFormat('en-CA', { timeZone: CLINIC }).format(date);

describe("pages keep the clinic's clock in a browser set to another zone", { skip: reason ?? false }, () => {
  let server;
  let browser;
  let owner;
  const ids = {};
  const call = (page, path, data) => apiCall(server, page, path, data);

  before(async () => {
    server = await startServer();
    await installClinic(server);
    seedStaff(server.dataDir, [{ name: 'Dr Kiran Shah', role: 'doctor', pin: '3344' }]);
    browser = await launchBrowser(DESKTOP);
    owner = await signInAs(server, browser, 'Asha Rao', '4826');
    const doctorId = (await call(owner, '/api/staff')).staff.find((s) => s.name === 'Dr Kiran Shah').id;
    const reg = await call(owner, '/api/patients/register', {
      phone: '9845012345', name: 'Meera Pillai', ageYears: 28, sex: 'female', doctorId, reason: 'Fever'
    });
    await call(owner, `/api/billing/invoices/${reg.invoice.id}/pay`, { mode: 'cash', tenderedPaise: 100000000 });
    ids.invoice = reg.invoice.id;
    const doctorBrowser = await launchBrowser(DESKTOP);
    try {
      const doctor = await signInAs(server, doctorBrowser, 'Dr Kiran Shah', '3344');
      const sugar = (await call(owner, '/api/rate-card')).items.find((i) => i.code === 'LAB-BSF').id;
      const saved = await call(doctor, `/api/visits/${reg.visit.id}/consultation`, { orders: [{ rateItemId: sugar, qty: 1 }] });
      await call(owner, `/api/billing/invoices/${saved.invoice.id}/pay`, { mode: 'cash', tenderedPaise: 100000000 });
    } finally {
      await doctorBrowser.close();
    }
  });
  after(async () => {
    await browser?.close();
    await server?.cleanup();
  });

  // The owner signed in on a browser whose zone is zone.
  async function ownerIn(zone) {
    const context = await launchBrowser(DESKTOP, [], { timezoneId: zone });
    const page = await signInAs(server, context, 'Asha Rao', '4826');
    assert.equal(await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone), zone);
    return { page, close: () => context.close() };
  }

  test("a bill's time and the day register follow the clinic's clock, 8.5 h ahead and 17.5 h behind", async () => {
    const [bill] = (await call(owner, '/api/billing/bills?period=7days')).rows.filter((r) => r.invoiceId === ids.invoice);
    // The list sends the stored form, UTC without a zone.
    const when = new Date(/(Z|[+-]\d\d:\d\d)$/.test(bill.when) ? bill.when : `${bill.when.replace(' ', 'T')}Z`);
    // A time of the clinic's today is its clock alone; another day's carries its day.
    const clock = onClinicClock(when, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
    const shown = clinicDay(when) === clinicDay(new Date()) ? clock : `${onClinicClock(when, { day: 'numeric', month: 'short' })}, ${clock}`;
    // One of the two zones is on another calendar day than the clinic at any hour.
    for (const zone of ['Pacific/Kiritimati', 'Etc/GMT+12']) {
      const { page, close } = await ownerIn(zone);
      try {
        await page.goto(server.url + '/billing/all');
        const row = page.locator(`tr[data-bill="${bill.number}"]`);
        await row.waitFor();
        assert.ok((await row.innerText()).includes(shown), `${zone}: ${await row.innerText()} lacks ${shown}`);
        const register = await page.getByRole('link', { name: 'Day register' }).getAttribute('href');
        assert.equal(register, `/api/print/register/bills/${clinicDay(new Date())}.pdf`, zone);
      } finally {
        await close();
      }
    }
  });

  test("an order from last night shows its day on the lab's queue after the clinic's midnight", async () => {
    // Ordered at 21:26 yesterday on the clinic's clock (15:56 UTC).
    const yesterday = new Date(Date.now() - 24 * 3600 * 1000);
    const day = clinicDay(yesterday);
    sqlite(server.dataDir, `UPDATE orders SET ordered_at = '${day} 15:56:00';`);
    const { page, close } = await ownerIn('America/Los_Angeles');
    try {
      await page.goto(server.url + '/lab');
      const row = page.locator('tbody tr', { hasText: 'Meera Pillai' });
      await row.waitFor();
      const label = `${onClinicClock(yesterday, { day: 'numeric', month: 'short' })}, 21:26`;
      assert.ok((await row.innerText()).includes(label), `${await row.innerText()} lacks ${label}`);
    } finally {
      await close();
    }
  });
});
