// Accessibility and phone width on the working day's pages as each role
// sees them, the figure pages as their figures arrive, and the next
// morning's carried work: the other half of a11y.test.js's check of every
// page, on a clinic of its own so that the two files run side by side.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { DESKTOP, PHONE, expectRefusal, launchBrowser, layoutShift, probe, settled, signInAs, sqlite, trackRequests, watchLayoutShift } from '../harness.js';
import { WIDTHS, openWorkingDay, ownerPages, pageFaults } from '../a11y.js';

const found = await probe();
const reason = found.blocked ?? found.missing;

describe("every page passes axe at phone and laptop width: each role's, and the next morning", { skip: reason ?? false }, () => {
  let clinic;
  let server;
  let owner;
  let doctor;
  let ids;
  const call = (page, path, data) => clinic.call(page, path, data);

  before(async () => {
    clinic = await openWorkingDay();
    ({ server, owner, doctor, ids } = clinic);
  });
  after(async () => {
    await clinic?.close();
  });

  test("the owner's pages: doctor, nurse and casualty", async () => {
    expectRefusal(owner, 400, /^\/api\/radiology\/\d+\/report-doc/);
    const faults = [];
    for (const path of ownerPages('doctor, nurse and casualty', clinic)) faults.push(...(await pageFaults(owner, server.url, path)));
    assert.deepEqual(faults, [], faults.join('\n'));
  });

  // Good is under 0.1: the figures fill space kept for them, and on a phone
  // the column a page is read for stays on the screen.
  test('the figure pages hold still as their figures arrive, and keep their amounts on a phone', async (t) => {
    const b = await launchBrowser(DESKTOP);
    try {
      const page = await signInAs(server, b, 'Asha Rao', '4826');
      await watchLayoutShift(page);
      trackRequests(page);
      const shifts = [];
      for (const path of ['/dashboard', '/revenue', '/dashboard/doctors', '/dashboard/services', '/billing/all', '/reports']) {
        for (const [label, size] of WIDTHS) {
          await page.setViewportSize(size);
          await page.goto(server.url + path);
          await settled(page);
          const cls = await layoutShift(page);
          t.diagnostic(`layout shift ${path} (${label}): ${cls.toFixed(3)}`);
          if (cls >= 0.1) shifts.push(`${path} (${label}) shifts ${cls.toFixed(3)}`);
        }
      }
      assert.deepEqual(shifts, [], shifts.join('\n'));

      await page.setViewportSize(PHONE);
      const off = [];
      for (const [path, column] of [['/billing/all', 'Amount'], ['/dashboard/services', 'Target'], ['/reports', 'Amount']]) {
        await page.goto(server.url + path);
        await settled(page);
        const right = await page.locator('.table-scroll th', { hasText: column }).evaluateAll((els) =>
          els.map((el) => el.getBoundingClientRect().right - Math.min(el.closest('.table-scroll').getBoundingClientRect().right, window.innerWidth)));
        if (!right.length) off.push(`${path}: no "${column}" column`);
        for (const r of right) if (r > 0.5) off.push(`${path}: "${column}" ends ${Math.round(r)} px past the screen`);
      }
      assert.deepEqual(off, [], off.join('\n'));
    } finally {
      await b.close();
    }
  });

  // Every page of each role's menu, as that role sees it, and the pages it opens from them.
  const menuOf = async (page) => (await call(page, '/api/auth/me')).navigation.map((item) => item.href);
  for (const [role, who, pin, more] of [
    ['receptionist', 'Rekha Nair', '1122', () => ['/billing/all', `/billing/${ids.unpaidTests}`, '/desk/register']],
    ['nurse', 'Nirmala Joseph', '2233', () => []],
    ['lab', 'Lalit Joshi', '4455', () => ['/lab/samples']],
    ['pharmacist', 'Meena Iyer', '5566', () => []]
  ]) {
    test(`the ${role}'s pages`, async () => {
      const b = await launchBrowser(DESKTOP);
      try {
        const page = await signInAs(server, b, who, pin);
        const faults = [];
        for (const path of [...(await menuOf(page)), ...more()]) faults.push(...(await pageFaults(page, server.url, path)));
        assert.deepEqual(faults, [], faults.join('\n'));
      } finally {
        await b.close();
      }
    });
  }

  test("the doctor's pages", async () => {
    const faults = [];
    for (const path of [...(await menuOf(doctor)), `/queue/${ids.visit}`, '/dashboard/doctors']) faults.push(...(await pageFaults(doctor, server.url, path)));
    assert.deepEqual(faults, [], faults.join('\n'));
  });

  // The next morning: the day's open work is carried (its visits, orders,
  // bills and samples a day older), and the pages that show it are measured
  // again, for they draw it with more than a day's data does: the day marks,
  // the counts of the lab's tabs. Moves the data, so it runs last.
  test('the next morning: the pages of carried work hold still and fit a phone', async () => {
    const back = (col) => `${col} = datetime(${col}, '-1 day')`;
    sqlite(server.dataDir, `
      UPDATE visits SET token_date = date(token_date, '-1 day'), ${back('arrived_at')}, ${back('created_at')};
      UPDATE orders SET ${back('ordered_at')}, ${back('released_at')};
      UPDATE invoices SET ${back('created_at')}, ${back('paid_at')};
      UPDATE payments SET ${back('created_at')};
      UPDATE lab_samples SET ${back('collected_at')};`);
    const faults = [];
    for (const path of ['/desk', '/billing', '/queue', '/procedures', '/lab', '/lab/samples', '/lab/verify', '/lab/analysers', '/pharmacy', '/pharmacy/done']) {
      faults.push(...(await pageFaults(owner, server.url, path)));
    }
    assert.deepEqual(faults, [], faults.join('\n'));
  });
});
