// Accessibility and phone width, checked by an engine rather than by eye:
// axe-core's serious and critical rules on every page at phone and desktop
// width, and a script for what axe does not see (a page wider than the
// phone, a sign drawn from a CJK font, a button cut at a card's edge).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DESKTOP, PHONE, apiCall, axeViolations, expectRefusal, installClinic, launchBrowser, probe, seedStaff, settled, shotPath, signInAs, startServer,
  trackRequests
} from '../harness.js';
import { OWNER_GROUPS, openWorkingDay, ownerPages, pageFaults } from '../a11y.js';

const found = await probe();
const reason = found.blocked ?? found.missing;
const violations = (page) => axeViolations(page);

/** What the page shows that no phone should: sideways scrolling, a full-width "＋". */
async function layoutFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const wide = document.documentElement.scrollWidth - window.innerWidth;
    if (wide > 1) faults.push(`scrolls sideways by ${wide}px`);
    if (document.body.innerText.includes('\uFF0B')) faults.push('a full-width plus sign');
    return faults;
  });
}

describe('accessibility at phone and desktop width', { skip: reason ?? false }, () => {
  let server;
  let browser;
  const pages = {};

  before(async () => {
    server = await startServer();
    await installClinic(server);
    seedStaff(server.dataDir, [
      { name: 'Rekha Nair', role: 'receptionist', pin: '1122' },
      { name: 'Nirmala Joseph', role: 'nurse', pin: '2233' },
      { name: 'Dr Kiran Shah', role: 'doctor', pin: '3344' }
    ]);
    browser = await launchBrowser(DESKTOP);
    pages.desk = await signInAs(server, browser, 'Rekha Nair', '1122');
    // A casualty and an unpaid visit: the rows that widened the desk.
    await apiCall(server, pages.desk, '/api/patients/register', { phone: '98450 00001', name: 'Bhaskar Reddy Venkataraman', casualty: true });
    await apiCall(server, pages.desk, '/api/patients/register', { phone: '98450 00002', name: 'Lakshmi Narayanan Iyer', ageYears: 61, sex: 'female' });
  });
  after(async () => {
    await browser?.close();
    await server?.cleanup();
  });

  const cases = [
    ['receptionist', 'Rekha Nair', '1122', ['/desk', '/desk/register', '/reports', '/billing']],
    ['nurse', 'Nirmala Joseph', '2233', ['/vitals']],
    ['owner', 'Asha Rao', '4826', ['/staff', '/dashboard/services', '/revenue', '/patients']]
  ];
  for (const [role, name, pin, paths] of cases) {
    test(`${role}: ${paths.join(', ')} pass axe and fit a phone`, async () => {
      const b = await launchBrowser(DESKTOP);
      try {
        const page = await signInAs(server, b, name, pin);
        trackRequests(page);
        const faults = [];
        for (const path of paths) {
          for (const [label, size] of [['phone', PHONE], ['desktop', DESKTOP]]) {
            await page.setViewportSize(size);
            await page.goto(server.url + path);
            await settled(page);
            if (process.env.CORV_SCREENSHOTS) {
              await page.screenshot({ path: shotPath(`a11y${path.replaceAll('/', '-')}-${label}`), fullPage: true });
            }
            for (const f of [...(await layoutFaults(page)), ...(await violations(page))]) faults.push(`${path} (${label}) ${f}`);
            if (path === '/staff') {
              // Every member's actions are on the screen, not scrolled off to the right.
              const off = await page.getByRole('button', { name: 'Edit' }).evaluateAll((els) =>
                els.filter((el) => el.getBoundingClientRect().right > window.innerWidth).length);
              if (off) faults.push(`/staff (${label}) ${off} Edit buttons off the screen`);
            }
            if (path === '/desk') {
              // The queue's slip and collect buttons are whole on the screen, not cut at the card's edge.
              const cut = await page.locator('tbody tr').getByRole('link').evaluateAll((els) =>
                els.filter((el) => {
                  const r = el.getBoundingClientRect();
                  const box = el.closest('.table-scroll').getBoundingClientRect();
                  return r.right > Math.min(box.right, window.innerWidth) + 0.5;
                }).map((el) => el.textContent.trim()));
              if (cut.length) faults.push(`/desk (${label}) cut at the edge: ${cut.join(', ')}`);
            }
          }
        }
        assert.deepEqual(faults, [], faults.join('\n'));
      } finally {
        await b.close();
      }
    });
  }

  test('the register form passes axe while its charges are still being worked out', async () => {
    const page = pages.desk;
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route('**/api/patients/charges*', async (route) => {
      await held;
      await route.continue().catch(() => {});
    });
    try {
      await page.setViewportSize(PHONE);
      await page.goto(server.url + '/desk/register');
      await page.getByText('Working out the charges…').waitFor();
      assert.deepEqual(await violations(page), []);
    } finally {
      release();
      await page.unroute('**/api/patients/charges*');
    }
  });
});

// The working day's pages, the owner's and the signed-out ones; the other
// roles' are in a11y-roles.test.js, on a clinic of their own, so that the
// two halves run side by side.
describe('every page passes axe at phone and laptop width', { skip: reason ?? false }, () => {
  let clinic;
  let server;
  let owner;
  let ids;

  before(async () => {
    clinic = await openWorkingDay({ checkSetUp: true });
    ({ server, owner, ids } = clinic);
  });
  after(async () => {
    await clinic?.close();
  });

  test('the set-up wizard', () => {
    assert.deepEqual(ids.setupFaults, [], ids.setupFaults.join('\n'));
  });

  test('the signed-out pages', async () => {
    const b = await launchBrowser(DESKTOP);
    try {
      const page = b.pages()[0] ?? (await b.newPage());
      const faults = [];
      for (const path of ['/signin', '/forgot', '/reset', '/reset?token=abc']) faults.push(...(await pageFaults(page, server.url, path)));
      assert.deepEqual(faults, [], faults.join('\n'));
    } finally {
      await b.close();
    }
  });

  for (const name of OWNER_GROUPS.filter((g) => g !== 'doctor, nurse and casualty')) {
    test(`the owner's pages: ${name}`, async () => {
      // The study is not reported yet: its report page, opened by address,
      // is told so by the server.
      expectRefusal(owner, 400, /^\/api\/radiology\/\d+\/report-doc/);
      const faults = [];
      for (const path of ownerPages(name, clinic)) faults.push(...(await pageFaults(owner, server.url, path)));
      assert.deepEqual(faults, [], faults.join('\n'));
    });
  }
});
