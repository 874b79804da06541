// The lab's pages in a real browser against the real server: drawing a
// sample and printing its labels, an analyser set up on the page receiving an
// HL7 result over TCP, the run matched by hand and verified past its panic
// limit while another screen watches, a refused rerun, and a report file
// attached on the bench. Everything is seeded through the API.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import {
  DESKTOP, PHONE, apiCall, expectRefusal, freePort, hasJSONRoute, inSight, installClinic, launchBrowser, layoutShift, pdfText, probe, shootBoth, signInAs, sqlite,
  startServer, tinyPNG, watchLayoutShift
} from '../harness.js';

// A time as the pages show it: the 24-hour clock, with its day when not today.
const clock = '(?:\\d{1,2} [A-Z][a-z]{2}, )?\\d\\d:\\d\\d';

const found = await probe();
const reason = found.blocked ?? found.missing;

/** The open dialog whose heading is title. */
const dialogTitled = (page, title) => page.locator('dialog[open]', { has: page.getByRole('heading', { name: title }) });

/** Sends one HL7 message in an MLLP block to 127.0.0.1:port; gives the acknowledgement. */
async function sendHL7(port, message, from = undefined) {
  const socket = net.connect({ port, host: '127.0.0.1', localAddress: from });
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  let got = '';
  const ack = new Promise((resolve, reject) => {
    socket.on('data', (d) => {
      got += d.toString('latin1');
      if (got.includes('\x1c')) resolve(got);
    });
    socket.once('error', reject);
    setTimeout(() => reject(new Error(`no acknowledgement: ${JSON.stringify(got)}`)), 10000);
  });
  socket.write('\x0b' + message + '\x1c\r');
  try {
    return await ack;
  } finally {
    socket.destroy();
  }
}

// An instant as the server stores it (UTC, "2026-12-16 18:34:00"), and as
// the clinic's clock reads it ("2026-12-17 00:04"); the tests run in IST.
const two = (n) => String(n).padStart(2, '0');
const storedUTC = (d) => d.toISOString().slice(0, 19).replace('T', ' ');
const onClinicClock = (d) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
// A time as the pages write one: the clock alone on today, with the day on another.
const shownWhen = (d) =>
  onClinicClock(d).slice(0, 10) === onClinicClock(new Date()).slice(0, 10)
    ? onClinicClock(d).slice(11)
    : `${d.getDate()} ${d.toLocaleString('en-GB', { month: 'short' })}, ${onClinicClock(d).slice(11)}`;

