// The pharmacy's pages in a real browser against the real server: a goods
// receipt, the catalogue, dispensing from the queue, a counter sale, stock
// corrections and the movement log. The clinic is seeded through the API;
// staff of other roles and the doctor's prescription lines go straight into
// the database, as nothing else can write them yet.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { DESKTOP, PHONE, apiCall, axeViolations, expectRefusal, installClinic, launchBrowser, layoutShift, probe, seedStaff, shootBoth, shotPath, signInAs, sqlite, startServer, watchLayoutShift } from '../harness.js';

const found = await probe();
const reason = found.blocked ?? found.missing;

/** How far a card's table scrolls sideways at phone width (0 when it fits); the page is left at desktop width. */
async function sidewaysOnPhone(page, card) {
  await page.setViewportSize(PHONE);
  try {
    await page.waitForTimeout(100);
    return await card.locator('.table-scroll').evaluate((el) => el.scrollWidth - el.clientWidth);
  } finally {
    await page.setViewportSize(DESKTOP);
  }
}

const shoot = shootBoth;

// A month n months from this one, as YYYY-MM.
function monthAhead(n) {
  const d = new Date();
  d.setDate(1);
  d.setMonth(d.getMonth() + n);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}`;
}

describe('pharmacy pages', { skip: reason ?? false }, () => {
  let server;
  let owner; // a browser of the owner
  let counter; // a browser of the pharmacist
  let ownerPage;
  let counterPage;
  let ids = {};

  const signIn = (browser, name, pin) => signInAs(server, browser, name, pin);
  const call = (page, path, data) => apiCall(server, page, path, data);

  const batchesOf = async (name) => (await call(ownerPage, '/api/pharmacy/stock')).stock.filter((r) => r.name === name);

  before(async () => {
    server = await startServer();
    await installClinic(server);
    seedStaff(server.dataDir, [
      { name: 'Dr Kiran Shah', role: 'doctor', pin: '3344' },
      { name: 'Meena Iyer', role: 'pharmacist', pin: '1122' }
    ]);
    owner = await launchBrowser(DESKTOP);
    counter = await launchBrowser(DESKTOP);
    ownerPage = await signIn(owner, 'Asha Rao', '4826');
    counterPage = await signIn(counter, 'Meena Iyer', '1122');

    ids.paracetamol = (await call(ownerPage, '/api/medicines', {
      name: 'Paracetamol 500', generic: 'paracetamol', packSize: 10, packUnit: 'tab', mrpPaise: 3500, reorderLevel: 5
    })).id;
    ids.ors = (await call(ownerPage, '/api/medicines', { name: 'ORS sachet', packSize: 1, packUnit: 'sachet', mrpPaise: 2200, reorderLevel: 2 })).id;
    ids.bandage = (await call(ownerPage, '/api/medicines', { name: 'Crepe bandage', packSize: 1, packUnit: 'roll', mrpPaise: 9000, reorderLevel: 1, isConsumable: true })).id;
    ids.supplier = (await call(ownerPage, '/api/suppliers', { name: 'Deccan Pharma', gstin: '', phone: '080 2345 6789' })).id;
  });
  after(async () => {
    await owner?.close();
    await counter?.close();
    await server?.cleanup();
  });

  test('a goods receipt of two batches: rupees in, paise and the line tax sent, margins shown', async () => {
    const page = ownerPage;
    await page.goto(server.url + '/pharmacy/purchases');
    await page.getByRole('heading', { name: 'Receive stock' }).waitFor();
    await page.getByText('No lines yet.').waitFor();

    const add = page.getByRole('button', { name: '+ Add line' });
    await add.click();
    await add.click();
    const rows = page.locator('tbody tr');
    const line = (i, label) => rows.nth(i).getByLabel(label, { exact: false });
    const fill = async (i, values) => {
      for (const [label, value] of Object.entries(values)) await line(i, label).fill(String(value));
    };
    // The first medicine of the catalogue by name, at its catalogue price.
    assert.equal(await line(0, 'Medicine').inputValue(), String(ids.bandage));
    assert.equal(await line(0, 'MRP').inputValue(), '90.00');
    for (const i of [0, 1]) await line(i, 'Medicine').selectOption({ label: 'Paracetamol 500' });
    // A changed medicine brings its own catalogue price, not the last one's.
    assert.equal(await line(0, 'MRP').inputValue(), '35.00');

    const margin = (i) => rows.nth(i).locator('td').nth(7);
    await fill(0, { 'MRP': '0' });
    assert.equal(await margin(0).innerText(), '0%');
    await fill(0, { 'Cost': '40' });
    assert.equal(await margin(0).innerText(), 'below cost');

    await fill(0, { Batch: 'PCM-A', Expiry: monthAhead(2), Qty: 20, Cost: '20.50', MRP: '35', GST: '24.60' });
    await fill(1, { Batch: 'PCM-B', Expiry: monthAhead(14), Qty: 30, Cost: '21', MRP: '35', GST: '37.80' });
    assert.equal(await margin(0).innerText(), '41%');
    await page.getByLabel('Invoice no.').fill('DP/2291');
    // 20 × ₹20.50 + 30 × ₹21 = ₹1,040.00, and ₹62.40 of tax.
    assert.equal(await page.getByTestId('invoice-total').innerText(), '₹1,102.40');
    // A cost, MRP or tax that does not read as rupees is said at once and stops the save: never taken as 0.
    const posted = [];
    const onPost = (r) => r.url().endsWith('/api/pharmacy/purchases') && posted.push(r.url());
    page.on('request', onPost);
    const unread = page.getByRole('alert').filter({ hasText: 'Amounts are in rupees, with at most two figures after the point' });
    for (const [label, typed, was] of [['Cost', 'ten', '21'], ['MRP', '1,000', '35'], ['GST', '-5', '37.80'], ['Cost', '1e3', '21']]) {
      await fill(1, { [label]: typed });
      await unread.first().waitFor();
      await page.getByRole('button', { name: 'Save & add to stock' }).click();
      await page.waitForTimeout(200);
      assert.deepEqual(posted, [], `${label} ${typed}`);
      await fill(1, { [label]: was });
    }
    page.off('request', onPost);
    await shoot(page, 'pharmacy-purchases');
    // Lines not yet received are not left by the menu unasked.
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message();
      d.dismiss();
    });
    await page.locator('nav a[href="/pharmacy/stock"]').first().click();
    await page.waitForTimeout(300);
    assert.equal(asked, 'What you typed here is not saved. Leave this page and lose it?');
    assert.equal(new URL(page.url()).pathname, '/pharmacy/purchases');

    const sent = page.waitForRequest((r) => r.url().endsWith('/api/pharmacy/purchases'));
    await page.getByRole('button', { name: 'Save & add to stock' }).click();
    await page.getByText('Added 2 line(s) to stock.').waitFor();
    const body = (await sent).postDataJSON();
    assert.equal(body.supplierId, ids.supplier);
    assert.equal(body.onCredit, true);
    assert.deepEqual(
      body.lines.map((l) => [l.medicineId, l.batch, l.qty, l.costPaise, l.mrpPaise, l.taxPaise]),
      [
        [ids.paracetamol, 'PCM-A', 20, 2050, 3500, 2460],
        [ids.paracetamol, 'PCM-B', 30, 2100, 3500, 3780]
      ]
    );
    await page.getByText('No lines yet.').waitFor();
    assert.equal(await page.getByLabel('Invoice no.').inputValue(), '');
    assert.deepEqual((await batchesOf('Paracetamol 500')).map((b) => [b.batch, b.qty]), [['PCM-A', 20], ['PCM-B', 30]]);

    // The server's refusal is shown as it is written, and nothing is kept.
    await add.click();
    await line(0, 'Medicine').selectOption({ label: 'ORS sachet' });
    await fill(0, { Batch: 'ORS-1', Expiry: monthAhead(6), Qty: 10, Cost: '30', MRP: '22' });
    await page.getByLabel('Invoice no.').fill('DP/2292');
    expectRefusal(page, 400, '/api/pharmacy/purchases');
    await page.getByRole('button', { name: 'Save & add to stock' }).click();
    await page.getByRole('alert').getByText('batch ORS-1 would sell at ₹22.00 but cost ₹30.00').waitFor();
    await fill(0, { Cost: '12' });
    await page.getByRole('button', { name: 'Save & add to stock' }).click();
    await page.getByText('Added 1 line(s) to stock.').waitFor();
  });

  test('a pharmacist receives stock without the owner\'s supplier and catalogue controls', async () => {
    const page = counterPage;
    await page.goto(server.url + '/pharmacy/purchases');
    await page.getByText('Ask the owner to add a supplier that is not on this list.').waitFor();
    for (const name of ['+ New supplier', 'Edit', '+ New medicine']) {
      assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0, name);
    }
    // The catalogue is read, not kept; the movement log is the owner's and not asked for.
    await page.goto(server.url + '/pharmacy/medicines');
    await page.getByText(/^\d+ on the catalogue/).waitFor();
    await page.locator('tbody tr').first().waitFor();
    for (const name of ['+ New medicine', 'Edit', 'Retire']) {
      assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0, name);
    }
    await page.goto(server.url + '/pharmacy/movements');
    await page.getByText("The movement log is the owner's to read.", { exact: false }).waitFor();
  });

  test('suppliers: an edit keeps the stored phone, a new one becomes the choice', async () => {
    const page = ownerPage;
    await page.goto(server.url + '/pharmacy/purchases');
    await page.getByRole('button', { name: 'Edit', exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Name').fill('Deccan Pharma Distributors');
    await dialog.getByRole('button', { name: 'Save changes' }).click();
    await page.getByText('Deccan Pharma Distributors is on the supplier list.').waitFor();
    const { suppliers } = await call(page, '/api/pharmacy/suppliers');
    assert.deepEqual(suppliers.map((s) => [s.name, s.phone]), [['Deccan Pharma Distributors', '080 2345 6789']]);

    await page.getByRole('button', { name: '+ New supplier' }).click();
    await dialog.getByLabel('Name').fill('Apollo Wholesale');
    await dialog.getByLabel('GSTIN').fill('29ABCDE1234F1Z');
    expectRefusal(page, 400, '/api/suppliers');
    await dialog.getByRole('button', { name: 'Add supplier' }).click();
    await dialog.getByText('A GSTIN is 15 characters, or leave it empty.').waitFor();
    await dialog.getByLabel('GSTIN').fill('');
    await dialog.getByRole('button', { name: 'Add supplier' }).click();
    await page.getByText('Apollo Wholesale is on the supplier list.').waitFor();
    // The list is read again with the new supplier in it, then it is chosen.
    await page.getByLabel('Supplier').locator('option:checked', { hasText: 'Apollo Wholesale' }).waitFor({ state: 'attached' });
    const chosen = await page.getByLabel('Supplier').evaluate((s) => s.selectedOptions[0].text);
    assert.equal(chosen, 'Apollo Wholesale');
  });

  test('the catalogue shows the server\'s refusals in place and keeps the editor open', async () => {
    const page = ownerPage;
    await page.goto(server.url + '/pharmacy/medicines');
    await page.getByText('3 on the catalogue · 1 with nothing on the shelf').waitFor();
    await page.getByRole('button', { name: '+ New medicine' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', { name: 'New medicine' }).waitFor();
    const save = dialog.getByRole('button', { name: 'Add to the catalogue' });
    assert.equal(await save.isDisabled(), true, 'a blank name cannot be saved');
    expectRefusal(page, 409, '/api/medicines');
    expectRefusal(page, 400, '/api/medicines');

    for (const [fields, sentence] of [
      [{ Name: 'ors sachet' }, 'There is already a medicine called ors sachet.'],
      [{ Name: 'Cetirizine 10', 'Reorder at': '-1' }, 'A price, a reorder level and a tax rate cannot be negative.'],
      [{ 'Reorder at': '5', 'MRP, ₹': '12.345' }, 'Amounts are in rupees, with at most two figures after the point, such as 42.50.']
    ]) {
      for (const [label, value] of Object.entries(fields)) await dialog.getByLabel(label, { exact: true }).fill(value);
      await save.click();
      await dialog.getByRole('alert').getByText(sentence).waitFor();
      await dialog.getByRole('heading', { name: 'New medicine' }).waitFor();
    }
    await shoot(page, 'pharmacy-medicine-editor');
    // The MRP is typed in rupees, as on a delivery: 12 is ₹12.00.
    await dialog.getByLabel('MRP, ₹', { exact: true }).fill('12');
    await save.click();
    await page.getByText('Cetirizine 10 is on the catalogue and ready to receive.').waitFor();
    const added = (await call(page, '/api/pharmacy/catalogue')).medicines.find((m) => m.name === 'Cetirizine 10');
    assert.equal(added.mrpPaise, 1200);
    await page.getByText('4 on the catalogue · 2 with nothing on the shelf').waitFor();

    const row = page.locator('tbody tr', { hasText: 'Cetirizine 10' });
    await row.getByRole('button', { name: 'Edit' }).click();
    await dialog.getByRole('heading', { name: 'Edit medicine' }).waitFor();
    await dialog.getByLabel('Reorder at').fill('3');
    await dialog.getByRole('button', { name: 'Save changes' }).click();
    await page.getByText('Cetirizine 10 is updated. Batches already on the shelf are unchanged.').waitFor();

    await row.getByRole('button', { name: 'Retire' }).click();
    await dialog.getByRole('button', { name: 'Retire it' }).click();
    await page.getByText('Cetirizine 10 is off the catalogue. What was sold stays on its bills.').waitFor();
    await page.getByText('3 on the catalogue · 1 with nothing on the shelf').waitFor();
    await shoot(page, 'pharmacy-medicines');
  });

  test('a prescription dispensed from the queue takes the earliest unexpired batch, and another counter sees it go', async () => {
    const { staff } = await (await fetch(server.url + '/api/auth/staff')).json();
    const doctor = staff.find((s) => s.name === 'Dr Kiran Shah').id;
    const register = async (name, phone) =>
      (await call(ownerPage, '/api/patients/register', { phone, name, ageYears: 40, sex: 'female', doctorId: doctor, reason: 'fever' })).visit.id;
    const first = await register('Ravi Kumar', '9876543210');
    const second = await register('Sunita Menon', '9876501234');
    sqlite(
      server.dataDir,
      `INSERT INTO prescriptions (visit_id, drug, dose, frequency, days, prescribed_by, sort_order) VALUES
         (${first}, 'paracetamol 500', '1 tab', 'TDS', 3, ${doctor}, 0),
         (${second}, 'Vitamin D3 drops', '1 ml', 'OD', NULL, ${doctor}, 0);`
    );

    // Another pharmacist's screen, watching.
    const watcher = await launchBrowser(DESKTOP);
    try {
      const watching = await signIn(watcher, 'Meena Iyer', '1122');
      await watching.goto(server.url + '/pharmacy');
      await watching.getByText('2 to dispense').waitFor();

      const page = counterPage;
      const dispenses = [];
      page.on('request', (r) => r.url().endsWith('/api/pharmacy/dispense') && dispenses.push(r.postDataJSON()));
      await page.goto(server.url + '/pharmacy');
      await page.getByText('2 to dispense').waitFor();
      // The first waiting visit is open.
      const dispensing = page.locator('section', { has: page.getByRole('heading', { name: 'Dispensing' }) });
      await dispensing.getByText('— · Ravi Kumar').waitFor();
      await dispensing.getByText('1 tab · TDS · 3 days').waitFor();
      await dispensing.getByText('In stock').waitFor();
      // "TDS" does not read as a dose pattern: 1, for the pharmacist to check.
      assert.equal(await dispensing.getByLabel('Quantity of paracetamol 500').inputValue(), '1');
      await dispensing.getByText('Check the quantity').waitFor();
      await dispensing.getByLabel('Quantity of paracetamol 500').fill('2');
      assert.equal(await dispensing.getByText('Check the quantity').count(), 0);
      assert.equal(await page.getByTestId('bill-total').innerText(), '₹70.00');
      await page.getByRole('button', { name: 'UPI', exact: true }).click();
      await shoot(page, 'pharmacy-dispense');
      assert.equal(await sidewaysOnPhone(page, dispensing), 0, 'the dispensing table fits a phone');

      await page.getByRole('button', { name: 'Collect & dispense — ₹70.00' }).click();
      await page.getByText('Dispensed and paid.').waitFor();
      assert.equal(dispenses.length, 1);
      assert.equal(dispenses[0].visitId, first);
      assert.equal(dispenses[0].settle, true);
      assert.deepEqual(dispenses[0].payment, { mode: 'upi' });
      assert.deepEqual(dispenses[0].lines.map((l) => [l.medicineId, l.qty]), [[ids.paracetamol, 2]]);
      // The earliest batch that has not expired gave the two.
      assert.deepEqual((await batchesOf('Paracetamol 500')).map((b) => [b.batch, b.qty]), [['PCM-A', 18], ['PCM-B', 30]]);

      // The next visit is open now, here and on the other screen without a reload.
      await page.getByText('1 to dispense').waitFor();
      await dispensing.getByText('— · Sunita Menon').waitFor();
      await watching.getByText('1 to dispense').waitFor();
      assert.equal(await watching.getByRole('cell', { name: 'Ravi Kumar' }).count(), 0);

      // Nothing of this visit is stocked: no price, nothing to collect, nothing sent.
      const unmatched = dispensing.locator('tr', { hasText: 'Vitamin D3 drops' });
      await unmatched.getByText('Not stocked').waitFor();
      assert.deepEqual(await unmatched.locator('td').evaluateAll((tds) => tds.slice(2).map((td) => td.innerText.trim())), ['—', '—', '—']);
      assert.equal(await page.getByRole('button', { name: 'Collect & dispense — ₹0.00' }).isDisabled(), true);
      assert.equal(await page.getByRole('button', { name: 'Raise bill only' }).isDisabled(), true);
      assert.equal(await sidewaysOnPhone(page, dispensing), 0, 'a row not stocked fits a phone');
      // Set aside, the visit leaves the waiting list here; nothing is sent.
      await unmatched.getByRole('button', { name: 'Set aside' }).click();
      await page.getByText('Vitamin D3 drops set aside — not stocked here.').waitFor();
      await page.getByText('Nothing to dispense.').waitFor();
      await page.getByText('0 to dispense').waitFor();
      assert.equal(dispenses.length, 1);
      await page.reload();
      await page.getByText('Nothing to dispense.').waitFor();
      await page.getByText('1 set aside today as not stocked.').waitFor();
    } finally {
      await watcher.close();
    }
  });

  test('a counter sale: the shelf search, one line per medicine, paid on the spot', async () => {
    const page = counterPage;
    await page.goto(server.url + '/pharmacy');
    const sale = page.locator('section', { has: page.getByRole('heading', { name: 'Counter sale' }) });
    await sale.getByRole('button', { name: 'Open', exact: true }).click();
    const search = page.getByLabel('Search the shelf');
    await search.fill('zzz');
    await page.getByText('Nothing on the shelf matches.').waitFor();
    // Matched by the generic name too, with the batches added up.
    await search.fill('PARACET');
    const chip = page.getByRole('button', { name: 'Paracetamol 500 · ₹35.00 · 48 left' });
    await chip.click();
    await search.fill('paracetamol');
    await chip.click();
    assert.equal(await page.getByLabel('Quantity of Paracetamol 500').inputValue(), '2');
    await search.fill('ors');
    await page.getByRole('button', { name: 'ORS sachet · ₹22.00 · 10 left' }).click();
    assert.equal(await page.getByTestId('sale-total').innerText(), '₹92.00');
    // The total is what is charged: a quantity counts as the whole number sent, at least 1.
    const qty = page.getByLabel('Quantity of Paracetamol 500');
    for (const [typed, total] of [['2.5', '₹92.00'], ['', '₹57.00'], ['-3', '₹57.00'], ['0', '₹57.00'], ['2', '₹92.00']]) {
      await qty.fill(typed);
      assert.equal(await page.getByTestId('sale-total').innerText(), total, `quantity "${typed}"`);
    }
    await shoot(page, 'pharmacy-counter-sale');
    await page.getByRole('button', { name: 'Take ₹92.00 and dispense' }).click();
    await page.getByText(/^Counter sale PH-\d{17} — ₹92.00 taken\.$/).waitFor();
    assert.equal(await page.getByTestId('sale-total').count(), 0);
    assert.deepEqual((await batchesOf('Paracetamol 500')).map((b) => [b.batch, b.qty]), [['PCM-A', 16], ['PCM-B', 30]]);
    // The receipt of this sale, on both papers.
    const receipt = await sale.getByRole('link', { name: '80mm' }).getAttribute('href');
    assert.match(receipt, /^\/api\/print\/invoice\/\d+\.pdf$/);
    assert.equal(await sale.getByRole('link', { name: 'A4' }).getAttribute('href'), `${receipt}?paper=a4`);
    assert.equal((await page.request.get(server.url + receipt)).headers()['content-type'], 'application/pdf');
  });

  test('stock: an adjustment needs its reason, a return its reference and a quantity the shelf holds', async () => {
    const page = counterPage;
    await page.goto(server.url + '/pharmacy/stock');
    await page.getByText('3 batches · value ₹1,066.00 at cost').waitFor();
    const row = page.locator('tbody tr', { hasText: 'PCM-B' });
    const inStock = (n) => row.locator('td').nth(4).getByText(n, { exact: true }).waitFor();
    await row.getByRole('button', { name: 'Adjust' }).click();
    const apply = page.getByRole('button', { name: 'Apply' });
    assert.equal(await page.getByLabel('Change').inputValue(), '-1');
    assert.equal(await apply.isDisabled(), true);
    await page.getByLabel('Reason').fill('   ');
    assert.equal(await apply.isDisabled(), true);
    await page.getByLabel('Change').fill('-2');
    await page.getByLabel('Reason').fill(' strip crushed in the drawer ');
    await apply.click();
    await page.getByRole('heading', { name: 'Adjust stock' }).waitFor({ state: 'detached' });
    await inStock('28');

    await row.getByRole('button', { name: 'Return' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('28 on the shelf.').waitFor();
    const send = dialog.getByRole('button', { name: 'Send it back' });
    for (const [qty, ref] of [['1', ''], ['0', 'CN-4471'], ['1', '  ']]) {
      await dialog.getByLabel('How many').fill(qty);
      await dialog.getByLabel('Reference').fill(ref);
      assert.equal(await send.isDisabled(), true, `${qty} / "${ref}"`);
    }
    await dialog.getByLabel('How many').fill('29');
    await dialog.getByLabel('Reference').fill('CN-4471');
    expectRefusal(page, 400, '/api/pharmacy/stock/return');
    await send.click();
    await dialog.getByRole('alert').waitFor();
    await dialog.getByLabel('How many').fill('3');
    await send.click();
    await dialog.waitFor({ state: 'hidden' });
    await inStock('25');
    await shoot(page, 'pharmacy-stock');
  });

  test('the movement log shows the delivery, the sales, the adjustment with its note and the return', async () => {
    const page = ownerPage;
    await page.goto(server.url + '/pharmacy/movements');
    const table = page.locator('table');
    // Adjustments first.
    await table.getByText('strip crushed in the drawer').waitFor();
    assert.equal(await table.locator('tbody tr').count(), 1);
    await page.getByRole('button', { name: 'everything' }).click();
    await table.getByText('purchase').first().waitFor();
    const rows = await table.locator('tbody tr').evaluateAll((trs) =>
      trs.map((tr) => [...tr.querySelectorAll('td')].slice(1, 6).map((td) => td.innerText.trim().replace(/\s+/g, ' ')))
    );
    const has = (item, batch, change, why) => rows.some((r) => r[0] === item && r[1] === batch && r[2] === change && r[4].startsWith(why));
    for (const [item, batch, change, why] of [
      ['Paracetamol 500', 'PCM-A', '+20', 'purchase'],
      ['Paracetamol 500', 'PCM-B', '+30', 'purchase'],
      ['Paracetamol 500', 'PCM-A', '-2', 'dispense'],
      ['ORS sachet', 'ORS-1', '-1', 'dispense'],
      ['Paracetamol 500', 'PCM-B', '-2', 'adjustment strip crushed in the drawer'],
      ['Paracetamol 500', 'PCM-B', '-3', 'return CN-4471']
    ]) {
      assert.ok(has(item, batch, change, why), `${item} ${batch} ${change} ${why} in ${JSON.stringify(rows)}`);
    }
    await page.getByRole('button', { name: 'returns' }).click();
    await table.locator('tbody tr').nth(1).waitFor({ state: 'detached' });
    await table.getByText('CN-4471').waitFor();
    await shoot(page, 'pharmacy-movements');
  });

  test('completed: the finished order listed, and part of a counter sale refunded from its bill', async () => {
    // A dressing kit billed from the rate card goes to the pharmacy's bench,
    // paid at the desk and handed over there.
    await call(ownerPage, '/api/rate-card', { code: 'DRK', name: 'Dressing kit', category: 'consumable', routesTo: 'stock', resultType: 'none', ratePaise: 15000 });
    const kit = (await call(ownerPage, '/api/rate-card')).items.find((i) => i.name === 'Dressing kit');
    const { staff } = await (await fetch(server.url + '/api/auth/staff')).json();
    const { visit } = await call(ownerPage, '/api/patients/register', {
      phone: '9876512345', name: 'Gopal Das', ageYears: 61, sex: 'male', doctorId: staff.find((s) => s.name === 'Dr Kiran Shah').id, reason: 'wound'
    });
    const bill = await call(ownerPage, '/api/billing/invoices', { patientId: visit.patientId, visitId: visit.id, lines: [{ rateItemId: kit.id, qty: 1 }] });
    await call(ownerPage, `/api/billing/invoices/${bill.id}/pay`, { mode: 'cash' });
    const order = Number(sqlite(server.dataDir, `SELECT id FROM orders WHERE description = 'Dressing kit';`).trim());
    // It is done by handing it over, from the catalogue's kit of its name.
    const kitOnShelf = (await call(ownerPage, '/api/medicines', { name: 'Dressing kit', packSize: 1, packUnit: 'kit', mrpPaise: 15000, reorderLevel: 0, isConsumable: true })).id;
    await call(counterPage, '/api/pharmacy/purchases', {
      supplierId: ids.supplier, invoiceNo: 'DP/2990', invoiceDate: '2026-01-02', onCredit: true,
      lines: [{ medicineId: kitOnShelf, batch: 'DK-1', expiry: monthAhead(20), qty: 2, costPaise: 6000, mrpPaise: 15000, taxPaise: 0 }]
    });
    await call(counterPage, `/api/pharmacy/orders/${order}/hand-over`, {});

    const page = counterPage;
    await page.goto(server.url + '/pharmacy/done');
    // The day's finished work: the order just done, then the dispenses and
    // the counter sale of the tests before, newest first.
    const { items } = await call(page, '/api/pharmacy/completed');
    assert.ok(items.length > 1, 'the day\'s dispenses are listed with the order');
    await page.getByText(`${items.length} finished`).waitFor();
    const done = page.locator('table').first().locator('tbody tr');
    assert.deepEqual(await done.first().locator('td').evaluateAll((tds) => tds.slice(1, 5).map((td) => td.innerText.trim())), [
      'Gopal Das, 61 male', 'Dressing kit\nDressing kit × 1 · batch DK-1', 'Asha Rao', 'Meena Iyer'
    ]);
    const sale = done.filter({ hasText: 'Counter sale' }).first();
    assert.match(await sale.locator('td').nth(2).innerText(), / × \d+/);
    assert.equal(await sale.locator('td').nth(4).innerText(), 'Meena Iyer');

    const sales = page.locator('section', { has: page.getByRole('heading', { name: 'Sales, last 30 days' }) });
    const search = sales.getByLabel('Bill number or patient');
    await search.fill('zzz');
    await sales.getByText('No sales match that.').waitFor();
    await search.fill('');
    const counterSale = sales.locator('li', { hasText: '₹92.00' });
    await counterSale.waitFor();
    await shoot(page, 'pharmacy-done');

    const sent = [];
    page.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/refund') && sent.push(r.postDataJSON()));
    await counterSale.getByRole('button', { name: 'Refund…' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', { name: 'Refund on a bill' }).waitFor();
    await dialog.getByLabel('Refund Paracetamol 500').check();
    // Counted in the unit the medicine is kept in, not in strips.
    await dialog.getByLabel('Tablets').fill('1');
    await dialog.getByLabel('Refund ORS sachet').check();
    await dialog.getByText('Giving back ₹57.00 from this drawer.').waitFor();
    await dialog.getByText('1 tablet of Paracetamol 500 goes back on the shelf.').waitFor();
    // The pharmacist may not approve refunds: the owner confirms with her PIN.
    await dialog.getByText('You may not approve refunds.', { exact: false }).waitFor();
    const give = dialog.getByRole('button', { name: 'Refund ₹57.00' });
    assert.equal(await give.isDisabled(), true);
    await dialog.getByLabel('Approved by').selectOption({ label: 'Asha Rao' });
    await dialog.getByLabel('Their PIN').fill('4826');
    assert.equal(await give.isDisabled(), false);
    await shoot(page, 'pharmacy-refund');
    await give.click();
    await dialog.getByText(/^₹57\.00 given back by CASH · credit note \S+\. Print it/).waitFor();
    assert.equal(sent.length, 1);
    assert.deepEqual(
      sent[0].lines.map((l) => [l.amountPaise, l.qty, l.restock]),
      [[3500, 1, true], [2200, 1, true]]
    );
    assert.equal(sent[0].reason, 'medicine_returned');
    assert.match(await dialog.getByRole('link', { name: 'Print credit note · 80mm' }).getAttribute('href'), /^\/api\/print\/credit-note\/\d+\.pdf$/);
    await dialog.getByRole('button', { name: 'Done' }).click();
    // The list reloaded with the refund against the bill, and the units are back.
    await counterSale.getByText('₹57.00 given back').waitFor();
    assert.equal(await counterSale.getByRole('button', { name: 'Refund…' }).count(), 1);
    assert.equal((await batchesOf('ORS sachet')).find((b) => b.batch === 'ORS-1').qty, 10);
  });

  test('a prescription is charged for what it works out to, and "Raise bill only" raises the unsettled bill', async () => {
    const { staff } = await (await fetch(server.url + '/api/auth/staff')).json();
    const doctor = staff.find((s) => s.name === 'Dr Kiran Shah').id;
    const { visit } = await call(ownerPage, '/api/patients/register', {
      phone: '9876599887', name: 'Farah Khan', ageYears: 33, sex: 'female', doctorId: doctor, reason: 'sore throat'
    });
    sqlite(
      server.dataDir,
      `INSERT INTO prescriptions (visit_id, drug, dose, frequency, days, prescribed_by, sort_order) VALUES
         (${visit.id}, 'Paracetamol 500', '1 tab', '1-1-1', 3, ${doctor}, 0),
         (${visit.id}, 'ORS sachet', '1 sachet', '1-0-1', 2, ${doctor}, 1),
         (${visit.id}, 'Zincovit', '1 tab', '0-0-1', 10, ${doctor}, 2);`
    );
    const page = counterPage;
    const dispenses = [];
    page.on('request', (r) => r.url().endsWith('/api/pharmacy/dispense') && dispenses.push(r.postDataJSON()));
    await page.goto(server.url + '/pharmacy');
    const dispensing = page.locator('section', { has: page.getByRole('heading', { name: 'Dispensing' }) });
    await dispensing.getByText('— · Farah Khan').waitFor();
    // 1-1-1 for 3 days is 9 tablets at ₹35.00; 1-0-1 for 2 days is 4 sachets at ₹22.00.
    assert.equal(await dispensing.getByLabel('Quantity of Paracetamol 500').inputValue(), '9');
    assert.equal(await dispensing.getByLabel('Quantity of ORS sachet').inputValue(), '4');
    assert.equal(await dispensing.getByText('Check the quantity').count(), 0);
    assert.equal(await page.getByTestId('bill-total').innerText(), '₹403.00');
    await page.getByRole('button', { name: 'Collect & dispense — ₹403.00' }).waitFor();
    await shoot(page, 'pharmacy-prescribed-quantities');

    // Zincovit is not stocked: set aside, the rest of the visit stays to be billed.
    await dispensing.locator('tr', { hasText: 'Zincovit' }).getByRole('button', { name: 'Set aside' }).click();
    await page.getByText('Zincovit set aside — not stocked here.').waitFor();
    await dispensing.getByText('— · Farah Khan').waitFor();
    assert.equal(await dispensing.getByText('Zincovit').count(), 0);

    await page.getByRole('button', { name: 'Raise bill only' }).click();
    await page.getByText('Bill raised. Nothing handed over until it is settled.').waitFor();
    assert.equal(dispenses.length, 1);
    assert.equal(dispenses[0].settle, false);
    assert.deepEqual(dispenses[0].lines.map((l) => [l.medicineId, l.qty]), [[ids.paracetamol, 9], [ids.ors, 4]]);
    const { pending } = await call(ownerPage, '/api/billing/pending?till=pharmacy');
    assert.deepEqual(pending.filter((b) => b.patientName === 'Farah Khan').map((b) => b.totalPaise), [40300]);
    // Billed, the visit waits for the till, not the counter: it cannot be billed twice.
    await page.getByText('Nothing to dispense.').waitFor();
    await page.getByText('0 to dispense').waitFor();

    // Paid at the reception, the medicine is still at the counter: the
    // pharmacist sees it live, hands it over and is recorded as having done so.
    const farah = pending.find((b) => b.patientName === 'Farah Khan');
    await call(ownerPage, `/api/billing/invoices/${farah.invoiceId}/pay`, { mode: 'cash' });
    const toHand = page.locator('section', { has: page.getByRole('heading', { name: 'Paid at the reception — to hand over' }) });
    await toHand.getByText('Paracetamol 500 × 9, ORS sachet × 4').waitFor({ timeout: 10000 });
    await shoot(page, 'pharmacy-hand-over');
    await toHand.getByRole('button', { name: 'Handed over' }).click();
    await page.getByText('Handed over to Farah Khan: Paracetamol 500 × 9, ORS sachet × 4.').waitFor();
    await toHand.waitFor({ state: 'detached' });
    const by = sqlite(server.dataDir, `SELECT DISTINCT s.name FROM dispenses d JOIN invoice_items ii ON ii.id = d.invoice_item_id JOIN staff s ON s.id = d.dispensed_by WHERE ii.invoice_id = ${farah.invoiceId};`).trim();
    assert.equal(by, 'Meena Iyer');
  });

  // A consumable on the rate card routed to stock, billed and paid at the
  // desk: the desk says the pharmacy can see it, and it can.
  const billConsumable = async (name, phone, ratePaise, code) => {
    if (!(await call(ownerPage, '/api/rate-card')).items.some((i) => i.code === code)) {
      await call(ownerPage, '/api/rate-card', { code, name: 'Gloves, syringe, band aid', category: 'consumable', routesTo: 'stock', resultType: 'none', ratePaise, gstRateBp: 1200, hsn: '4015' });
    }
    const kit = (await call(ownerPage, '/api/rate-card')).items.find((i) => i.code === code);
    const { staff } = await (await fetch(server.url + '/api/auth/staff')).json();
    const { visit } = await call(ownerPage, '/api/patients/register', {
      phone, name, ageYears: 52, sex: 'male', doctorId: staff.find((s) => s.name === 'Dr Kiran Shah').id, reason: 'dressing'
    });
    const bill = await call(ownerPage, '/api/billing/invoices', { patientId: visit.patientId, visitId: visit.id, lines: [{ rateItemId: kit.id, qty: 1 }] });
    await call(ownerPage, `/api/billing/invoices/${bill.id}/pay`, { mode: 'cash' });
    return { visit, bill };
  };

  test('a consumable billed and paid at the desk is handed over at the pharmacy and leaves the shelf', async () => {
    const gloves = (await call(ownerPage, '/api/medicines', { name: 'Gloves and syringe pack', packSize: 1, packUnit: 'pc', mrpPaise: 44000, reorderLevel: 0, isConsumable: true })).id;
    const jelly = (await call(ownerPage, '/api/medicines', { name: 'Lignocaine jelly', packSize: 1, packUnit: 'tube', mrpPaise: 6000, reorderLevel: 0, isConsumable: true, scheduleH: true })).id;
    await call(counterPage, '/api/pharmacy/purchases', {
      supplierId: ids.supplier, invoiceNo: 'DP/3001', invoiceDate: '2026-01-02', onCredit: true,
      lines: [
        { medicineId: gloves, batch: 'GSP-1', expiry: monthAhead(20), qty: 4, costPaise: 20000, mrpPaise: 44000, taxPaise: 0 },
        { medicineId: jelly, batch: 'LJ-1', expiry: monthAhead(20), qty: 5, costPaise: 3000, mrpPaise: 6000, taxPaise: 0 },
        { medicineId: ids.paracetamol, batch: 'PCM-C', expiry: monthAhead(20), qty: 200, costPaise: 1000, mrpPaise: 3500, taxPaise: 0 }
      ]
    });
    const { bill } = await billConsumable('Harish Gowda', '9876533344', 44000, 'CON-GSB');
    const detail = await call(ownerPage, `/api/billing/invoices/${bill.id}`);
    assert.deepEqual(detail.workTo, ['pharmacy']);

    const page = counterPage;
    await page.goto(server.url + '/pharmacy');
    const toHand = page.locator('section', { has: page.getByRole('heading', { name: 'Paid at the reception — to hand over' }) });
    const row = toHand.getByTestId('order-to-hand-over').filter({ hasText: 'Harish Gowda' });
    await row.getByText('Gloves, syringe, band aid × 1 · billed by Asha Rao').waitFor();
    // Nothing of that name in the catalogue: only a consumable may stand in
    // for it, never a Schedule H medicine, and only with the reason why.
    const shelfChoice = row.getByLabel('Take from the shelf');
    const choices = await shelfChoice.locator('option').allTextContents();
    assert.ok(choices.includes('Gloves and syringe pack · 4 left'), choices.join(' | '));
    assert.ok(!choices.some((c) => c.startsWith('Paracetamol') || c.startsWith('Lignocaine')), choices.join(' | '));
    const handed = row.getByRole('button', { name: 'Handed over' });
    assert.equal(await handed.isDisabled(), true);
    await shelfChoice.selectOption({ label: 'Gloves and syringe pack · 4 left' });
    assert.equal(await handed.isDisabled(), true);
    await row.getByLabel('Why not what was billed?').fill('the clinic stocks the pack, not the kit');
    await shoot(page, 'pharmacy-consumable');
    await handed.click();
    await page.getByText('Handed over to Harish Gowda: Gloves, syringe, band aid × 1, from Gloves and syringe pack.').waitFor();
    await row.waitFor({ state: 'detached' });
    assert.deepEqual((await batchesOf('Gloves and syringe pack')).map((b) => [b.batch, b.qty]), [['GSP-1', 3]]);
    const done = (await call(page, '/api/pharmacy/completed')).items.find((i) => i.patientName === 'Harish Gowda');
    assert.equal(done.description, 'Gloves, syringe, band aid');
    assert.equal(done.notes, 'Gloves and syringe pack × 1 · batch GSP-1 · in place of Gloves, syringe, band aid: the clinic stocks the pack, not the kit');
    assert.equal(done.allergies, 'Meena Iyer');
    // The stock log says what it was for, on which bill, and why.
    const moved = (await call(ownerPage, '/api/pharmacy/movements?reason=dispense')).movements.find((m) => m.item === 'Gloves and syringe pack');
    assert.equal(moved.note, `For Gloves, syringe, band aid · ${bill.number} · in its place: the clinic stocks the pack, not the kit`);
  });

  test('with a working day on it, the counter keeps still as it opens and its Open buttons stay on a phone', async () => {
    // A day's work: prescriptions waiting under long names, one from
    // yesterday, a consumable and a pharmacy bill to hand over, and batches
    // that need attention (a batch of ORS expiring next month).
    const { staff } = await (await fetch(server.url + '/api/auth/staff')).json();
    const doctor = staff.find((s) => s.name === 'Dr Kiran Shah').id;
    const registered = [];
    for (const [name, phone] of [['Venkatasubramanian Ramachandran Iyer', '9876500011'], ['Sunitha Lakshmi Narayanaswamy', '9876500012'], ['Mohammed Abdul Rahman Siddiqui', '9876500013']]) {
      registered.push((await call(ownerPage, '/api/patients/register', { phone, name, ageYears: 45, sex: 'female', doctorId: doctor, reason: 'fever' })).visit);
    }
    const visits = registered.map((v) => v.id);
    sqlite(
      server.dataDir,
      `UPDATE visits SET token_date = date(token_date, '-1 day') WHERE id = ${visits[2]};
       INSERT INTO prescriptions (visit_id, drug, dose, frequency, days, prescribed_by, sort_order) VALUES
         (${visits[0]}, 'Paracetamol 500', '1 tab', '1-0-1', 3, ${doctor}, 0),
         (${visits[1]}, 'ORS sachet', '1 sachet', '1-0-1', 2, ${doctor}, 0),
         (${visits[2]}, 'Paracetamol 500', '1 tab', '1-1-1', 2, ${doctor}, 0);`
    );
    await call(counterPage, '/api/pharmacy/purchases', {
      supplierId: ids.supplier, invoiceNo: 'DP/3002', invoiceDate: '2026-01-02', onCredit: true,
      lines: [{ medicineId: ids.ors, batch: 'ORS-WD', expiry: monthAhead(1), qty: 3, costPaise: 1000, mrpPaise: 2200, taxPaise: 0 }]
    });
    await billConsumable('Ranganathan Krishnamoorthy', '9876500014', 44000, 'CON-GSB');
    const pending = await call(counterPage, '/api/pharmacy/dispense', {
      patientId: registered[1].patientId, settle: false, payment: { mode: 'cash' }, lines: [{ medicineId: ids.ors, qty: 1 }]
    });
    await call(ownerPage, `/api/billing/invoices/${pending.id}/pay`, { mode: 'cash' });

    for (const size of [PHONE, DESKTOP]) {
      const browser = await launchBrowser(size);
      try {
        const page = await signIn(browser, 'Meena Iyer', '1122');
        await watchLayoutShift(page);
        await page.goto(server.url + '/pharmacy');
        await page.waitForLoadState('networkidle');
        await page.getByRole('heading', { name: 'Watch out' }).waitFor();
        await page.waitForTimeout(1500);
        const shot = shotPath(size === PHONE ? 'pharmacy-working-day-phone' : 'pharmacy-working-day');
        if (shot) await page.screenshot({ path: shot, fullPage: true });
        const shift = await layoutShift(page);
        assert.ok(shift < 0.1, `the counter shifts ${shift.toFixed(3)} as it opens at ${size.width} px`);
        await page.getByText(/need attention$/).waitFor();
        await page.getByTestId('order-to-hand-over').first().waitFor();
        // Every row's Open button whole inside its table and the screen.
        const table = page.locator('section', { has: page.getByRole('heading', { name: 'Prescriptions waiting' }) });
        const opens = table.getByRole('button', { name: 'Open' });
        assert.ok((await opens.count()) >= 3);
        const cut = await opens.evaluateAll((els) =>
          els.filter((el) => {
            const r = el.getBoundingClientRect();
            const box = el.closest('.table-scroll').getBoundingClientRect();
            return r.right > Math.min(box.right, window.innerWidth) + 0.5 || el.scrollWidth > el.clientWidth + 1;
          }).length);
        assert.equal(cut, 0, `Open cut at ${size.width} px`);
        assert.deepEqual(await axeViolations(page), [], `axe at ${size.width} px`);
        // Yesterday's visit is marked once, where the width shows it.
        assert.equal(await table.getByText('Yesterday').evaluateAll((els) => els.filter((e) => e.getClientRects().length > 0).length), 1);
      } finally {
        await browser.close();
      }
    }
  });

  // A GST rate kept to the basis point reads as kept on the catalogue, the
  // stock and a purchase line: "3004 · 2.5%", never rounded to "3%". Runs
  // last: it registers the clinic for GST, and unregisters it after.
  test('a medicine taxed at 2.5% reads 2.5% on the catalogue, the stock and a purchase', async () => {
    const page = ownerPage;
    await call(page, '/api/tax/registration', { registered: true, gstin: '29ABCDE1234F1Z5', stateCode: '29', thresholdBasis: 'services' });
    try {
      const id = (await call(page, '/api/medicines', {
        name: 'Povidone iodine 5%', packSize: 1, packUnit: 'bottle', mrpPaise: 12000, reorderLevel: 1, hsn: '3004', gstRateBp: 250
      })).id;
      await call(page, '/api/pharmacy/purchases', {
        supplierId: ids.supplier, invoiceNo: 'DP/2.5', invoiceDate: new Date().toLocaleDateString('en-CA', { timeZone: 'Asia/Kolkata' }), onCredit: true,
        lines: [{ medicineId: id, batch: 'PVI-1', expiry: monthAhead(12), qty: 4, costPaise: 8000, mrpPaise: 12000, taxPaise: 200 }]
      });
      await page.goto(server.url + '/pharmacy/medicines');
      await page.getByRole('row', { name: /Povidone iodine 5%/ }).getByRole('cell', { name: '3004 · 2.5%', exact: true }).waitFor();
      await page.goto(server.url + '/pharmacy/stock');
      await page.getByRole('row', { name: /Povidone iodine 5%/ }).getByRole('cell', { name: '3004 · 2.5%', exact: true }).waitFor();
      await page.goto(server.url + '/pharmacy/purchases');
      await page.getByRole('button', { name: '+ Add line' }).click();
      const line = page.locator('tbody tr').first();
      await line.getByLabel('Medicine', { exact: false }).selectOption({ label: 'Povidone iodine 5%' });
      await line.getByRole('cell', { name: '3004 · 2.5%', exact: true }).waitFor();
    } finally {
      await call(page, '/api/tax/registration', { registered: false, gstin: '', stateCode: '', thresholdBasis: 'services' });
    }
  });
});
