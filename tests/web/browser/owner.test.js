// The owner's pages in a real browser against the real server: the
// dashboard and the doctors' and services' reports, revenue, the tax desk,
// payouts with the terms editor, and company accounts with their printed
// statement. The clinic is seeded through the API with about four weeks of
// registrations and bills; as the API stamps work with the server's clock,
// the seeded bills are then moved back to their days in the database (their
// times only).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  DESKTOP,
  apiCall,
  expectRefusal,
  installClinic,
  launchBrowser,
  pdfText,
  probe,
  shootBoth as shoot,
  signInAs,
  sqlite,
  startServer
} from '../harness.js';

/** What read() gives once it gives want, or what it gives after 10 s. */
async function soon(read, want) {
  const deadline = Date.now() + 10000;
  for (;;) {
    const got = await read();
    if (got === want || Date.now() > deadline) return got;
    await new Promise((r) => setTimeout(r, 50));
  }
}

const found = await probe();
const reason = found.blocked ?? found.missing;

const pad = (n) => String(n).padStart(2, '0');
const isoOf = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const monthOf = (d) => isoOf(d).slice(0, 7);
const lastMonth = () => {
  const d = new Date();
  d.setDate(1);
  d.setMonth(d.getMonth() - 1);
  return d;
};
// What every money field says of an amount it cannot read.
const moneyRefusal = 'Amounts are in rupees, with at most two figures after the point, such as 42.50.';
const shareRefusal = 'A share is a percent from 0 to 100 with at most two figures after the point, such as 70 or 12.5.';
const tdsRefusal = 'Tax deducted is a percent from 0 to 30 with at most two figures after the point, such as 10.';
const rupees = (paise) => new Intl.NumberFormat('en-IN', { minimumFractionDigits: 2 }).format(paise / 100);