describe('lab pages', { skip: reason ?? false }, () => {
  let server;
  let owner;
  let bench; // the lab technician's browser
  let ownerPage;
  let benchPage;
  const ids = {};

  const signIn = (browser, name, pin) => signInAs(server, browser, name, pin);
  const call = (page, path, data) => apiCall(server, page, path, data);

  // A patient registered with the doctor, billed for the tests and paid.
  async function paidVisit(name, phone, items) {
    const { visit } = await call(ownerPage, '/api/patients/register', {
      phone, name, ageYears: 40, sex: 'male', doctorId: ids.doctor, reason: 'check-up'
    });
    const bill = await call(ownerPage, '/api/billing/invoices', {
      patientId: visit.patientId, visitId: visit.id, lines: items.map((rateItemId) => ({ rateItemId, qty: 1 }))
    });
    await call(ownerPage, `/api/billing/invoices/${bill.id}/pay`, { mode: 'cash' });
    return visit;
  }

  before(async () => {
    server = await startServer();
    await installClinic(server);
    owner = await launchBrowser(DESKTOP);
    ownerPage = await signIn(owner, 'Asha Rao', '4826');
    await call(ownerPage, '/api/staff', { name: 'Dr Kiran Shah', role: 'doctor', practises: true, active: true, pin: '3344' });
    await call(ownerPage, '/api/staff', { name: 'Lata Nair', role: 'lab', active: true, pin: '2211' });
    ids.doctor = (await call(ownerPage, '/api/staff')).staff.find((s) => s.name === 'Dr Kiran Shah').id;
    bench = await launchBrowser(DESKTOP);
    benchPage = await signIn(bench, 'Lata Nair', '2211');

    const item = async (body) => {
      await call(ownerPage, '/api/rate-card', { category: 'lab', routesTo: 'lab', ratePaise: 20000, ...body });
      return (await call(ownerPage, '/api/rate-card')).items.find((i) => i.code === body.code).id;
    };
    ids.hb = await item({ code: 'HB', name: 'Haemoglobin', resultType: 'number', unit: 'g/dL', refLow: 12, refHigh: 16, tube: 'edta' });
    ids.tsh = await item({ code: 'TSH', name: 'Thyroid profile', resultType: 'pdf', tube: 'plain' });
  });
  after(async () => {
    await owner?.close();
    await bench?.close();
    await server?.cleanup();
  });

  test('a sample drawn at the desk is numbered, and its labels print as a PDF', async () => {
    await paidVisit('Ravi Kumar', '9876543210', [ids.hb]);
    const page = benchPage;
    await page.goto(server.url + '/lab/samples');
    const card = page.locator('section', { has: page.getByRole('heading', { name: /^Ravi Kumar/ }) });
    await card.getByRole('cell', { name: 'Haemoglobin' }).waitFor();
    await page.getByText(/^1 to collect · 0 at the bench/).waitFor();
    // Times in the one form the lab's pages write one: the clock alone today.
    assert.match(await card.getByText(/ · paid /).first().innerText(), / · paid \d{2}:\d{2}$/);
    await shootBoth(page, 'lab-samples');

    await card.getByRole('button', { name: 'Collected — number the tubes' }).click();
    await page.getByText('Ravi Kumar: 1 tube drawn.').waitFor();
    const drawn = page.locator('section', { has: page.getByRole('heading', { name: 'Just drawn' }) });
    ids.sample = (await drawn.locator('li b').first().innerText()).trim();
    assert.match(ids.sample, /^S-\d{6}-\d{4}$/);
    await page.getByText('Nobody waiting to be drawn.').waitFor();
    await page.getByText('0 to collect · 1 at the bench · 0 on the way').waitFor();

    const [tab] = await Promise.all([page.waitForEvent('popup'), drawn.getByRole('link', { name: 'Print labels' }).click()]);
    const url = new URL(tab.url());
    await tab.close();
    assert.equal(url.pathname, '/api/lab/samples/labels.pdf');
    const sample = (await call(page, '/api/lab/samples')).inLab.find((s) => s.number === ids.sample);
    assert.equal(url.searchParams.get('ids'), String(sample.id));
    const pdf = await page.request.get(url.href);
    assert.equal(pdf.headers()['content-type'], 'application/pdf');
    const text = pdfText(await pdf.body());
    assert.ok(text.includes(ids.sample) && text.includes('Ravi Kumar'), text);
    assert.match(text, /\b\d{1,2} [A-Z][a-z]{2} \d{4}, \d\d:\d\d\b/, 'the label carries the full date on the 24-hour clock');

    // The search keeps the sample by its number and hides it by another name.
    const search = page.getByLabel('Search samples');
    await search.fill(ids.sample.toLowerCase());
    await page.locator('section', { has: page.getByRole('heading', { name: 'At the bench' }) }).waitFor();
    await search.fill('sunita');
    await page.getByText('0 to collect · 0 at the bench · 0 on the way').waitFor();
    await drawn.getByRole('button', { name: 'Done' }).click();
    await drawn.waitFor({ state: 'detached' });
  });

  test('an HL7 result reaches an analyser set up on the page and shows on the bench live, released once the doctor is told', async () => {
    const port = await freePort();
    const page = ownerPage;
    await page.goto(server.url + '/lab/analysers');
    await page.getByText('No analysers set up. Until one is, results are typed in as before.').waitFor();
    await page.getByRole('button', { name: 'Add analyser' }).click();
    const dialog = dialogTitled(page, 'Add analyser');
    await dialog.getByLabel('Name', { exact: true }).fill('XN-350');
    await dialog.getByLabel('Kind', { exact: true }).fill('Haematology');
    await dialog.getByLabel('Protocol').selectOption('hl7');
    await dialog.getByLabel('Listen on port — 0 to import files', { exact: true }).fill(String(port));
    await dialog.getByLabel('Code 1', { exact: true }).fill('HGB');
    await dialog.getByLabel('Test for code 1', { exact: true }).selectOption({ label: 'Haemoglobin' });
    await dialog.getByLabel('Analyte 1', { exact: true }).fill('Haemoglobin');
    await dialog.getByLabel('Unit 1', { exact: true }).fill('g/dL');
    await dialog.getByLabel('Range low 1', { exact: true }).fill('12');
    await dialog.getByLabel('Range high 1', { exact: true }).fill('16');
    await dialog.getByLabel('Panic below 1', { exact: true }).fill('7');
    // A second row without a test is not saved.
    await dialog.getByRole('button', { name: 'Add a code' }).click();
    await dialog.getByLabel('Code 2', { exact: true }).fill('PLT');
    // A port asks for the analyser's address; any address is a choice of its own.
    await dialog.getByText("Type the analyser's address, or choose any address.").waitFor();
    assert.ok(await dialog.getByRole('button', { name: 'Save' }).isDisabled());
    await shootBoth(page, 'lab-analyser-address');
    // An address the server refuses is said in the editor, in sight, in the form's words; the editor stays open.
    expectRefusal(page, 400, '/api/analysers');
    for (const typed of ['255.255.255.255', '224.0.0.1', '0.0.0.0', 'not an address']) {
      await dialog.getByLabel('Its address').fill(typed);
      const answer = page.waitForResponse((r) => r.url().endsWith('/api/analysers') && r.request().method() === 'POST');
      await dialog.getByRole('button', { name: 'Save' }).click();
      assert.equal((await answer).status(), 400, typed);
      const said = dialog.getByRole('alert').filter({ hasText: "an analyser's own address is the IP address of one device, such as 192.168.1.20" });
      await said.waitFor();
      assert.ok(await inSight(said), `${typed}: the refusal is in sight`);
    }
    await shootBoth(page, 'lab-analyser-address-refused');
    await dialog.getByRole('radio', { name: /Any address — any device on the clinic's network can then send results/ }).check();
    const saved = page.waitForRequest((r) => r.url().endsWith('/api/analysers'));
    await dialog.getByRole('button', { name: 'Save' }).click();
    const body = (await saved).postDataJSON();
    assert.deepEqual(body.codes.map((c) => [c.code, c.panicLow, c.panicHigh]), [['HGB', 7, null]]);
    assert.equal(body.sourceAddress, '');
    await page.getByText('Saved.').waitFor();
    const row = page.locator('li', { hasText: 'XN-350' });
    await row.getByText(`Haematology · HL7 · network, port ${port} · 1 codes`).waitFor();
    await row.getByText('Listening').waitFor();
    await row.getByText('Open to any address: any device on the network can send it results').waitFor();

    // The bench watches the verification list while the result comes in.
    const watch = benchPage;
    await watch.goto(server.url + '/lab/verify');
    await watch.getByText('Nothing from the analysers to check.').waitFor();
    const ack = await sendHL7(port, `MSH|^~\\&|XN|LAB|||||ORU^R01|M1|P|2.3.1\rOBR|1||${ids.sample}\rOBX|1|NM|HGB||6.1|g/dL\r`);
    assert.match(ack, /MSA\|AA\|M1/);

    // A device elsewhere on the network sends guessed sample numbers: its
    // run shows where it came from, marked, and both senders of matched
    // results are listed for the owner to tie the analyser to the right one.
    await sendHL7(port, `MSH|^~\\&|XX|LAB|||||ORU^R01|M5|P|2.3.1\rOBR|1||${ids.sample}\rOBX|1|NM|HGB||4.1|g/dL\r`, '127.0.0.5');
    const senders = row.getByRole('list', { name: 'Who sent XN-350 results' });
    await senders.getByText(/^127\.0\.0\.1 · 1 run · last \d\d:\d\d$/).waitFor();
    await senders.getByText(/^127\.0\.0\.5 · 1 run · last \d\d:\d\d$/).waitFor();
    await senders.locator('li', { hasText: '127.0.0.5' }).getByText('New address').waitFor();
    assert.equal(await senders.locator('li', { hasText: '127.0.0.1' }).getByText('New address').count(), 0);
    const strangers = watch.getByRole('button', { name: /from 127\.0\.0\.5/ });
    await strangers.getByText('New address').waitFor();
    await strangers.click();
    await watch.getByText('From 127.0.0.5, an address XN-350 has not taken results from before.', { exact: false }).waitFor();
    await shootBoth(watch, 'lab-verify-new-address');
    await watch.getByRole('button', { name: 'Rerun' }).click();
    await watch.getByText(`${ids.sample} set aside to run again.`).waitFor();
    await shootBoth(page, 'lab-analysers-senders');
    await page.getByText(new RegExp(`^Listening · last ${clock}$`)).waitFor();
    const tie = page.waitForRequest((r) => r.url().endsWith('/api/analysers'));
    await row.getByRole('button', { name: 'Accept only 127.0.0.1' }).click();
    assert.equal((await tie).postDataJSON().sourceAddress, '127.0.0.1');
    await page.getByText('XN-350 now takes results from 127.0.0.1 only.').waitFor();
    await row.getByText('Takes results from 127.0.0.1 only').waitFor();
    await senders.getByText('Its address').waitFor();

    // Seen on the bench without a reload, selected, flagged critical.
    const run = watch.locator('section', { has: watch.getByRole('heading', { name: /^Ravi Kumar/ }) });
    await run.getByText(new RegExp(`^${ids.sample} · XN-350 · ${clock} · from`)).waitFor();
    await run.getByText(/ · from 127\.0\.0\.1$/).waitFor();
    assert.equal(await run.getByText('New address').count(), 0);
    await watch.getByText('Critical: Haemoglobin 6.1 g/dL. It stops here', { exact: false }).waitFor();
    assert.equal(await run.getByLabel('Result for Haemoglobin').inputValue(), '6.1');
    await watch.getByText('1 to verify', { exact: true }).waitFor();
    await shootBoth(watch, 'lab-verify');

    // Without who was told nothing is sent; with it the run is released.
    let verifies = 0;
    watch.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/verify') && verifies++);
    await run.getByRole('button', { name: 'Verify and release' }).click();
    const panic = dialogTitled(watch, 'Tell the doctor first');
    await panic.getByText('Haemoglobin 6.1 g/dL').waitFor();
    await panic.getByRole('button', { name: 'Not yet' }).click();
    await panic.waitFor({ state: 'hidden' });
    assert.equal(verifies, 0);
    await run.getByRole('button', { name: 'Verify and release' }).click();
    const release = panic.getByRole('button', { name: 'Told — release' });
    assert.ok(await release.isDisabled());
    await panic.getByLabel('Told').fill('  Dr Kiran Shah, by phone ');
    const sent = watch.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/verify'));
    await release.click();
    assert.deepEqual((await sent).postDataJSON(), { remarks: '', told: 'Dr Kiran Shah, by phone' });
    await watch.getByText(`${ids.sample} released to the doctor and the record.`).waitFor();
    await watch.getByText('Nothing from the analysers to check.').waitFor();
    assert.equal(verifies, 1);
    const done = (await call(watch, '/api/lab/completed')).items.find((i) => i.patientName === 'Ravi Kumar');
    assert.ok(done?.resultType.includes('6.1'), JSON.stringify(done));
  });

  test('a misread barcode waits on the analysers page and is matched by hand; a rerun the server refuses leaves the run as it was', async () => {
    const visit = await paidVisit('Sunita Menon', '9876501234', [ids.hb]);
    const collected = await call(ownerPage, '/api/lab/samples/collect', { visitId: visit.id });
    const number = collected.samples[0].number;
    const { analysers } = await call(ownerPage, '/api/lab/analysers');

    const desk = ownerPage;
    await desk.goto(server.url + '/lab/analysers');
    await desk.getByText('Everything from the analysers is matched.').waitFor();
    await sendHL7(analysers[0].port, 'MSH|^~\\&|XN|LAB|||||ORU^R01|M2|P|2.3.1\rOBR|1||S-000000-9999\rOBX|1|NM|HGB||13.2|g/dL\r');
    const unmatched = desk.locator('li', { hasText: 'S-000000-9999' });
    await unmatched.getByText('no such sample at the bench').waitFor();
    await unmatched.getByText(new RegExp(`^S-000000-9999 · [^·]+ · ${clock}$`)).waitFor();
    await desk.getByText('1 set up · 1 not matched').waitFor();
    await shootBoth(desk, 'lab-analysers');
    const match = unmatched.getByRole('button', { name: 'Match' });
    assert.ok(await match.isDisabled());
    await unmatched.getByLabel('Sample number for this run').fill(number);
    await match.click();
    await desk.getByText(`Matched to ${number}.`).waitFor();
    await desk.getByText('Everything from the analysers is matched.').waitFor();

    const page = benchPage;
    await page.goto(server.url + '/lab/verify');
    await page.getByRole('button', { name: /^Sunita Menon/ }).click();
    const run = page.locator('section', { has: page.getByRole('heading', { name: /^Sunita Menon/ }) });
    await run.getByLabel('Remarks — optional').fill('repeat on the second tube');
    // The technician's session ends elsewhere (the owner gives a new PIN):
    // the rerun is refused, and the run stays selected with its remarks.
    const lata = (await call(ownerPage, '/api/staff')).staff.find((s) => s.name === 'Lata Nair').id;
    await call(ownerPage, `/api/staff/${lata}/reset-pin`, { pin: '7788' });
    expectRefusal(page, 401, /^\/api\//);
    await run.getByRole('button', { name: 'Rerun' }).click();
    const alert = page.getByRole('alert');
    await alert.waitFor();
    assert.notEqual((await alert.innerText()).trim(), '');
    assert.equal(await page.getByText(`${number} set aside to run again.`).count(), 0);
    assert.equal(await run.getByLabel('Remarks — optional').inputValue(), 'repeat on the second tube');
    assert.equal(await page.locator('[aria-current="true"]', { hasText: 'Sunita Menon' }).count(), 1);
    assert.ok((await call(ownerPage, '/api/lab/verify')).toVerify.some((r) => r.sample === number), 'still to verify');
    benchPage = await signIn(bench, 'Lata Nair', '7788');
  });

  // The next morning on a phone: tests carried from the night before (one
  // drawn, one still to draw), a run to verify and an analyser that has
  // heard from its senders. The pages hold still as their counts and
  // senders arrive, and the carried work is marked with its day.
  test('the next morning on a phone: the lab pages hold still, and carried work shows its day', async () => {
    const drawn = await paidVisit('Parvathamma Chikkaveeranna Gowda', '9876501240', [ids.hb]);
    await call(ownerPage, '/api/lab/samples/collect', { visitId: drawn.id });
    const waiting = await paidVisit('Venkatalakshmi Subramaniam Iyer', '9876501241', [ids.hb]);
    const visits = `(${drawn.id}, ${waiting.id})`;
    sqlite(server.dataDir, `
      UPDATE visits SET token_date = date(token_date, '-1 day'), arrived_at = datetime(arrived_at, '-1 day') WHERE id IN ${visits};
      UPDATE orders SET ordered_at = datetime(ordered_at, '-1 day'), released_at = datetime(released_at, '-1 day') WHERE visit_id IN ${visits};
      UPDATE invoices SET paid_at = datetime(paid_at, '-1 day'), created_at = datetime(created_at, '-1 day') WHERE visit_id IN ${visits};
      UPDATE lab_samples SET collected_at = datetime(collected_at, '-1 day') WHERE visit_id IN ${visits};`);
    assert.ok((await call(ownerPage, '/api/lab/verify')).toVerify.length > 0, 'a run to verify');

    const phone = await launchBrowser(PHONE);
    try {
      for (const [who, pin] of [['Lata Nair', '7788'], ['Asha Rao', '4826']]) {
        // One page, signed in as each in turn, its shifts counted once.
        const page = await signIn(phone, who, pin);
        if (who === 'Lata Nair') await watchLayoutShift(page);
        const shifts = [];
        for (const path of ['/lab', '/lab/samples', '/lab/analysers']) {
          await page.goto(server.url + path);
          await page.waitForLoadState('networkidle');
          await page.waitForTimeout(300);
          const cls = await layoutShift(page);
          if (cls >= 0.1) shifts.push(`${path} (${who}) shifts ${cls.toFixed(3)}`);
          if (path === '/lab') {
            await page.locator('tbody tr', { hasText: 'Parvathamma' }).getByText('Yesterday', { exact: true }).waitFor();
          } else if (path === '/lab/samples') {
            await page.getByRole('heading', { name: /^Venkatalakshmi Subramaniam Iyer.* · Yesterday$/ }).waitFor();
            await page.locator('li', { hasText: 'Parvathamma' }).getByText('Yesterday', { exact: true }).waitFor();
          } else {
            // The analyser's name has its line to itself, not squeezed by its badge.
            const name = page.locator('[data-analyser] .font-semibold').first();
            const lines = await name.evaluate((el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)));
            assert.equal(lines, 1, 'the analyser name on one line');
          }
        }
        assert.deepEqual(shifts, [], shifts.join('\n'));
      }
    } finally {
      await phone.close();
    }
  });

  test('a report file attached on the bench is filed, a repeat is flagged, and it opens in the viewer', async () => {
    const visit = await paidVisit('Gopal Das', '9876512345', [ids.tsh]);
    const page = benchPage;
    await page.goto(server.url + '/lab');
    const row = page.locator('tr', { hasText: 'Gopal Das' });
    await row.getByText('Report only — no values to type').waitFor();
    await shootBoth(page, 'lab-queue');
    const picker = page.getByLabel('Report file');
    const scan = { name: 'tsh.png', mimeType: 'image/png', buffer: tinyPNG(24) };

    await row.getByRole('button', { name: 'Attach' }).click();
    await picker.setInputFiles(scan);
    await page.getByText("tsh.png filed as report 1. The doctor and the patient's record have it now.").waitFor();
    await row.getByRole('button', { name: 'Report', exact: true }).waitFor();
    await row.getByRole('button', { name: 'Attach' }).click();
    await picker.setInputFiles(scan);
    const repeat = page.getByText('Filed as report 2; the earlier one is still there.', { exact: false });
    await repeat.waitFor();
    // The picker is cleared once the queue has been read again.
    await page.waitForFunction(() => document.querySelector('input[aria-label="Report file"]')?.value === '', null, { timeout: 10000 }).catch(() => {});
    assert.equal(await picker.inputValue(), '', 'the picker is cleared');
    await row.getByRole('button', { name: '2 reports' }).waitFor();

    const order = (await call(page, '/api/lab/queue')).queue.find((r) => r.visitId === visit.id).orderId;
    // Ordered and filed some hours ago: every page shows those times on the clinic's clock, not in UTC.
    const ordered = new Date(Math.floor(Date.now() / 60000) * 60000 - 3 * 3600000);
    const filed = new Date(ordered.getTime() + 3600000);
    sqlite(server.dataDir, `UPDATE orders SET ordered_at = '${storedUTC(ordered)}' WHERE id = ${order};
      UPDATE lab_report_files SET attached_at = '${storedUTC(filed)}' WHERE order_id = ${order};`);
    await page.reload();
    assert.equal(await row.locator('td').nth(4).innerText(), shownWhen(ordered));
    await page.goto(server.url + `/lab/${order}`);
    const reports = page.locator('section', { has: page.getByRole('heading', { name: 'Reports' }) });
    await reports.getByText('2 filed').waitFor();
    await page.locator('dd', { hasText: new RegExp(` · ${shownWhen(ordered)}$`) }).waitFor();
    assert.match(await reports.locator('li').first().innerText(), new RegExp(`${shownWhen(filed)} · Lata Nair`));
    assert.match(await reports.locator('li').nth(1).innerText(), /tsh\.png/);
    assert.match(await reports.locator('li').nth(1).locator('span.rounded-full').first().getAttribute('class'), /warn/);
    await shootBoth(page, 'lab-order');

    // Open shows the report in the drawer; its own window is one step on.
    await reports.getByRole('button', { name: 'Open' }).first().click();
    const [viewer] = await Promise.all([page.waitForEvent('popup'), page.getByRole('button', { name: 'Own window' }).click()]);
    assert.equal(new URL(viewer.url()).pathname + new URL(viewer.url()).search, `/viewer/lab/${order}?file=1`);
    if (await hasJSONRoute(server.url, `/api/reports/lab/${order}`, { headers: { cookie: (await bench.cookies()).map((c) => `${c.name}=${c.value}`).join('; ') } })) {
      const image = viewer.getByAltText('tsh.png');
      await image.waitFor();
      await viewer.waitForFunction((img) => img.complete && img.naturalWidth > 0, await image.elementHandle());
      await viewer.getByText('1 of 2').waitFor();
      await viewer.keyboard.press('ArrowRight');
      await viewer.getByText('2 of 2').waitFor();
      await viewer.keyboard.press('+');
      await viewer.getByText('zoom 125%').waitFor();
    }
    await viewer.close();
    await page.getByRole('button', { name: 'Close', exact: true }).click();

    // Marking it complete lists it with its file.
    await page.getByRole('button', { name: 'Mark complete' }).click();
    await page.waitForURL(server.url + '/lab');
    const completed = new Date(filed.getTime() + 3600000);
    sqlite(server.dataDir, `UPDATE orders SET completed_at = '${storedUTC(completed)}' WHERE id = ${order};`);
    await page.goto(server.url + '/lab/reports');
    await page.getByText('1 with a file attached').waitFor();
    await page.locator('tr', { hasText: 'Gopal Das' }).getByRole('button', { name: 'Open' }).waitFor();
    await page.locator('tr', { hasText: 'Gopal Das' }).getByText(shownWhen(completed), { exact: true }).waitFor();
    await page.goto(server.url + '/lab/done');
    await page.locator('tr', { hasText: 'Gopal Das' }).getByText('PDF').waitFor();
    await page.locator('tr', { hasText: 'Gopal Das' }).getByText(shownWhen(completed), { exact: true }).waitFor();
    await shootBoth(page, 'lab-done');
    // On a phone the table fits its card, the result still shown.
    await page.setViewportSize(PHONE);
    try {
      await page.locator('tr', { hasText: 'Gopal Das' }).getByText('PDF').waitFor();
      // The page lays itself out again after the resize; on a busy machine
      // that can come after the row is found, so the width is read once it
      // settles (or after 5 s, when the assertion below says by how much).
      const overflow = () => page.locator('.table-scroll').evaluate((el) => el.scrollWidth - el.clientWidth);
      await page.waitForFunction(() => {
        const el = document.querySelector('.table-scroll');
        return el && el.scrollWidth - el.clientWidth === 0;
      }, null, { timeout: 5000 }).catch(() => {});
      assert.equal(await overflow(), 0);
    } finally {
      await page.setViewportSize(DESKTOP);
    }
  });

  test('on the result form a value shows the flag the server gave it: one bound compares, none gives no flag', async () => {
    await call(ownerPage, '/api/rate-card', {
      code: 'WBC', name: 'White cell count', category: 'lab', routesTo: 'lab', ratePaise: 20000, resultType: 'number', unit: '/cumm', refLow: 4000, tube: 'edta'
    });
    const wbc = (await call(ownerPage, '/api/rate-card')).items.find((i) => i.code === 'WBC').id;
    const visit = await paidVisit('Meera Pillai', '9876533333', [wbc]);
    const order = (await call(benchPage, '/api/lab/queue')).queue.find((r) => r.visitId === visit.id).orderId;
    const page = benchPage;
    await page.goto(server.url + `/lab/${order}`);
    const flagOf = (i) => page.locator('section', { has: page.getByRole('heading', { name: 'Values' }) }).locator('tbody tr').nth(i).locator('td').nth(4);
    const count = page.getByLabel('Result for White cell count');
    // A typed value has no flag until the server has judged it.
    await count.fill('3000');
    assert.equal(await flagOf(0).innerText(), '');
    await count.fill('14800');
    await page.getByRole('button', { name: '+ Add analyte' }).click();
    await page.getByLabel('Analyte 2', { exact: true }).fill('Haemoglobin');
    await page.getByLabel('Result for Haemoglobin').fill('11.2');
    await page.getByRole('button', { name: 'Mark complete' }).click();
    await page.waitForURL(server.url + '/lab');
    assert.equal(
      sqlite(server.dataDir, `SELECT GROUP_CONCAT(flag, '|') FROM (SELECT v.flag FROM lab_result_values v JOIN lab_results r ON r.id = v.lab_result_id WHERE r.order_id = ${order} ORDER BY v.sort_order);`).trim(),
      'normal|'
    );
    // Released, the form shows what the server stored.
    await page.goto(server.url + `/lab/${order}`);
    await flagOf(0).getByText('Normal', { exact: true }).waitFor();
    assert.equal(await flagOf(1).innerText(), '', 'a value without a range has nothing to be compared with');
    await shootBoth(page, 'lab-order-flags');
  });

  test('results typed on the queue wait for the pathologist, who signs the normal ones first', async () => {
    await call(ownerPage, '/api/settings/lab', { pathologistSignOff: true });
    await call(ownerPage, '/api/staff', { id: ids.doctor, name: 'Dr Kiran Shah', role: 'doctor', practises: true, active: true, signsLabReports: true });
    await paidVisit('Arjun Rao', '9876523456', [ids.hb]);
    await paidVisit('Kavya Nair', '9876534567', [ids.hb]);

    const page = benchPage;
    await page.goto(server.url + '/lab');
    const cell = (name) => page.locator('tr', { hasText: name }).getByLabel('Result for Haemoglobin');
    const row = (name) => page.locator('tr', { hasText: name });
    await cell('Arjun Rao').waitFor();
    await row('Arjun Rao').getByText('g/dL · 12–16').waitFor();
    // Enter on a blank cell sends nothing.
    let saves = 0;
    page.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/complete') && saves++);
    await cell('Arjun Rao').press('Enter');
    assert.ok(await row('Arjun Rao').getByRole('button', { name: 'Save ⏎' }).isDisabled());
    await cell('Arjun Rao').fill('16.4');
    assert.equal(await row('Arjun Rao').getByText('High').count(), 0, 'the server flags a value once it has it');
    await cell('Arjun Rao').fill('13.1');
    const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/complete'));
    await cell('Arjun Rao').press('Enter');
    assert.deepEqual((await sent).postDataJSON(), {
      values: [{ analyte: 'Haemoglobin', value: 13.1, text: '', unit: 'g/dL', refLow: 12, refHigh: 16 }],
      told: ''
    });
    await row('Arjun Rao').waitFor({ state: 'detached' });
    await cell('Kavya Nair').fill('17.2');
    await row('Kavya Nair').getByRole('button', { name: 'Save ⏎' }).click();
    await row('Kavya Nair').waitFor({ state: 'detached' });
    assert.equal(saves, 2);

    const doctor = await launchBrowser(DESKTOP);
    try {
      const desk = await signIn(doctor, 'Dr Kiran Shah', '3344');
      await desk.goto(server.url + '/lab/sign');
      await desk.getByText('2 waiting').waitFor();
      const tick = (name) => desk.getByLabel(`Sign Haemoglobin for ${name}`);
      assert.ok(await tick('Arjun Rao').isChecked(), 'a normal result starts ticked');
      assert.ok(!(await tick('Kavya Nair').isChecked()), 'an abnormal one is left to look at');
      await desk.locator('li', { hasText: 'Kavya Nair' }).getByText('Abnormal').waitFor();
      await desk.locator('li', { hasText: 'Kavya Nair' }).getByText(new RegExp(` · verified ${clock} by `)).waitFor();
      await shootBoth(desk, 'lab-sign');
      await desk.getByRole('button', { name: 'Sign 1 selected' }).click();
      await desk.getByText('1 report signed: with the doctors and in the record now.').waitFor();
      await desk.getByText('1 waiting').waitFor();
      assert.ok(!(await tick('Kavya Nair').isChecked()), 'the tick is kept across the reload');
      assert.ok(await desk.getByRole('button', { name: 'Sign selected' }).isDisabled());
    } finally {
      await doctor.close();
    }

    // Opened on the bench, a verified or signed result offers no entry.
    const orderOf = (name) =>
      Number(sqlite(server.dataDir, `SELECT MAX(o.id) FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id WHERE p.name = '${name}' AND o.kind = 'lab';`).trim());
    const waiting = orderOf('Kavya Nair');
    const signed = orderOf('Arjun Rao');
    for (const [order, note] of [[waiting, 'Verified — waiting for the pathologist to sign.'], [signed, 'Complete — the doctor has this result.']]) {
      await page.goto(server.url + `/lab/${order}`);
      await page.getByText(note, { exact: false }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Mark complete' }).count(), 0);
      assert.equal(await page.getByRole('button', { name: '+ Add analyte' }).count(), 0);
      assert.equal(await page.getByRole('textbox').count(), 0, 'no value can be typed');
      await page.getByRole('link', { name: 'Back' }).waitFor();
    }
  });

  test('a value corrected just before release is saved before the run is released', async () => {
    const visit = await paidVisit('Farah Khan', '9876507777', [ids.hb]);
    const number = (await call(ownerPage, '/api/lab/samples/collect', { visitId: visit.id })).samples[0].number;
    const { analysers } = await call(ownerPage, '/api/lab/analysers');
    await sendHL7(analysers[0].port, `MSH|^~\\&|XN|LAB|||||ORU^R01|M9|P|2.3.1\rOBR|1||${number}\rOBX|1|NM|HGB||13.2|g/dL\r`);

    const page = benchPage;
    await page.goto(server.url + '/lab/verify');
    await page.getByRole('button', { name: /^Farah Khan/ }).click();
    const run = page.locator('section', { has: page.getByRole('heading', { name: /^Farah Khan/ }) });
    const order = [];
    page.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/verify') && order.push('verify'));
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/api/lab/runs/*/values/*', async (route) => {
      await held;
      order.push('edit');
      await route.continue();
    });
    try {
      await run.getByLabel('Result for Haemoglobin').fill('13.5');
      await run.getByRole('button', { name: /^Verify/ }).click();
      await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
      release();
      await page.getByText(new RegExp(`^${number} (released|verified)`)).waitFor();
      assert.deepEqual(order, ['edit', 'verify']);
    } finally {
      await page.unroute('**/api/lab/runs/*/values/*');
    }
  });
});
