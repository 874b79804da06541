// Accessibility and phone width, checked by an engine rather than by eye:
// axe-core's contrast and tap-target rules on the desk's, the nurse's and
// the shift's pages at phone and desktop width, and a script for what axe
// does not see (a page wider than the phone, a sign drawn from a CJK font).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { DESKTOP, PHONE, apiCall, installClinic, launchBrowser, probe, seedStaff, shotPath, signInAs, startServer } from '../harness.js';

const found = await probe();
const reason = found.blocked ?? found.missing;
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The rules of the faults staff met: text too faint to read, targets too
// small to tap.
const RULES = ['color-contrast', 'target-size'];

/** axe's violations of RULES on the open page, as "rule: target" lines. */
async function violations(page) {
  // Evaluated rather than added as a script tag: the page's own policy
  // allows no script that is not the client's.
  await page.evaluate(axeSource);
  const result = await page.evaluate(async (rules) => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, { runOnly: { type: 'rule', values: rules }, resultTypes: ['violations'] });
    return r.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} — ${n.failureSummary?.split('\n')[1] ?? ''}`));
  }, RULES);
  return result;
}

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
    test(`${role}: ${paths.join(', ')} pass contrast and tap targets and fit a phone`, async () => {
      const b = await launchBrowser(DESKTOP);
      try {
        const page = await signInAs(server, b, name, pin);
        const faults = [];
        for (const path of paths) {
          for (const [label, size] of [['phone', PHONE], ['desktop', DESKTOP]]) {
            await page.setViewportSize(size);
            await page.goto(server.url + path);
            await page.waitForLoadState('networkidle');
            await page.waitForTimeout(200);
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
        assert.deepEqual(faults, []);
      } finally {
        await b.close();
      }
    });
  }
});
