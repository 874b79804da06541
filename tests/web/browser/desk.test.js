// The front desk and the tills in a real browser against the real server:
// registering and paying, the token slip, the live queue, settling a bill
// by UPI with a discount, a refund that needs a second person, the bill
// list, the shift's totals and the home-collection run sheet. The clinic is
// seeded through the API; staff of other roles go straight into the
// database, as nothing else can add them yet.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { DESKTOP, apiCall, expectRefusal, installClinic, launchBrowser, probe, seedStaff, shootBoth, signInAs, sqlite, startServer } from '../harness.js';

const found = await probe();
const reason = found.blocked ?? found.missing;

const shoot = shootBoth;

// The width of the first page of a PDF, in millimetres.
function pdfPageWidthMM(buffer) {
  const box = /\/MediaBox\s*\[\s*([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s*\]/.exec(buffer.toString('latin1'));
  return ((Number(box[3]) - Number(box[1])) * 25.4) / 72;
}

const field = (scope, label) => scope.getByLabel(label, { exact: true });

// The texts the token slip's preview draws, in order, once it is drawn.
async function slipTexts(page) {
  await page.locator('[data-slip] svg').waitFor();
  return page.locator('[data-slip] svg text').allTextContents();
}

describe('front desk and tills', { skip: reason ?? false }, () => {
  let server;
  let deskBrowser; // the receptionist's
  let ownerBrowser; // the owner's, watching
  let labBrowser; // the lab's
  let desk;
  let owner;
  let lab;
  const ids = {};

  const signIn = (browser, name, pin) => signInAs(server, browser, name, pin);
  const call = (page, path, data) => apiCall(server, page, path, data);

  before(async () => {
    server = await startServer();
    await installClinic(server);
    seedStaff(server.dataDir, [
      { name: 'Rekha Nair', role: 'receptionist', pin: '1122' },
      { name: 'Dr Kiran Shah', role: 'doctor', pin: '3344' },
      { name: 'Suresh Kumar', role: 'lab', pin: '5566' },
      { name: 'Dr Meera Rao', role: 'doctor', pin: '7788' }
    ]);
    // Dr Meera Rao charges a fee of her own, the specialist's.
    sqlite(server.dataDir, "UPDATE staff SET consultation_item_id = (SELECT id FROM rate_items WHERE code = 'OPC-SPL') WHERE name = 'Dr Meera Rao';");
    // The receptionist may waive up to 10 % of a bill.
    sqlite(server.dataDir, "UPDATE staff SET discount_cap_percent = 10, can_approve_discount = 1 WHERE name = 'Rekha Nair';");
    deskBrowser = await launchBrowser(DESKTOP);
    ownerBrowser = await launchBrowser(DESKTOP);
    labBrowser = await launchBrowser(DESKTOP);
    desk = await signIn(deskBrowser, 'Rekha Nair', '1122');
    owner = await signIn(ownerBrowser, 'Asha Rao', '4826');
    lab = await signIn(labBrowser, 'Suresh Kumar', '5566');
    await call(owner, '/api/settings/upi', { id: 'lakeview@okaxis', payee: 'Lakeview Clinic' });
    const staff = (await call(owner, '/api/staff')).staff;
    ids.rekha = staff.find((s) => s.name === 'Rekha Nair').id;
  });
  after(async () => {
    await deskBrowser?.close();
    await ownerBrowser?.close();
    await labBrowser?.close();
    await server?.cleanup();
  });

  test('a new patient with consent and a referral, paid in cash: the token slip prints and another desk sees the queue live', async () => {
    await owner.goto(server.url + '/desk');
    await owner.getByText('Nobody registered yet today.').waitFor();

    await desk.goto(server.url + '/desk');
    await desk.getByRole('heading', { name: /^Good (morning|afternoon|evening), Rekha Nair$/ }).waitFor();
    await shoot(desk, 'desk-empty');
    await desk.getByRole('link', { name: '+ New patient' }).click();
    await desk.getByRole('heading', { name: 'New patient' }).waitFor();

    // Nine digits look nothing up; ten, typed with a blank, do.
    const phone = field(desk, 'Phone number');
    let lookups = 0;
    desk.on('request', (r) => r.url().includes('/api/patients/by-phone') && lookups++);
    // The form opens with the phone number ready to type.
    await desk.waitForFunction(() => document.activeElement?.getAttribute('type') === 'tel');
    await phone.fill('98450 1234');
    await field(desk, 'Full name').click();
    await desk.waitForTimeout(300);
    assert.equal(lookups, 0);
    await phone.fill('98450 12345');
    await field(desk, 'Full name').click();
    await desk.getByText('No match — new').waitFor();
    assert.equal(lookups, 1);

    await field(desk, 'Full name').fill('Lakshmi Devi');
    await field(desk, 'Age').fill('34');
    await field(desk, 'Sex').selectOption('female');
    await desk.getByLabel('Agrees to appointment and follow-up reminders on WhatsApp').check();
    await desk.getByRole('button', { name: 'A doctor' }).click();
    await field(desk, 'Which doctor').fill('Dr Suresh Menon');
    await desk.getByText('Not on the list yet — it is added, with its town, so it is picked next time.').waitFor();
    await field(desk, 'Town').fill('Mysuru');

    // The day book's doctor is chosen, and the fee follows: registration and consultation.
    assert.match(await field(desk, 'Consulting doctor').locator('option:checked').innerText(), /^Dr Kiran Shah/);
    const pay = desk.getByRole('button', { name: 'Save & collect ₹400.00' });
    await pay.waitFor();
    assert.equal(await desk.getByRole('button', { name: 'ON ACCOUNT' }).count(), 0, 'no company accounts');
    await shoot(desk, 'desk-register');

    const registered = desk.waitForRequest((r) => r.url().endsWith('/api/patients/register'));
    const paid = desk.waitForRequest((r) => /\/api\/billing\/invoices\/\d+\/pay$/.test(r.url()));
    await pay.click();
    const body = (await registered).postDataJSON();
    assert.equal(body.whatsappConsent, true);
    assert.equal(body.phone, '98450 12345');
    assert.deepEqual(body.referral, { cameThrough: 'doctor', referrerId: 0, referrerName: 'Dr Suresh Menon', referrerPlace: 'Mysuru', note: '' });
    assert.deepEqual((await paid).postDataJSON(), { mode: 'cash', tenderedPaise: 40000, expectedTotalPaise: 40000 });

    await desk.waitForURL(/\/desk\/token\/\d+$/);
    ids.cashVisit = Number(desk.url().split('/').pop());
    const tokenText = (await call(desk, `/api/visits/${ids.cashVisit}`)).token;
    assert.match(tokenText, /\S/);
    // Paid at once: the slip carries the visit's bill, marked paid.
    const shown = await slipTexts(desk);
    assert.ok(shown.includes(tokenText), shown.join('\n'));
    assert.ok(shown.some((t) => t.startsWith('Lakshmi Devi, 34')), shown.join('\n'));
    const number = shown.find((t) => /^IN-\d{17}$/.test(t));
    assert.ok(number, shown.join('\n'));
    assert.match(shown.join('\n'), /PAID \(Cash\)\n₹400\n/);

    // The slip's PDF is the bill previewed; the browser's own print of the preview is 80 mm wide.
    const slip = desk.getByRole('link', { name: 'Print slip · 80mm' });
    assert.equal(await slip.getAttribute('href'), `/api/print/token/${ids.cashVisit}.pdf`);
    assert.equal(await slip.getAttribute('target'), '_blank');
    const pdf = await desk.request.get(server.url + `/api/print/token/${ids.cashVisit}.pdf`);
    assert.equal(pdf.headers()['content-type'], 'application/pdf');
    assert.match(pdf.headers()['content-disposition'], new RegExp(`filename="slip-${number}\\.pdf"`));
    assert.equal(await desk.getByRole('link', { name: 'Print A4 bill · for claims' }).getAttribute('href'), `/api/print/invoice/${(await call(desk, '/api/billing/bills?period=7days&q=Lakshmi')).rows[0].invoiceId}.pdf?paper=a4`);
    await desk.evaluate(() => (window.print = () => {}));
    await desk.emulateMedia({ media: 'print' });
    const printed = await desk.pdf({ preferCSSPageSize: true });
    await desk.emulateMedia({ media: 'screen' });
    assert.ok(Math.abs(pdfPageWidthMM(printed) - 80) < 1, `slip width ${pdfPageWidthMM(printed)} mm`);
    await shoot(desk, 'desk-token');

    // The other desk's queue shows the visit with its token, without a reload.
    const row = owner.locator(`tr[data-visit="${ids.cashVisit}"]`);
    await row.waitFor();
    assert.match(await row.innerText(), new RegExp(`${tokenText}\\s+Lakshmi Devi, 34`));
    await row.getByRole('link', { name: 'Slip' }).waitFor();
  });

  test('saved without payment: the slip waits for the bill, the queue shows it due', async () => {
    await desk.goto(server.url + '/desk/register');
    await field(desk, 'Phone number').fill('99000 11223');
    await field(desk, 'Full name').click();
    await desk.getByText('No match — new').waitFor();
    await field(desk, 'Full name').fill('Ravi Kumar');
    await desk.getByRole('button', { name: 'Save & collect ₹400.00' }).waitFor();
    await desk.getByRole('button', { name: 'Save without payment' }).click();
    await desk.waitForURL(/\/desk\/token\/\d+$/);
    ids.dueVisit = Number(desk.url().split('/').pop());
    await desk.getByText('No token yet').waitFor();
    // The slip offers no token the server would refuse: it says why and leads to the bill.
    const collect = desk.getByRole('link', { name: 'Collect the bill first' });
    await collect.waitFor();
    assert.match(await collect.getAttribute('href'), /^\/billing\/\d+$/);
    await desk.getByText(/^Bill \S+ is not paid yet: the token is issued once it is settled\.$/).waitFor();
    assert.equal(await desk.getByRole('button', { name: 'Issue token' }).count(), 0);

    await desk.goto(server.url + '/desk');
    const row = desk.locator(`tr[data-visit="${ids.dueVisit}"]`);
    await row.getByText('Payment due · ₹400.00').waitFor();
    // No token is offered that the server would refuse: the bill comes first.
    assert.equal(await row.getByRole('link', { name: 'Issue token' }).count(), 0);
    assert.equal(await row.getByRole('link', { name: 'Collect first' }).getAttribute('href'), '/billing');
    await desk.getByText('1 waiting to pay · ₹400.00').waitFor();
    await shoot(desk, 'desk-queue');
  });

  test('a UPI bill shows its QR; a discount is held to the cap, and the server speaks when the cap moved', async () => {
    await desk.goto(server.url + '/billing');
    await desk.getByRole('heading', { name: 'Billing' }).waitFor();
    await shoot(desk, 'billing-queue');
    await desk.getByRole('link', { name: 'Collect', exact: true }).click();
    await desk.waitForURL(/\/billing\/\d+$/);
    ids.upiBill = Number(desk.url().split('/').pop());
    await desk.getByRole('heading', { name: 'Ravi Kumar' }).waitFor();
    const toCollect = desk.getByTestId('to-collect');
    assert.equal(await toCollect.innerText(), '₹400.00');

    // Cash: change on what is tendered, never below nothing.
    const tendered = field(desk, 'Tendered ₹');
    assert.equal(await tendered.inputValue(), '400');
    // Until something is typed in it, Tendered follows what is left to collect.
    const discount = field(desk, 'Discount on the whole bill');
    await desk.getByRole('button', { name: 'Discount in percent' }).click();
    await discount.fill('10');
    assert.equal(await toCollect.innerText(), '₹360.00');
    assert.equal(await tendered.inputValue(), '360');
    assert.equal(await desk.getByTestId('change').innerText(), '₹0.00');
    await discount.fill('');
    await desk.getByRole('button', { name: 'Discount in rupees' }).click();
    assert.equal(await tendered.inputValue(), '400');
    for (const [given, change] of [['500', '₹100.00'], ['300', '₹0.00']]) {
      await tendered.fill(given);
      assert.equal(await desk.getByTestId('change').innerText(), change, given);
    }

    const settle = desk.getByRole('button', { name: /^Mark as paid/ });
    await desk.getByRole('button', { name: 'Discount in percent' }).click();
    // A percent that is not a whole number from 0 to 100 is refused beside
    // the field: nothing comes off, and the bill cannot be paid in full
    // under it.
    for (const typed of ['ten', '1,000', '₹42', '-5', ' 42.5 ', '12.345', '1e3', '101']) {
      await discount.fill(typed);
      await desk.getByRole('alert').getByText('A discount in percent is a whole number from 0 to 100, such as 10.', { exact: true }).waitFor();
      assert.equal(await toCollect.innerText(), '₹400.00', typed);
      assert.equal(await settle.isDisabled(), true, typed);
    }
    await shoot(desk, 'billing-percent-refused');
    await discount.fill('15');
    assert.equal(await toCollect.innerText(), '₹340.00');
    await desk.getByText('₹60.00 is above your 10% limit on this bill. The owner must approve it.').waitFor();
    assert.equal(await settle.isDisabled(), true, 'above the cap');
    await desk.getByRole('button', { name: 'Discount in rupees' }).click();
    await discount.fill('30');
    assert.equal(await desk.getByText(/above your 10% limit/).count(), 0);
    assert.equal(await tendered.inputValue(), '300', 'what was typed stays');
    assert.equal(await settle.isDisabled(), true, 'no reason');
    await field(desk, 'Reason').fill('Doctor waiver — regular patient');
    assert.equal(await settle.isDisabled(), false);

    // UPI: the QR for what is left to collect.
    await desk.getByRole('button', { name: 'UPI', exact: true }).click();
    const qr = desk.getByRole('img', { name: 'UPI QR to pay ₹370.00' });
    await qr.waitFor();
    assert.equal(await qr.getAttribute('src'), `/api/billing/invoices/${ids.upiBill}/upi.svg?amount=37000`);
    await desk.waitForFunction((img) => img.complete && img.naturalWidth > 0, await qr.elementHandle());
    await desk.getByText('Scan to pay ₹370.00').waitFor();
    await desk.getByText('lakeview@okaxis').waitFor();
    await shoot(desk, 'billing-upi');

    // The owner lowers the cap meanwhile: the page still allows 10 %, the server refuses.
    await call(owner, '/api/staff', { id: ids.rekha, name: 'Rekha Nair', role: 'receptionist', discountCapPercent: 5, canApproveDiscount: true, active: true });
    await field(desk, 'UPI reference (optional)').fill('412345678901');
    expectRefusal(desk, 400, `/api/billing/invoices/${ids.upiBill}/pay`);
    await settle.click();
    const refusal = desk.getByRole('alert');
    await refusal.waitFor();
    assert.match(await refusal.innerText(), /Rekha Nair can waive up to ₹20\.00 on this bill, not ₹30\.00/);
    assert.equal(await settle.isDisabled(), false, 'the inputs stay for another try');

    await discount.fill('');
    // A charge goes on from another desk meanwhile: the money shown is not
    // the bill's any more, so the server refuses it and the page shows the bill again.
    await call(owner, `/api/billing/invoices/${ids.upiBill}/lines`, { lines: [{ description: 'Dressing', unitPricePaise: 5000, qty: 1 }] });
    expectRefusal(desk, 409, `/api/billing/invoices/${ids.upiBill}/pay`);
    const stale = desk.waitForRequest((r) => r.url().endsWith(`/api/billing/invoices/${ids.upiBill}/pay`));
    await desk.getByRole('button', { name: 'Mark as paid — ₹400.00' }).click();
    assert.equal((await stale).postDataJSON().expectedTotalPaise, 40000);
    await desk.getByText('This bill changed after it was opened: it now stands at ₹450.00. Look at it again before taking the money.').waitFor();
    await desk.getByRole('button', { name: 'Mark as paid — ₹450.00' }).waitFor();
    await desk.getByRole('button', { name: 'Remove Dressing' }).click();

    const sent = desk.waitForRequest((r) => r.url().endsWith(`/api/billing/invoices/${ids.upiBill}/pay`));
    await desk.getByRole('button', { name: 'Mark as paid — ₹400.00' }).click();
    const body = (await sent).postDataJSON();
    assert.equal(body.mode, 'upi');
    assert.equal(body.reference, '412345678901');
    assert.equal(body.invoiceDiscountPaise, 0);
    assert.equal(body.expectedTotalPaise, 40000);
    await desk.getByText('Collected ₹400.00.', { exact: true }).waitFor();
    await desk.getByText('UPI', { exact: true }).waitFor();
    await shoot(desk, 'billing-paid');
  });

  test('a cash refund beyond the member\'s limit is approved by the owner and leaves a credit note', async () => {
    const { pending } = await call(desk, '/api/billing/pending?till=reception');
    assert.equal(pending.length, 0);
    // The cash bill of the first registration.
    const bills = (await call(desk, '/api/billing/bills?period=7days&q=Lakshmi')).rows;
    ids.cashBill = bills[0].invoiceId;
    await desk.goto(server.url + `/billing/${ids.cashBill}`);
    await desk.getByRole('button', { name: 'Give a refund…' }).click();
    const dialog = desk.getByRole('dialog');
    await dialog.getByText('Lakshmi Devi', { exact: false }).first().waitFor();
    const line = dialog.locator('tr', { hasText: 'OP consultation — General' });
    await line.getByRole('checkbox').check();
    await dialog.getByLabel('Why').selectOption('doctor_away');
    // Her limit is 5 % of ₹400.00 since the owner lowered it.
    await dialog.getByText('You can approve up to ₹20.00 back on this bill.', { exact: false }).waitFor();
    const give = dialog.getByRole('button', { name: /^Refund ₹300\.00/ });
    assert.equal(await give.isDisabled(), true, 'approval missing');
    await dialog.getByLabel('Approved by').selectOption({ label: 'Asha Rao' });
    await dialog.getByLabel('Their PIN').fill('4826');
    await give.click();
    await dialog.getByText(/₹300\.00 given back by CASH · credit note \S+\./).waitFor();
    await dialog.getByRole('button', { name: 'Done' }).click();

    // The bill shows what was kept, and the credit note to print.
    await desk.getByText('Kept').waitFor();
    await desk.getByText(/Collected ₹400\.00; ₹300\.00 given back on the credit note below/).waitFor();
    await desk.getByRole('link', { name: 'Print', exact: true }).waitFor();
    await shoot(desk, 'billing-refunded');

    // The visit's token slip, printed again, says what stands of its bill.
    await desk.goto(server.url + `/desk/token/${ids.cashVisit}`);
    const slip = (await slipTexts(desk)).join('\n');
    assert.match(slip, /Paid \(Cash\)\n₹400\nRefunded\n− ₹300\nNET PAID\n₹100\n/);
    assert.doesNotMatch(slip, /PAID \(Cash\)/);
  });

  test('the shift: cash and UPI taken, the cash refund out of the drawer', async () => {
    await desk.goto(server.url + '/reports');
    await desk.getByRole('heading', { name: 'My shift' }).waitFor();
    await desk.getByText('Given back · 1 credit note').waitFor();
    const tiles = await desk.locator('main').innerText();
    assert.match(tiles, /Collected by you\s+₹800\.00\s+Collected at this till\s+₹800\.00\s+2 payments/);
    assert.match(tiles, /CASH ₹400\.00/);
    assert.match(tiles, /UPI ₹400\.00/);
    assert.match(tiles, /of it in cash, out of the drawer\s+− ₹300\.00/);
    assert.equal(await desk.getByTestId('drawer').innerText(), '₹100.00');
    await shoot(desk, 'shift');

    // The owner took nothing at the desk: only the till's figure is theirs to see.
    await owner.goto(server.url + '/reports');
    await owner.getByRole('heading', { name: 'My shift' }).waitFor();
    await owner.getByText('Nothing collected yet today.').waitFor();
    assert.match(await owner.locator('main').innerText(), /Collected by you\s+₹0\.00\s+Collected at this till\s+₹800\.00\s+2 payments/);

    // The desk's own tiles agree: what the till kept, and everyone registered today.
    const { registered } = await call(desk, '/api/shift');
    await desk.goto(server.url + '/desk');
    const main = desk.locator('main');
    await main.getByText('Nothing owed right now.').waitFor();
    assert.match(await main.innerText(), /Collected today\s+₹500\.00/);
    assert.match(await main.innerText(), new RegExp(`Today's patients\\s+${registered}\\s`));
  });

  test('all bills: refunds marked, filters and the kept reprint paper', async () => {
    await owner.goto(server.url + '/billing/all');
    await owner.getByRole('heading', { name: 'All bills' }).waitFor();
    const cash = owner.locator('tr', { hasText: 'Lakshmi Devi' });
    await cash.getByText('₹300.00 back').waitFor();
    await cash.getByText('paid · cash').waitFor();
    await owner.getByText('2 bills · ₹800.00').waitFor();

    const reprint = cash.getByRole('link', { name: /^Reprint/ });
    assert.equal(await reprint.getAttribute('href'), `/api/print/invoice/${ids.cashBill}.pdf`);
    await owner.getByRole('button', { name: 'A4', exact: true }).click();
    assert.equal(await reprint.getAttribute('href'), `/api/print/invoice/${ids.cashBill}.pdf?paper=a4`);
    await owner.reload();
    await cash.getByText('₹300.00 back').waitFor();
    assert.equal(await reprint.getAttribute('href'), `/api/print/invoice/${ids.cashBill}.pdf?paper=a4`);

    // "When" is on the clinic's clock: paid some hours ago, stored in UTC.
    const two = (n) => String(n).padStart(2, '0');
    const paidAt = new Date(Math.floor(Date.now() / 60000) * 60000 - 3 * 3600000);
    sqlite(server.dataDir, `UPDATE invoices SET paid_at = '${paidAt.toISOString().slice(0, 19).replace('T', ' ')}' WHERE id = ${ids.cashBill};`);
    await owner.reload();
    // As every page writes a time: the clock alone today, with the day on another.
    const clock = `${two(paidAt.getHours())}:${two(paidAt.getMinutes())}`;
    const sameDay = paidAt.toDateString() === new Date().toDateString();
    const local = sameDay ? clock : `${paidAt.getDate()} ${paidAt.toLocaleString('en-GB', { month: 'short' })}, ${clock}`;
    await cash.getByText(local, { exact: true }).waitFor();

    const search = owner.waitForRequest((r) => r.url().includes('/api/billing/bills') && r.url().includes('status=unpaid'));
    await owner.getByRole('group', { name: 'Status' }).getByRole('button', { name: 'Unpaid' }).click();
    assert.match((await search).url(), /page=1/);
    await owner.getByText('No bills match that.').waitFor();
    await shoot(owner, 'billing-all');
  });

  test('home collection: the desk books, the lab draws, the owner sees it live, the desk prints the sheet with its QR', async () => {
    await owner.goto(server.url + '/home-collection');
    await owner.getByText('No collections booked for this day.').waitFor();
    await lab.goto(server.url + '/home-collection');
    await lab.getByRole('heading', { name: 'Home collection' }).waitFor();
    await lab.getByText('No collections booked for this day.').waitFor();
    assert.equal(await lab.getByRole('button', { name: 'Book a collection' }).count(), 0);

    await desk.goto(server.url + '/home-collection');
    await desk.getByText('No collections booked for this day.').waitFor();
    await desk.getByRole('button', { name: 'Book a collection' }).click();
    const dialog = desk.getByRole('dialog');
    const book = dialog.getByRole('button', { name: /^Book · / });
    // A number that matches nobody keeps the booking shut.
    await field(dialog, 'Phone number').fill('90000 00000');
    await field(dialog, 'Address').click();
    await dialog.getByText('Nobody on record with this number: register them at the desk first.').waitFor();
    assert.equal(await book.isDisabled(), true);

    await field(dialog, 'Phone number').fill('98450 12345');
    await field(dialog, 'Address').click();
    await dialog.getByText('Returning — Lakshmi Devi').waitFor();
    await field(dialog, 'Address').fill('14, 3rd Cross, Malleswaram');
    assert.equal(await field(dialog, 'Collector').locator('option').allInnerTexts().then((o) => o.join('|')), 'Not yet|Suresh Kumar');
    await field(dialog, 'Collector').selectOption({ label: 'Suresh Kumar' });
    const tests = field(dialog, 'Tests');
    await tests.fill('lip');
    await dialog.getByRole('button', { name: 'Lipid Profile · ₹700.00' }).click();
    // A chosen test leaves the suggestions.
    await tests.fill('lip');
    await dialog.getByText('No lab test matches.').waitFor();
    await tests.fill('');
    await field(dialog, 'Note for the collector').fill('Come fasting; ring twice');
    await shoot(desk, 'home-booking');
    await dialog.getByRole('button', { name: 'Book · ₹700.00' }).click();
    await desk.getByText('Booked. The bill waits at the desk', { exact: false }).waitFor();

    const deskRow = desk.locator('[data-collection]').first();
    await deskRow.getByText('To pay ₹700.00').waitFor();
    await deskRow.getByRole('link', { name: 'Collect payment' }).waitFor();
    await deskRow.getByRole('button', { name: 'Cancel' }).waitFor();
    await desk.getByText('Collector Suresh Kumar').waitFor();

    // The lab's sheet of tomorrow fills by itself; it may only draw.
    const labRow = lab.locator('[data-collection]').first();
    await labRow.waitFor();
    for (const name of ['Collect payment', 'Cancel']) assert.equal(await labRow.getByRole('link', { name }).or(labRow.getByRole('button', { name })).count(), 0, name);
    assert.equal(await labRow.locator('img').count(), 0, 'no QR for the lab');
    await labRow.getByRole('button', { name: 'Collected' }).click();
    await lab.getByText('Lakshmi Devi: drawn. Received at the lab once the bill is settled.').waitFor();
    const drawn = lab.getByRole('heading', { name: 'Just drawn' }).locator('..').locator('..');
    assert.match(await drawn.innerText(), /\S+ · .+ · Lipid Profile/);
    assert.match(await lab.getByRole('link', { name: 'Print labels' }).getAttribute('href'), /^\/api\/lab\/samples\/labels\.pdf\?ids=\d+(,\d+)*$/);
    await shoot(lab, 'home-lab');

    // The owner's sheet follows without a reload; a collected row cannot be cancelled.
    const ownerRow = owner.locator('[data-collection]').first();
    await ownerRow.getByText('Collected', { exact: true }).waitFor();
    assert.equal(await ownerRow.getByRole('button', { name: 'Cancel' }).count(), 0);
    await desk.reload();
    await deskRow.getByText('Collected', { exact: true }).waitFor();

    // On paper: the unpaid row's QR shows and the actions do not.
    await desk.evaluate(() => (window.print = () => {}));
    await desk.emulateMedia({ media: 'print' });
    try {
      const qr = deskRow.getByRole('img', { name: 'UPI QR to pay ₹700.00' });
      await qr.waitFor();
      assert.equal(await deskRow.getByRole('link', { name: 'Collect payment' }).isVisible(), false);
      await desk.pdf();
    } finally {
      await desk.emulateMedia({ media: 'screen' });
    }
    await shoot(desk, 'home-desk');
  });

  test('a fee quote that comes back after the doctor or a tick changed is dropped', async () => {
    await desk.goto(server.url + '/desk/register');
    const doctor = field(desk, 'Consulting doctor');
    await desk.getByRole('button', { name: 'Save & collect ₹400.00' }).waitFor();
    const valueOf = (name) => doctor.locator('option', { hasText: name }).getAttribute('value');
    const kiran = await valueOf('Dr Kiran Shah');
    const meera = await valueOf('Dr Meera Rao');
    // Dr Kiran Shah's quotes answer late from now on.
    let late = 0;
    await desk.route('**/api/patients/charges?**', async (route) => {
      if (new URL(route.request().url()).searchParams.get('doctorId') === kiran) {
        late++;
        await new Promise((r) => setTimeout(r, 1500));
      }
      await route.continue();
    });
    try {
      await doctor.selectOption(meera);
      await desk.getByRole('button', { name: 'Save & collect ₹600.00' }).waitFor();
      assert.equal(await desk.getByLabel('Specialist consultation').count(), 0, 'her own fee');
      await doctor.selectOption(kiran);
      await doctor.selectOption(meera);
      await desk.waitForTimeout(2500);
      assert.equal(late, 1);
      await desk.getByRole('button', { name: 'Save & collect ₹600.00' }).waitFor();
    } finally {
      await desk.unroute('**/api/patients/charges?**');
    }

    // The specialist's quote answers late: ticked and unticked again, the
    // general fee stays.
    await doctor.selectOption(kiran);
    await desk.getByRole('button', { name: 'Save & collect ₹400.00' }).waitFor();
    let slow = 0;
    await desk.route('**/api/patients/charges?**', async (route) => {
      if (new URL(route.request().url()).searchParams.get('specialist') === 'true') {
        slow++;
        await new Promise((r) => setTimeout(r, 1500));
      }
      await route.continue();
    });
    try {
      const specialist = desk.getByLabel('Specialist consultation');
      await specialist.check();
      await specialist.uncheck();
      await desk.waitForTimeout(2500);
      assert.equal(slow, 1);
      await desk.getByRole('button', { name: 'Save & collect ₹400.00' }).waitFor({ timeout: 1000 });
    } finally {
      await desk.unroute('**/api/patients/charges?**');
    }
  });

  test('a phone lookup that answers after the number was changed is dropped', async () => {
    await call(desk, '/api/patients/register', { phone: '98860 12121', name: 'Gita Pai' });
    await desk.goto(server.url + '/desk/register');
    await desk.getByRole('button', { name: 'Save & collect ₹400.00' }).waitFor();
    // The first number's lookup answers late.
    let late = 0;
    await desk.route('**/api/patients/by-phone?**', async (route) => {
      if (new URL(route.request().url()).searchParams.get('phone') === '98860 12121') {
        late++;
        await new Promise((r) => setTimeout(r, 1500));
      }
      await route.continue();
    });
    try {
      const phone = field(desk, 'Phone number');
      await phone.fill('98860 12121');
      await field(desk, 'Full name').click();
      await phone.fill('98860 34343');
      await field(desk, 'Full name').click();
      await desk.getByText('No match — new').waitFor();
      await desk.waitForTimeout(2500);
      assert.equal(late, 1);
      assert.equal(await desk.getByText('Returning — Gita Pai').count(), 0);
      assert.equal(await field(desk, 'Full name').inputValue(), '');
    } finally {
      await desk.unroute('**/api/patients/by-phone?**');
    }
  });

  test('a casualty registers without a quote, a payment or a token', async () => {
    await desk.goto(server.url + '/desk/register');
    await desk.getByRole('button', { name: 'Save & collect ₹400.00' }).waitFor();
    const asked = [];
    desk.on('request', (r) => /\/api\/(patients\/charges|billing\/invoices\/\d+\/pay|visits\/\d+\/token)/.test(r.url()) && asked.push(r.url()));
    await desk.getByLabel('Emergency / casualty').check();
    await desk.getByText('An emergency is treated first.', { exact: false }).waitFor();
    assert.equal(await desk.getByTestId('to-collect').count(), 0);
    const start = desk.getByRole('button', { name: 'Register & start casualty' });
    assert.equal(await start.isDisabled(), true, 'no name yet');
    await field(desk, 'Full name').fill('Unknown male, about 40');
    const registered = desk.waitForRequest((r) => r.url().endsWith('/api/patients/register'));
    await start.click();
    assert.equal((await registered).postDataJSON().casualty, true);
    await desk.waitForURL(/\/desk\/token\/\d+$/);
    await desk.getByText('No token yet').waitFor();
    // Seen at once: the slip offers no token that would send the patient back to wait.
    await desk.getByText('Casualty is seen at once', { exact: false }).waitFor();
    assert.equal(await desk.getByRole('button', { name: 'Issue token' }).count(), 0);
    assert.equal(await desk.getByText('The token is issued when the bill is settled.').count(), 0);
    assert.deepEqual(asked, []);

    // The day registers wait for a day up to today.
    await desk.goto(server.url + '/desk');
    await desk.getByRole('heading', { name: /^Good (morning|afternoon|evening), Rekha Nair$/ }).waitFor();
    const day = field(desk, 'Day');
    await day.fill('2999-01-01');
    await desk.getByText('Choose a day up to today.').waitFor();
    assert.equal(await desk.getByRole('link', { name: 'OP register' }).getAttribute('aria-disabled'), 'true');
  });

  test('a bill on a company account: the company\'s fields and credit, no refund after; a pharmacy bill offers no account', async () => {
    const payerId = (await call(owner, '/api/accounts', {
      name: 'Infosys', place: 'Mysuru', covers: ['consultation'], creditLimitPaise: 5000000, active: true
    })).id;
    await desk.goto(server.url + '/desk/register');
    await field(desk, 'Phone number').fill('97400 55667');
    await field(desk, 'Full name').click();
    await desk.getByText('No match — new').waitFor();
    await field(desk, 'Full name').fill('Anil Gowda');
    await desk.getByRole('button', { name: 'ON ACCOUNT' }).click();
    const settle = desk.getByRole('button', { name: 'Save & settle ₹400.00 on account' });
    assert.equal(await settle.isDisabled(), true, 'no company yet');
    await field(desk, 'Company').selectOption({ label: 'Infosys, Mysuru' });
    await desk.getByText("Credit used this month: ₹0.00 of ₹50,000.00. Owed by the company, not collected: it is not in today's cash.").waitFor();
    await field(desk, 'Employee ID').fill('EMP-4411');
    await field(desk, "Company's slip no.").fill('SL-9');
    const paid = desk.waitForRequest((r) => /\/api\/billing\/invoices\/\d+\/pay$/.test(r.url()));
    await settle.click();
    assert.deepEqual((await paid).postDataJSON(), { mode: 'account', tenderedPaise: 0, expectedTotalPaise: 40000, payerId, payerRef: 'EMP-4411', payerSlip: 'SL-9' });
    await desk.waitForURL(/\/desk\/token\/\d+$/);
    ids.accountVisit = Number(desk.url().split('/').pop());
    await desk.locator('[data-slip] svg').waitFor();
    ids.accountToken = (await call(desk, `/api/visits/${ids.accountVisit}`)).token;

    const [bill] = (await call(desk, '/api/billing/bills?period=7days&q=Anil')).rows;
    // The server plans no refund of an account bill, so the page does not ask for one.
    const plans = [];
    const onPlan = (r) => /\/api\/billing\/invoices\/\d+\/refund$/.test(r.url()) && plans.push(r.url());
    desk.on('request', onPlan);
    await desk.goto(server.url + `/billing/${bill.invoiceId}`);
    await desk.getByText(/^Settled on account: ₹400\.00 owed by the company/).waitFor();
    assert.equal(await desk.getByRole('button', { name: 'Give a refund…' }).count(), 0);
    desk.off('request', onPlan);
    assert.deepEqual(plans, []);

    const pharmacyBill = (await call(owner, '/api/billing/invoices', {
      patientId: bill.patientId, till: 'pharmacy', lines: [{ description: 'Crepe bandage', unitPricePaise: 9000, qty: 1 }]
    })).id;
    await owner.goto(server.url + `/billing/${pharmacyBill}`);
    await owner.getByRole('button', { name: 'Mark as paid — ₹90.00' }).waitFor();
    await owner.getByRole('button', { name: 'CARD' }).waitFor();
    assert.equal(await owner.getByRole('button', { name: 'ON ACCOUNT' }).count(), 0);
  });

  test('a payment refused after registering: the next press pays that visit\'s bill, it does not register the patient again', async () => {
    await call(owner, '/api/accounts', {
      name: 'Wipro', place: 'Sarjapur', covers: ['consultation'], creditLimitPaise: 10000, active: true
    });
    await desk.goto(server.url + '/desk/register');
    await field(desk, 'Phone number').fill('97400 88990');
    await field(desk, 'Full name').click();
    await desk.getByText('No match — new').waitFor();
    await field(desk, 'Full name').fill('Latha Shetty');
    await desk.getByRole('button', { name: 'ON ACCOUNT' }).click();
    await field(desk, 'Company').selectOption({ label: 'Wipro, Sarjapur' });
    // Beyond the company's credit: the server refuses the payment.
    expectRefusal(desk, 400, /^\/api\/billing\/invoices\/\d+\/pay$/);
    await desk.getByRole('button', { name: 'Save & settle ₹400.00 on account' }).click();
    await desk.getByRole('alert').waitFor();
    assert.match(await desk.getByRole('alert').innerText(), /credit/i);

    let registered = 0;
    desk.on('request', (r) => r.url().endsWith('/api/patients/register') && registered++);
    await desk.getByRole('button', { name: 'CASH' }).click();
    await desk.getByRole('button', { name: 'Save & collect ₹400.00' }).click();
    await desk.waitForURL(/\/desk\/token\/\d+$/);
    await desk.getByRole('link', { name: 'Print slip · 80mm' }).waitFor();
    assert.equal(registered, 0);
    const { queue } = await call(desk, '/api/queue/today');
    const visits = queue.filter((r) => r.patientName === 'Latha Shetty');
    assert.equal(visits.length, 1, 'one visit for one arrival');
    assert.equal(visits[0].duePaise ?? 0, 0);
    const { rows } = await call(desk, '/api/billing/bills?period=7days&q=Latha');
    assert.deepEqual(rows.map((b) => [b.status, b.mode]), [['paid', 'cash']]);
  });

  test('a later bill of the visit shows on its slip as due; a closed visit\'s slip still reprints; a visit that does not exist says so', async () => {
    const paidBill = (await call(desk, '/api/billing/bills?period=7days&q=Anil')).rows.find((b) => b.status === 'paid');
    await call(desk, '/api/billing/invoices', {
      patientId: paidBill.patientId, visitId: ids.accountVisit, till: 'reception', lines: [{ description: 'Dressing', unitPricePaise: 15000, qty: 1 }]
    });
    // The slip that prints is the paid bill's, with the later bill's payment QR.
    await desk.goto(server.url + `/desk/token/${ids.accountVisit}`);
    const texts = await slipTexts(desk);
    assert.ok(texts.includes(paidBill.number), texts.join('\n'));
    assert.ok(texts.includes('Due Rs 150.00 - scan to pay'), texts.join('\n'));
    assert.equal(await desk.getByRole('link', { name: 'Print A4 bill · for claims' }).getAttribute('href'), `/api/print/invoice/${paidBill.invoiceId}.pdf?paper=a4`);

    await call(owner, `/api/visits/${ids.accountVisit}/close`, {});
    const { queue } = await call(desk, '/api/queue/today');
    assert.equal(queue.some((r) => r.visitId === ids.accountVisit), false, 'no longer in the queue');

    await desk.goto(server.url + `/desk/token/${ids.accountVisit}`);
    await desk.getByRole('heading', { name: 'Token slip' }).waitFor();
    // No age was given: the name stands alone.
    const reprint = await slipTexts(desk);
    assert.ok(reprint.includes(ids.accountToken), reprint.join('\n'));
    assert.ok(reprint.includes('Anil Gowda'), reprint.join('\n'));
    assert.equal(await desk.getByRole('link', { name: 'Print slip · 80mm' }).getAttribute('href'), `/api/print/token/${ids.accountVisit}.pdf`);
    assert.equal(await desk.getByRole('button', { name: 'Issue token' }).count(), 0);

    // A visit that does not exist, typed into the address bar.
    expectRefusal(desk, 404, '/api/visits/987654');
    await desk.goto(server.url + '/desk/token/987654');
    await desk.getByRole('alert').getByText('That record no longer exists.').waitFor();
    assert.equal(await desk.locator('[data-slip]').count(), 0);
    assert.equal(await desk.getByText('No token yet').count(), 0);
  });

  test('a raised bill cannot be raised again while its page opens', async () => {
    const { patient } = await call(desk, '/api/patients/register', { phone: '98860 56565', name: 'Mohan Das' });
    // A browser of its own, so the bill page's code is fetched on the way
    // there, and without the service worker: once it has stored the code,
    // its answers pass by the delay below, and on a slow machine the next
    // page could open before the button is looked at.
    const fresh = await launchBrowser(DESKTOP, [], { serviceWorkers: 'block' });
    try {
      const tab = await signIn(fresh, 'Rekha Nair', '1122');
      await tab.goto(server.url + `/billing/new/${patient.id}`);
      await field(tab, 'Or type a charge').fill('Dressing');
      await field(tab, 'Price ₹').fill('120');
      await tab.getByRole('button', { name: 'Add', exact: true }).click();
      let raised = 0;
      tab.on('request', (r) => r.url().endsWith('/api/billing/invoices') && r.method() === 'POST' && raised++);
      await tab.route('**/_app/immutable/**', async (route) => {
        await new Promise((r) => setTimeout(r, 1500));
        await route.continue();
      });
      const raise = tab.getByRole('button', { name: /^(Raise bill|Raising…)/ });
      const answered = tab.waitForResponse((r) => r.url().endsWith('/api/billing/invoices') && r.request().method() === 'POST');
      await raise.click();
      await answered;
      await tab.waitForTimeout(200);
      assert.equal(await raise.isDisabled(), true, 'still busy on the way to the bill');
      await tab.waitForURL(/\/billing\/\d+$/);
      assert.equal(raised, 1);
    } finally {
      await fresh.close();
    }
  });

  test('a new bill: a health check once, a rate item twice as one line, a typed charge, raised on the chosen counter', async () => {
    const { items } = await call(owner, '/api/rate-card');
    const itemId = (name) => items.find((i) => i.name === name).id;
    await call(owner, '/api/packages', {
      id: 0, name: 'Heart check', pricePaise: 90000, instructions: '',
      pieces: [{ rateItemId: itemId('Lipid Profile') }, { rateItemId: itemId('CBC — Complete Blood Count') }]
    });
    const [bill] = (await call(desk, '/api/billing/bills?period=7days&q=Lakshmi')).rows;
    const { patient } = await call(desk, `/api/patients/${bill.patientId}`);

    // Reached from the patient's record.
    await desk.goto(server.url + `/patients/${patient.id}`);
    await desk.getByRole('link', { name: 'New bill' }).click();
    await desk.waitForURL(`**/billing/new/${patient.id}`);
    await desk.getByRole('heading', { name: 'New bill' }).waitFor();
    await desk.getByText(`Lakshmi Devi · ${patient.code}`).waitFor();
    assert.equal(await desk.getByRole('link', { name: 'Back' }).getAttribute('href'), `/patients/${patient.id}`);
    const raise = desk.getByRole('button', { name: /^Raise bill/ });
    await desk.getByText('Add a charge from the rate card, or type one.').waitFor();
    assert.equal(await raise.isDisabled(), true, 'nothing to raise');

    const lines = desk.locator('tr[data-line]');
    const heart = desk.getByRole('group', { name: 'Health checks' }).getByRole('button', { name: 'Heart check · ₹900.00' });
    await heart.click();
    await heart.click();
    const search = desk.getByLabel('Search the rate card');
    for (let i = 0; i < 2; i++) {
      await search.fill('  LIPID ');
      await desk.getByRole('button', { name: 'Lipid Profile · ₹700.00' }).click();
      assert.equal(await search.inputValue(), '');
    }
    await search.fill('zzz');
    await desk.getByText('Nothing in the rate card matches.').waitFor();
    await search.fill('');

    const add = desk.getByRole('button', { name: 'Add', exact: true });
    await field(desk, 'Or type a charge').fill('Dressing');
    assert.equal(await add.isDisabled(), true, 'no price yet');
    await field(desk, 'Price ₹').fill('120');
    await add.click();
    assert.equal(await field(desk, 'Or type a charge').inputValue(), '');
    await field(desk, 'Or type a charge').fill('Injection');
    // A price that does not read is said so, and cannot be added.
    for (const typed of ['12.345', '-5', '5,0']) {
      await field(desk, 'Price ₹').fill(typed);
      await desk.getByRole('alert').getByText('Amounts are in rupees, with at most two figures after the point, such as 42.50.').waitFor();
      assert.equal(await desk.getByRole('button', { name: 'Add', exact: true }).isDisabled(), true, typed);
    }
    await field(desk, 'Price ₹').fill('50');
    await add.click();
    await desk.getByRole('button', { name: 'Remove Injection' }).click();

    assert.equal(await lines.count(), 3);
    assert.match(await lines.nth(0).innerText(), /Heart check[\s\S]*1\s+₹900\.00/);
    assert.match(await lines.nth(1).innerText(), /Lipid Profile\s+2\s+₹1,400\.00/);
    assert.match(await lines.nth(2).innerText(), /Dressing\s+custom\s+1\s+₹120\.00/);
    assert.equal(await desk.getByTestId('bill-total').innerText(), '₹2,420.00');
    await desk.getByText('3 lines').waitFor();
    await desk.getByRole('group', { name: 'Counter' }).getByRole('button', { name: 'Pharmacy counter' }).click();
    await shoot(desk, 'billing-new');

    const sent = desk.waitForRequest((r) => r.url().endsWith('/api/billing/invoices') && r.method() === 'POST');
    await desk.getByRole('button', { name: 'Raise bill — ₹2,420.00' }).click();
    const lipid = itemId('Lipid Profile');
    assert.deepEqual((await sent).postDataJSON().lines.map((l) => l.packageId ? 'package' : l.rateItemId === lipid ? `lipid×${l.qty}` : l.description), [
      'package', 'lipid×2', 'Dressing'
    ]);
    await desk.waitForURL(/\/billing\/\d+$/);
    const raised = Number(desk.url().split('/').pop());
    await desk.getByRole('button', { name: 'Mark as paid — ₹2,420.00' }).waitFor();
    // The bill's own page adds a typed charge the same way, at once.
    await field(desk, 'Or type a charge').fill('Injection');
    // A price that does not read is said so, and cannot be added.
    for (const typed of ['12.345', '-5', '5,0']) {
      await field(desk, 'Price ₹').fill(typed);
      await desk.getByRole('alert').getByText('Amounts are in rupees, with at most two figures after the point, such as 42.50.').waitFor();
      assert.equal(await desk.getByRole('button', { name: 'Add', exact: true }).isDisabled(), true, typed);
    }
    await field(desk, 'Price ₹').fill('50');
    await field(desk, 'Qty').fill('2');
    await desk.getByRole('button', { name: 'Add', exact: true }).click();
    await desk.getByRole('button', { name: 'Mark as paid — ₹2,520.00' }).waitFor();
    assert.equal(await field(desk, 'Or type a charge').inputValue(), '');
    const detail = await call(desk, `/api/billing/invoices/${raised}`);
    assert.equal(detail.invoice.till, 'pharmacy');
    assert.equal(detail.patientName, 'Lakshmi Devi');
    const injection = detail.invoice.items.find((l) => l.description === 'Injection');
    assert.deepEqual([injection.unitPricePaise, injection.qty, injection.isCustom], [5000, 2, true]);

    expectRefusal(desk, 404, '/api/patients/987654');
    await desk.goto(server.url + '/billing/new/987654');
    await desk.getByRole('alert').getByText('That record no longer exists.').waitFor();
    assert.equal(await desk.getByRole('button', { name: /^Raise bill/ }).count(), 0);
  });

  test('a visit of yesterday still waiting stays in the queue, marked with its day', async () => {
    const { patient } = await call(desk, '/api/patients/register', { phone: '98860 57575', name: 'Kamala Devi' });
    const day = new Date(Date.now() - 86_400_000).toLocaleDateString('en-CA', { timeZone: 'Asia/Kolkata' });
    sqlite(server.dataDir, `INSERT INTO visits (patient_id, token_date, kind, status, token) VALUES (${patient.id}, '${day}', 'op', 'waiting', 'T-099');`);
    const visit = Number(sqlite(server.dataDir, "SELECT id FROM visits WHERE token = 'T-099';").trim());
    await desk.goto(server.url + '/desk');
    const row = desk.locator(`tr[data-visit="${visit}"]`);
    await row.getByText('Yesterday', { exact: true }).waitFor();
    assert.match(await row.locator('td').first().innerText(), /T-099\s*Yesterday/);
    await desk.getByText('1 from yesterday').waitFor();
    await shoot(desk, 'desk-yesterday');
  });

  test('a visit paid last night whose token was never issued stays in the queue with its day, and takes its token', async () => {
    const doctorId = (await call(owner, '/api/staff')).staff.find((s) => s.name === 'Dr Kiran Shah').id;
    const reg = await call(desk, '/api/patients/register', { phone: '98860 31313', name: 'Ramesh Gowda', doctorId });
    await call(desk, `/api/billing/invoices/${reg.invoice.id}/pay`, { mode: 'cash', tenderedPaise: 100000000 });
    // Paid at 23:50 yesterday on the clinic's clock; the token call never came.
    const day = new Date(Date.now() - 86_400_000).toLocaleDateString('en-CA', { timeZone: 'Asia/Kolkata' });
    sqlite(server.dataDir, `UPDATE visits SET token_date = '${day}', arrived_at = '${day} 18:15:00' WHERE id = ${reg.visit.id};
      UPDATE invoices SET created_at = '${day} 18:17:00', paid_at = '${day} 18:20:00' WHERE id = ${reg.invoice.id};`);

    await desk.goto(server.url + '/desk');
    const row = desk.locator(`tr[data-visit="${reg.visit.id}"]`);
    await row.getByText('Yesterday', { exact: true }).waitFor();
    assert.match(await row.locator('td').first().innerText(), /—\s*Yesterday/);
    // Not owed at the till: its bill is paid.
    assert.equal(await desk.locator('a', { hasText: 'Ramesh Gowda' }).count(), 0);
    await shoot(desk, 'desk-paid-without-token');
    await row.getByRole('link', { name: 'Issue token' }).click();
    await desk.waitForURL(`**/desk/token/${reg.visit.id}`);
    // Above a slip marked paid, the page says the bill is settled, not that it waits.
    await desk.getByText('The bill is settled: the token is issued from this page.').waitFor();
    assert.equal(await desk.getByText('The token is issued when the bill is settled.').count(), 0);
    await desk.getByRole('button', { name: 'Issue token' }).click();
    await desk.getByText('No token yet').waitFor({ state: 'detached' });
    const { token } = await call(desk, `/api/visits/${reg.visit.id}`);
    assert.match(token, /^T-\d{3}$/);

    await desk.goto(server.url + '/desk');
    await row.getByText('Yesterday', { exact: true }).waitFor();
    assert.match(await row.locator('td').first().innerText(), new RegExp(`${token}\\s*Yesterday`));
    await row.getByRole('link', { name: 'Slip' }).waitFor();
  });

  test('a pharmacy bill paid at the desk is the reception\'s money: listed with its collection, refunded there, filed there', async () => {
    const [lakshmi] = (await call(desk, '/api/billing/bills?period=7days&q=Lakshmi')).rows;
    const bill = await call(owner, '/api/billing/invoices', {
      patientId: lakshmi.patientId, till: 'pharmacy', lines: [{ description: 'Knee brace', unitPricePaise: 20000, qty: 1 }]
    });
    await desk.goto(server.url + '/billing');
    const tills = desk.getByRole('group', { name: 'Till' });
    const collected = desk.locator('section', { has: desk.getByRole('heading', { name: 'Collected today' }) });
    await tills.getByRole('button', { name: 'Pharmacy counter' }).click();
    await desk.locator('tr', { hasText: bill.number }).getByRole('link', { name: 'Collect' }).click();
    await desk.waitForURL(`**/billing/${bill.id}`);
    await desk.getByRole('button', { name: 'Mark as paid — ₹200.00' }).click();
    await desk.getByText('Collected ₹200.00.', { exact: true }).waitFor();
    // The receptionist took the money, so she gives it back.
    await desk.getByRole('button', { name: 'Give a refund…' }).click();
    await desk.getByRole('dialog').locator('tr', { hasText: 'Knee brace' }).waitFor();
    await desk.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();

    // Collected at the reception, and listed there, not at the counter.
    await desk.goto(server.url + '/billing');
    await collected.locator('tr', { hasText: bill.number }).waitFor();
    await tills.getByRole('button', { name: 'Pharmacy counter' }).click();
    await collected.getByText('Nothing collected yet today.').waitFor();

    // All bills files it under the reception: its Till column and filter.
    await owner.goto(server.url + '/billing/all');
    await owner.getByLabel('Receipt number or patient name').fill(bill.number);
    await owner.getByRole('button', { name: 'Search' }).click();
    const row = owner.locator(`tr[data-bill="${bill.number}"]`);
    assert.equal(await row.locator('td').nth(4).innerText(), 'Reception');
    await owner.getByRole('group', { name: 'Till' }).getByRole('button', { name: 'Pharmacy' }).click();
    await owner.getByText('No bills match that.').waitFor();
    await owner.getByRole('group', { name: 'Till' }).getByRole('button', { name: 'Reception' }).click();
    await row.waitFor();
  });

  // Last in the file: it leaves the registration fee raised.
  test('a fee raised after the desk showed it: the payment is refused and the bill opens on its own page, saying so', async () => {
    await desk.goto(server.url + '/desk/register');
    await field(desk, 'Phone number').fill('97400 11223');
    await field(desk, 'Full name').click();
    await desk.getByText('No match — new').waitFor();
    await field(desk, 'Full name').fill('Meena Iyer');
    const pay = desk.getByRole('button', { name: 'Save & collect ₹400.00' });
    await pay.waitFor();
    const fee = (await call(owner, '/api/rate-card')).items.find((i) => i.code === 'REG');
    await call(owner, '/api/rate-card', { ...fee, ratePaise: fee.ratePaise + 5000 });
    expectRefusal(desk, 409, /^\/api\/billing\/invoices\/\d+\/pay$/);
    const sent = desk.waitForRequest((r) => /\/api\/billing\/invoices\/\d+\/pay$/.test(r.url()));
    await pay.click();
    assert.equal((await sent).postDataJSON().expectedTotalPaise, 40000);
    await desk.waitForURL(/\/billing\/\d+$/);
    await desk.getByText('This bill changed after it was opened: it now stands at ₹450.00. Look at it again before taking the money.').waitFor();
    await desk.getByRole('button', { name: 'Mark as paid — ₹450.00' }).click();
    await desk.getByText('Collected ₹450.00.', { exact: true }).waitFor();
  });
});