describe('owner pages', { skip: reason ?? false }, () => {
  let server;
  let owner;
  let page;
  const ids = {};

  const signIn = (browser, name, pin) => signInAs(server, browser, name, pin);
  const call = (path, data) => apiCall(server, page, path, data);

  // Moves a bill, its payments, visit and patient back by days (and to the
  // hour given, local time) in the database.
  function backdate(invoiceId, days, hour) {
    const shift = `'-${days} days'`;
    const at = (col) => `datetime(date(${col}, '+330 minutes', ${shift}), '+${hour} hours', '-330 minutes')`;
    sqlite(
      server.dataDir,
      `UPDATE payments SET created_at = ${at('created_at')} WHERE invoice_id = ${invoiceId};
       UPDATE visits SET arrived_at = ${at('arrived_at')}, created_at = ${at('created_at')}, token_date = date(token_date, ${shift})
         WHERE id = (SELECT visit_id FROM invoices WHERE id = ${invoiceId});
       UPDATE orders SET ordered_at = ${at('ordered_at')}, released_at = ${at('released_at')} WHERE visit_id = (SELECT visit_id FROM invoices WHERE id = ${invoiceId});
       UPDATE patients SET created_at = ${at('created_at')} WHERE id = (SELECT patient_id FROM invoices WHERE id = ${invoiceId});
       UPDATE invoices SET created_at = ${at('created_at')}, paid_at = ${at('paid_at')},
         account_month = CASE WHEN account_month = '' THEN '' ELSE strftime('%Y-%m', ${at('paid_at')}, '+330 minutes') END
         WHERE id = ${invoiceId};`
    );
  }

  before(async () => {
    server = await startServer();
    await installClinic(server);
    owner = await launchBrowser(DESKTOP);
    page = await signIn(owner, 'Asha Rao', '4826');
    await call('/api/staff', { name: 'Dr Kiran Shah', role: 'doctor', speciality: 'General medicine', practises: true, active: true, pin: '3344' });

    const { staff } = await (await fetch(server.url + '/api/auth/staff')).json();
    ids.doctor = staff.find((s) => s.name === 'Dr Kiran Shah').id;
    const items = (await call('/api/rate-card')).items;
    ids.cbc = items.find((i) => i.code === 'LAB-CBC').id;
    ids.payer = (await call('/api/accounts', {
      name: 'Tata Motors', place: 'Pune', covers: ['consultation', 'lab'], active: true, creditLimitPaise: 5000000, email: 'hr@tata.example'
    })).id;
    const from = lastMonth();
    from.setMonth(from.getMonth() - 1);
    await call(`/api/staff/${ids.doctor}/payout`, {
      startsOn: isoOf(from), salaried: false, discounts: 'shared', period: 'month', tdsBp: 1000, tdsThresholdPaise: 0, pan: 'ABCDE1234F',
      lines: [{ category: 'consultation', kind: 'share', shareBp: 5000, fixedPaise: 0 }]
    });

    // Twenty registrations over four weeks, the days before today moved back
    // afterwards; every third one also has a blood count, one is left unpaid
    // and one goes on the company's account last month.
    const bills = [];
    for (let i = 0; i < 20; i++) {
      const { visit, invoice } = await call('/api/patients/register', {
        phone: `98765${String(43000 + i)}`, name: `Patient ${i + 1}`, ageYears: 30 + i, sex: i % 2 ? 'male' : 'female', doctorId: ids.doctor, reason: 'fever'
      });
      if (i % 3 === 0) await call(`/api/billing/invoices/${invoice.id}/lines`, { lines: [{ rateItemId: ids.cbc, qty: 1 }] });
      if (i === 19) {
        ids.unpaid = invoice.id;
        continue;
      }
      const pay = i === 5 ? { mode: 'account', payerId: ids.payer, payerRef: 'E-1042', payerSlip: 'S-77' } : { mode: i % 2 ? 'upi' : 'cash' };
      await call(`/api/billing/invoices/${invoice.id}/pay`, pay);
      bills.push({ id: invoice.id, visit: visit.id, days: i === 5 ? null : Math.floor((i * 27) / 18) });
    }
    const today = new Date();
    for (const b of bills) {
      if (b.days === null) {
        // The account bill: the 10th of last month.
        const d = lastMonth();
        d.setDate(10);
        backdate(b.id, Math.round((today - d) / 86400000), 11);
        ids.accountBill = b.id;
      } else if (b.days > 0) {
        backdate(b.id, b.days, 9 + (b.days % 9));
      }
    }
  });
  after(async () => {
    await owner?.close();
    await server?.cleanup();
  });

  test('the dashboard shows the API figures, keeps its period in the page and prints without the menu', async () => {
    const api = await call('/api/dashboard?period=30days');
    assert.ok(api.series.length >= 28, 'a month of days');
    assert.ok(api.collectedPaise > 0 && api.outstandingCount === 1, JSON.stringify([api.collectedPaise, api.outstandingCount]));

    await page.goto(server.url + '/dashboard');
    const collected = page.locator('[data-figure="collected"]');
    await collected.waitFor();
    assert.equal(await collected.innerText(), `₹${rupees(api.collectedPaise)}`);
    assert.equal(await page.locator('[data-figure="owed"]').innerText(), `₹${rupees(api.outstandingPaise)}`);
    assert.equal(await page.locator('[data-figure="Patients"]').innerText(), String(Math.round(api.patients.value)));
    await page.getByText('1 unpaid bill', { exact: true }).waitFor();
    assert.match(await page.locator('header p').first().innerText(), /^Last 30 days · to \d{1,2} [A-Z][a-z]+ \d{4}$|· to /);

    // The pointer over the chart's right end picks the last day.
    const chart = page.locator('svg[aria-label^="Collections per day"]');
    const box = await chart.boundingBox();
    await page.mouse.move(box.x + box.width - 1, box.y + box.height / 2);
    const last = api.series[api.series.length - 1];
    await page.locator('[data-daybox]').getByText(last.label).waitFor();
    await page.mouse.move(0, 0);
    await page.locator('[data-daybox]').waitFor({ state: 'detached' });
    assert.ok((await page.locator('[data-cell][title$="₹0.00"]').count()) < 84, 'some busy hours');
    await shoot(page, 'dashboard');

    // Printing keeps the figures and leaves the menu out.
    await page.emulateMedia({ media: 'print' });
    const words = pdfText(await page.pdf({ format: 'A4' }));
    await page.emulateMedia({ media: 'screen' });
    assert.match(words, /Collections per day/);
    assert.match(words, /Busiest hours/);
    assert.doesNotMatch(words, /Sign out/);

    // A period chosen on the page is asked for without changing the address,
    // and the tabs carry it to the sister pages.
    await page.goto(server.url + '/dashboard?period=year');
    await page.getByRole('button', { name: 'This year', pressed: true }).waitFor();
    const asked = page.waitForRequest((r) => r.url().includes('/api/dashboard?period=7days'));
    await page.getByRole('button', { name: '7 days' }).click();
    await asked;
    assert.ok(page.url().endsWith('/dashboard?period=year'));
    assert.equal(await page.getByRole('link', { name: 'Doctors' }).getAttribute('href'), '/dashboard/doctors?period=7days');
    assert.equal(
      await page.getByRole('link', { name: 'Export' }).getAttribute('href'),
      '/api/tax/export/sales-register?period=7days'
    );
  });

  test("the doctors' and services' reports; a doctor gets their own figures without money and not the owner's", async () => {
    await page.goto(server.url + '/dashboard/doctors?period=30days');
    const row = page.getByRole('row', { name: /Dr Kiran Shah/ });
    await row.waitFor();
    const api = await call('/api/analytics/doctors?period=30days');
    const mine = api.doctors.find((d) => d.doctorId === ids.doctor);
    assert.match(await row.innerText(), new RegExp(`₹${rupees(mine.collectedPaise).replace('.', '\\.')}`));
    // A click anywhere on the row opens it; the name's button says so, and closes it from the keyboard.
    await row.click();
    const control = row.getByRole('button', { name: 'Dr Kiran Shah' });
    assert.equal(await control.getAttribute('aria-expanded'), 'true');
    await control.focus();
    await page.keyboard.press('Enter');
    assert.equal(await control.getAttribute('aria-expanded'), 'false');
    await page.keyboard.press('Enter');
    assert.equal(await control.getAttribute('aria-expanded'), 'true');
    await shoot(page, 'dashboard-doctors');

    await page.getByRole('link', { name: 'Services & payers' }).click();
    await page.getByRole('heading', { name: 'Turnaround' }).waitFor();
    await page.getByText('New patients', { exact: true }).waitFor();
    await shoot(page, 'dashboard-services');

    const doctor = await launchBrowser(DESKTOP);
    try {
      const dp = await signIn(doctor, 'Dr Kiran Shah', '3344');
      const own = await (await dp.request.get(server.url + '/api/analytics/me')).json();
      assert.equal(own.doctors.length, 1);
      assert.deepEqual([own.doctors[0].collectedPaise, own.doctors[0].paidOutPaise, own.doctors[0].keepsPaise], [0, 0, 0]);
      assert.ok(own.doctors[0].patients > 0);
      await dp.goto(server.url + '/dashboard/doctors');
      await dp.getByRole('alert').waitFor();
      assert.equal(await dp.getByRole('row', { name: /Dr Kiran Shah/ }).count(), 0);
    } finally {
      await doctor.close();
    }
  });

  test('revenue drills from a source to its items and from an item to the bills behind it', async () => {
    await page.goto(server.url + '/revenue');
    await page.getByRole('button', { name: 'Today', pressed: true }).first().waitFor();
    await page.getByRole('button', { name: 'This month' }).first().click();
    const api = await call('/api/revenue?period=month');
    await page.getByText(`₹${rupees(api.collectedPaise)}`).first().waitFor();

    const consult = api.sources.find((s) => s.source !== 'pharmacy');
    await page.getByRole('button', { name: new RegExp(consult.label) }).first().click();
    // The source's own table (the payments table is on the page from the start).
    const items = page.locator('table', { has: page.getByRole('columnheader', { name: 'Net' }) }).locator('tbody tr');
    await items.first().waitFor();
    assert.equal(await page.getByRole('columnheader', { name: 'Margin' }).count(), 0);
    await items.first().click();
    await page.getByText('the sales behind this item').waitFor();
    const receipt = page.locator('table a[href^="/billing/"]').first();
    assert.match(await receipt.innerText(), /^IN-/);
    await shoot(page, 'revenue');
  });

  test('the tax desk: registering shows the summary and exports, which download for the chosen period', async () => {
    await page.goto(server.url + '/tax');
    await page.getByRole('button', { name: 'This month', pressed: true }).first().waitFor();
    assert.equal(await page.getByRole('button', { name: 'Yesterday' }).count(), 0);
    await page.getByRole('button', { name: 'Yes — registered' }).click();
    await page.getByLabel('GSTIN').waitFor();
    await page.getByLabel('GSTIN').fill('29ABCDE1234F1Z5');
    await page.getByLabel('State code').fill('29');
    await page.getByLabel('State code').blur();
    await page.getByRole('heading', { name: 'Export for the accountant' }).waitFor();
    // The registration is saved as the field is left: its answer may come after the summary shows.
    const gstin = await soon(async () => (await call('/api/tax?period=month')).registration.gstin, '29ABCDE1234F1Z5');
    assert.equal(gstin, '29ABCDE1234F1Z5');
    assert.equal(await page.locator('[data-rate="Medicines"]').innerText(), '5% / 12%');
    // A rate kept to the basis point reads as kept: a gauze roll at 2.5 %
    // is "2.5%" on the tax summary and the rate card, never "3%".
    await call('/api/rate-card', { code: 'CON-GAUZE', name: 'Gauze roll', category: 'consumable', routesTo: 'stock', resultType: 'none', ratePaise: 5000, gstRateBp: 250, hsn: '3005' });
    const gauze = (await call('/api/rate-card')).items.find((i) => i.code === 'CON-GAUZE');
    const tara = await call('/api/patients/register', { phone: '9845099001', name: 'Tara Shetty', ageYears: 30, sex: 'female', doctorId: ids.doctor, reason: 'Dressing' });
    const gauzeBill = await call('/api/billing/invoices', { patientId: tara.patient.id, till: 'reception', lines: [{ rateItemId: gauze.id, qty: 1 }] });
    await call(`/api/billing/invoices/${gauzeBill.id}/pay`, { mode: 'cash', tenderedPaise: 100000 });
    await page.reload();
    await page.getByRole('row').filter({ has: page.getByRole('cell', { name: '2.5%', exact: true }) }).waitFor();
    await shoot(page, 'tax');

    await page.getByRole('button', { name: 'This week' }).first().click();
    const link = page.getByRole('link', { name: 'Sales register as CSV' });
    await page.waitForFunction(() => document.querySelector('a[href*="sales-register"]')?.getAttribute('href')?.includes('period=week'));
    const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
    assert.match(download.url(), /\/api\/tax\/export\/sales-register\?period=week$/);
    const csv = readFileSync(await download.path(), 'utf8');
    assert.match(csv.split('\n')[0], /,/);

    await page.getByRole('button', { name: 'No — not registered' }).click();
    await page.getByRole('heading', { name: 'Export for the accountant' }).waitFor({ state: 'detached' });
    assert.equal(await page.getByLabel('GSTIN').count(), 0);
    assert.equal(await page.locator('[data-rate="Medicines"]').innerText(), 'Nil');

    await page.goto(server.url + '/rate-card');
    await page.getByRole('row', { name: /Gauze roll/ }).getByRole('cell', { name: '2.5%', exact: true }).waitFor();
  });

  test("payouts: last month's statement opens its bills, is paid by UPI and prints", async () => {
    await page.goto(server.url + '/payouts');
    await page.getByRole('button', { name: 'Previous month' }).click();
    const label = lastMonth().toLocaleDateString('en-IN', { month: 'long', year: 'numeric' });
    const card = page.locator('section', { has: page.getByRole('heading', { name: `Dr Kiran Shah · ${label}` }) });
    await card.waitFor();
    await card.getByText('to pay', { exact: true }).waitFor();
    await card.locator('tbody tr').first().click();
    await card.locator('a[href^="/billing/"]').first().waitFor();
    // A bill's time as every page writes one: last month's carries its day.
    const bill = card.locator('li', { has: page.locator('a[href^="/billing/"]') }).first().locator('span').first();
    assert.match(await bill.innerText(), / · \d{1,2} [A-Z][a-z]{2}, \d{2}:\d{2}$/);
    await shoot(page, 'payouts');

    const print = card.getByRole('link', { name: 'Print statement' });
    assert.equal(await print.getAttribute('target'), '_blank');
    const pdf = await page.request.get(server.url + (await print.getAttribute('href')));
    assert.equal(pdf.status(), 200);
    assert.match(pdfText(await pdf.body()), /Dr Kiran Shah/);

    await card.getByRole('button', { name: 'Mark paid…' }).click();
    await card.getByLabel('How').selectOption('upi');
    await card.getByLabel('Reference').fill('UTR 5521');
    await card.getByRole('button', { name: /^Mark paid ₹/ }).click();
    await page.getByText(/Dr Kiran Shah's .* statement is paid: ₹.*\. It is closed now\./).waitFor();
    await card.getByText('Paid by UPI · UTR 5521').waitFor();
    // A paid statement's lines open nothing.
    await card.locator('tbody tr').first().click();
    assert.equal(await card.locator('a[href^="/billing/"]').count(), 0);

    // Pressing "›" from December goes to January of the next year.
    await page.goto(server.url + '/payouts');
    const heading = page.locator('header h1');
    for (let i = 0; i < 12 && !(await heading.innerText()).includes('December'); i++) {
      await page.getByRole('button', { name: 'Next month' }).click();
      await page.waitForTimeout(100);
    }
    const year = Number((await heading.innerText()).match(/\d{4}/)[0]);
    await page.getByRole('button', { name: 'Next month' }).click();
    await page.getByRole('heading', { name: `Payouts · January ${year + 1}` }).waitFor();
  });

  test('payout terms: one line per item, shares in basis points, every kind line sent', async () => {
    await page.goto(server.url + `/staff/${ids.doctor}/payout`);
    await page.getByText(/in force since/).waitFor();
    const pick = page.getByLabel('A rule for one item');
    for (let i = 0; i < 2; i++) {
      await pick.selectOption({ label: 'HbA1c · ₹550.00' });
      await page.getByRole('button', { name: 'Add', exact: true }).click();
    }
    assert.equal(await page.getByRole('row', { name: /HbA1c/ }).count(), 1);
    await page.getByLabel('Share for OP consultation', { exact: false }).or(page.getByLabel(/^Share for /).first()).first().fill('12.5');
    // A fixed amount or the tax threshold that does not read is refused, and nothing is sent.
    const saves = [];
    const onSave = (r) => r.method() === 'POST' && r.url().endsWith(`/api/staff/${ids.doctor}/payout`) && saves.push(r);
    page.on('request', onSave);
    const fixed = page.getByLabel('Fixed amount for HbA1c, ₹');
    const threshold = page.getByLabel('Once the year passes, ₹');
    for (const [amount, limit] of [['12.345', '30000'], ['-5', '30000'], ['550', '30000.001'], ['550', 'lakh']]) {
      await fixed.fill(amount);
      await threshold.fill(limit);
      await page.getByRole('button', { name: 'Save terms' }).click();
      await page.getByRole('alert').getByText(moneyRefusal, { exact: true }).waitFor();
    }
    page.off('request', onSave);
    assert.equal(saves.length, 0);
    await fixed.fill('550.50');
    await threshold.fill('30000');
    // A share, or the tax rate, is read to the basis point it is kept in:
    // anything else is refused in its own words, never saved as 0 or rounded.
    const share = page.getByLabel(/^Share for /).first();
    const tds = page.getByLabel('Tax deducted, %');
    page.on('request', onSave);
    for (const [shared, taxed, said] of [
      ['ten', '10', shareRefusal], ['12.345', '10', shareRefusal], ['1,000', '10', shareRefusal], ['-5', '10', shareRefusal], ['', '10', shareRefusal],
      ['12.5', 'ten', tdsRefusal], ['12.5', '-5', tdsRefusal], ['12.5', '1e3', tdsRefusal], ['12.5', '1,000', tdsRefusal], ['12.5', '30.5', tdsRefusal],
      ['12.5', '7.125', tdsRefusal]
    ]) {
      await share.fill(shared);
      await tds.fill(taxed);
      await page.getByRole('button', { name: 'Save terms' }).click();
      await page.getByRole('alert').getByText(said, { exact: true }).waitFor();
    }
    page.off('request', onSave);
    assert.equal(saves.length, 0);
    await share.fill(' 12.5 ');
    await tds.fill(' 7.5 ');
    await shoot(page, 'payout-terms');
    const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith(`/api/staff/${ids.doctor}/payout`));
    await page.getByRole('button', { name: 'Save terms' }).click();
    const body = (await sent).postDataJSON();
    await page.getByText(/^Saved\. Dr Kiran Shah's terms apply from/).waitFor();
    const { categories } = await call(`/api/staff/${ids.doctor}/payout`);
    const kindLines = body.lines.filter((l) => l.category);
    assert.deepEqual(kindLines.map((l) => l.category), categories.map((c) => c.key));
    assert.ok(kindLines.some((l) => l.kind === 'none'));
    assert.deepEqual(kindLines.find((l) => l.kind === 'share'), { category: kindLines.find((l) => l.kind === 'share').category, kind: 'share', shareBp: 1250, fixedPaise: 0 });
    assert.deepEqual(body.lines.filter((l) => l.rateItemId).map((l) => [l.kind, l.fixedPaise]), [['fixed', 55050]]);
    assert.equal(body.tdsThresholdPaise, 3000000);
    assert.equal(body.tdsBp, 750);
    // The form is read again after "Saved.": what it shows then is what was stored.
    assert.equal(await soon(() => tds.inputValue(), '7.5'), '7.5', 'read back as saved');
    // Paid up to last month's end: the new terms may not start before it.
    const min = await page.getByLabel('These terms start on').getAttribute('min');
    const end = new Date();
    end.setDate(0);
    assert.ok(min > isoOf(end), `${min} after ${isoOf(end)}`);
  });

  test("company accounts: last month's statement is sent, paid in part and in full, and prints on the letterhead", async () => {
    await page.goto(server.url + '/accounts');
    await page.getByRole('link', { name: 'Tata Motors' }).click();
    const month = monthOf(lastMonth());
    const row = page.locator(`[data-month="${month}"]`);
    await row.waitFor();
    await row.getByText('Due', { exact: true }).waitFor();
    const statement = (await call(`/api/accounts/${ids.payer}`)).statements.find((s) => s.month === month);
    assert.equal(statement.count, 1);

    await row.getByRole('button', { name: 'Mark sent' }).click();
    await page.getByText(/marked sent\.$/).waitFor();
    await row.getByText(/ · sent /).waitFor();
    assert.equal(await row.getByRole('button', { name: 'Mark sent' }).count(), 0);

    // An amount that does not read is refused in the dialog, which stays
    // open, and nothing is sent; the server's own refusal shows there too.
    await row.getByRole('button', { name: 'Record payment' }).click();
    const dialog = page.locator('dialog[open]');
    const posted = [];
    page.on('request', (r) => r.method() === 'POST' && r.url().includes('/receipt') && posted.push(r.postDataJSON()));
    const refusals = [
      ['-5', '10', moneyRefusal],
      ['12.345', '10', moneyRefusal],
      ['100', 'ten', moneyRefusal],
      ['1e3', '', moneyRefusal],
      ['0', '', 'a payment needs an amount, how it came and the date it arrived']
    ];
    expectRefusal(page, 400, `/api/accounts/${ids.payer}/${month}/receipt`);
    for (const [received, tds, said] of refusals) {
      await dialog.getByLabel('Received, ₹').fill(received);
      await dialog.getByLabel('Tax deducted at source, ₹').fill(tds);
      await dialog.getByRole('button', { name: 'Record payment' }).click();
      await dialog.getByRole('alert').getByText(said, { exact: true }).waitFor();
      assert.equal(await page.getByRole('alert').count(), 1, `${received}/${tds}: the refusal is in the dialog alone`);
    }
    assert.deepEqual(posted, [{ amountPaise: 0, tdsPaise: 0, mode: 'neft', reference: '', receivedOn: posted[0]?.receivedOn }]);
    assert.equal(await page.getByText('Payment recorded.').count(), 0);
    await dialog.getByRole('button', { name: 'Cancel' }).click();

    // A part payment with tax at source, then the rest.
    await row.getByRole('button', { name: 'Record payment' }).click();
    assert.equal(await dialog.getByRole('alert').count(), 0, 'opened afresh');
    await dialog.getByLabel('Received, ₹').fill('100');
    await dialog.getByLabel('Tax deducted at source, ₹').fill('10');
    await dialog.getByRole('button', { name: 'UPI' }).click();
    await dialog.getByRole('button', { name: 'Record payment' }).click();
    await page.getByText('Payment recorded.').waitFor();
    const left = statement.totalPaise - 11000;
    await row.getByText(`Due · ₹${rupees(left)} left`).waitFor();
    await shoot(page, 'account');
    await row.getByRole('button', { name: 'Record payment' }).click();
    assert.equal(await dialog.getByLabel('Received, ₹').inputValue(), String(left / 100));
    await dialog.getByRole('button', { name: 'Record payment' }).click();
    await row.getByText('Paid', { exact: true }).waitFor();

    // The statement on the letterhead, printed.
    await row.getByRole('link', { name: 'Print statement' }).click();
    await page.getByText('Statement of account —').waitFor();
    await page.evaluate(() => {
      window.printed = 0;
      window.print = () => window.printed++;
    });
    await page.getByRole('button', { name: 'Print' }).click();
    assert.equal(await page.evaluate(() => window.printed), 1);
    await shoot(page, 'account-statement');
    await page.emulateMedia({ media: 'print' });
    const words = pdfText(await page.pdf({ format: 'A4' }));
    await page.emulateMedia({ media: 'screen' });
    for (const w of ['Statement of account', 'Tata Motors, Pune', 'E-1042', 'S-77', 'Tax deducted at source', 'Balance', 'Lakeview']) {
      assert.match(words, new RegExp(w), w);
    }
    assert.doesNotMatch(words, /Letterhead/);
  });

  test("Edit terms keeps its refusals in the dialog, which stays open", async () => {
    await page.goto(server.url + `/accounts/${ids.payer}`);
    const dialog = page.locator('dialog[open]');
    await page.getByRole('button', { name: 'Edit terms' }).first().click();
    const limit = dialog.getByLabel('Credit limit per month, ₹ — blank for none');
    expectRefusal(page, 400, '/api/accounts');
    for (const [typed, said] of [
      ['12.345', moneyRefusal],
      ['-100', moneyRefusal],
      ['200000000', 'that amount is too large — no amount here can be above ₹1 crore']
    ]) {
      await limit.fill(typed);
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.getByRole('alert').getByText(said, { exact: true }).waitFor();
      assert.equal(await page.getByRole('alert').count(), 1, `${typed}: said in the dialog alone`);
    }
    await limit.fill('60000');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Saved.', { exact: true }).waitFor();
    // The toast is shown a moment before the dialog is taken down.
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('₹60,000.00').waitFor();
  });

  test('a new company account is saved from the list and opens on its own page', async () => {
    await page.goto(server.url + '/accounts');
    await page.getByRole('button', { name: 'New account' }).click();
    const dialog = page.locator('dialog[open]');
    await dialog.getByRole('heading', { name: 'New company account' }).waitFor();
    const save = dialog.getByRole('button', { name: 'Save account' });
    await dialog.getByLabel('Company or school').fill('St Mary School');
    for (const cover of ['Consultations', 'Lab tests', 'Procedures & scans', 'Health checks']) {
      await dialog.getByRole('button', { name: cover }).click();
    }
    assert.equal(await save.isDisabled(), true, 'no cover chosen');
    await dialog.getByRole('button', { name: 'Consultations' }).click();
    await dialog.getByLabel('Credit limit per month, ₹ — blank for none').fill('2500.5');
    await shoot(page, 'account-new');
    await save.click();
    await page.waitForURL(/\/accounts\/\d+$/);
    await page.getByText('₹2,500.50').waitFor();
    await page.getByText('Consultations', { exact: true }).waitFor();
  });
});
