// The accessibility checks of a page (axe-core, the phone's width, layout
// that jumps as data arrives) and the clinic they are run on: a working day
// with data on every page. Shared by the accessibility test files, which
// each start a clinic of their own to run side by side.
import {
  DESKTOP, PHONE, apiCall, axeViolations, installClinic, launchBrowser, layoutShift, seedStaff, settled, shotPath, signInAs, sqlite,
  startServer, trackRequests, watchLayoutShift
} from './harness.js';

// The width a page is checked at: a phone, and a laptop's common screen.
export const WIDTHS = [['phone', PHONE], ['laptop', { width: 1366, height: 768 }]];

/** Buttons and links of a scrolled table that end past its box or the screen, as their texts. */
async function cutAtEdge(page) {
  return page.locator('.table-scroll tbody').getByRole('button').or(page.locator('.table-scroll tbody').getByRole('link')).evaluateAll((els) =>
    els.filter((el) => {
      const r = el.getBoundingClientRect();
      const box = el.closest('.table-scroll').getBoundingClientRect();
      return r.width > 0 && r.right > Math.min(box.right, window.innerWidth) + 0.5;
    }).map((el) => el.textContent.trim()));
}

// Texts a reader takes in at a glance, never broken over two lines: tokens
// ("T-004"), and document numbers: bills ("IN-" or "PH-"), credit notes
// ("CN-"), lab and radiology reports ("LB-", "RD-"), each with seventeen
// digits, and samples ("S-261218-0002").
const TOKEN = String.raw`T-\d+`;
const DOCUMENT_NUMBER = String.raw`\b(?:IN|PH|CN|LB|RD)-\d{17}\b|\bS-\d{6}-\d+`;

/** The texts matching pattern that are drawn over more than one line. */
async function wrappedTexts(page, pattern) {
  return page.evaluate((source) => {
    const out = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walk.nextNode(); node; node = walk.nextNode()) {
      for (const m of node.data.matchAll(new RegExp(source, 'g'))) {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        if (lines.size > 1) out.push(m[0]);
      }
    }
    return out;
  }, pattern);
}

// The column each page's table is read for, by the page's path with its
// record ids written as {id}: at phone width it stays whole on the screen,
// heading and cells, rather than scrolled off or cut.
const KEY_COLUMNS = {
  '/billing': ['Amount'],
  '/billing/all': ['Amount'],
  '/billing/{id}': ['Amount'],
  '/billing/new/{id}': ['Amount'],
  '/accounts': ['Owed'],
  '/appointments/follow-ups': ['Due'],
  '/appointments/reminders': ['Status'],
  '/patients': ['Name'],
  '/referrals': ['Came back within 90 days'],
  '/reports': ['Amount'],
  '/queue': ['Status'],
  '/results': ['Flag'],
  '/prescriptions': ['Status'],
  '/procedures': ['Procedure'],
  '/vitals': ['Patient'],
  '/casualty': ['Patient'],
  '/lab': ['Test', 'Result'],
  '/desk': ['Status'],
  '/staff/{id}/payout': ['They get'],
  '/lab/{id}': ['Flag'],
  '/lab/done': ['Test'],
  '/lab/reports': ['Test'],
  '/radiology/register': ['Patient'],
  '/pharmacy/done': ['Dispensed'],
  '/pharmacy/medicines': ['On the shelf'],
  '/pharmacy/stock': ['In stock'],
  '/pharmacy/movements': ['Change'],
  '/dashboard/services': ['Target'],
  '/revenue': ['Amount']
};

// The actions each page is there for, by its path as in KEY_COLUMNS: on a
// phone each is on the page and whole across the screen, never scrolled
// off to the side in its table.
const KEY_ACTIONS = {
  '/billing': ['Collect'],
  '/procedures': ['Start'],
  '/pharmacy': ['Handed over']
};

/** The key actions of path missing, or not whole across a phone's screen, as sentences. */
async function keyActionFaults(page, path) {
  const faults = [];
  for (const name of KEY_ACTIONS[pathKey(path)] ?? []) {
    const found = page.getByRole('button', { name, exact: true }).or(page.getByRole('link', { name, exact: true }));
    const out = await found.evaluateAll((els) =>
      els.filter((el) => el.getBoundingClientRect().width > 0).map((el) => {
        const r = el.getBoundingClientRect();
        let left = 0;
        let right = window.innerWidth;
        for (let box = el.parentElement; box; box = box.parentElement) {
          if (!/(auto|scroll|hidden|clip)/.test(getComputedStyle(box).overflowX)) continue;
          const b = box.getBoundingClientRect();
          left = Math.max(left, b.left);
          right = Math.min(right, b.right);
        }
        return r.left >= left - 0.5 && r.right <= right + 0.5;
      }));
    if (!out.length) faults.push(`no "${name}"`);
    else if (out.some((whole) => !whole)) faults.push(`"${name}" off the side of the screen`);
  }
  return faults;
}

/** The path with its record ids as {id}, to look it up in KEY_COLUMNS. */
const pathKey = (path) => path.replace(/\/\d+(?=\/|$|\?)/g, '/{id}').replace(/\/\d{4}-\d{2}(?=\/|$)/, '/{month}');

/** The key columns of path that are not whole on a phone's screen, as sentences. */
async function keyColumnFaults(page, path) {
  const columns = KEY_COLUMNS[pathKey(path)] ?? [];
  const faults = [];
  for (const column of columns) {
    const found = await page.locator('.table-scroll table').evaluateAll((tables, name) => {
      const out = [];
      for (const table of tables) {
        const heads = [...table.querySelectorAll('thead th')];
        const i = heads.findIndex((th) => th.textContent.trim().toLowerCase() === name.toLowerCase());
        if (i < 0) continue;
        const box = table.closest('.table-scroll').getBoundingClientRect();
        const right = Math.min(box.right, window.innerWidth) + 0.5;
        const left = Math.max(box.left, 0) - 0.5;
        const cells = [heads[i], ...[...table.querySelectorAll('tbody tr')].map((tr) => tr.children[i]).filter(Boolean)];
        const cut = cells.filter((el) => {
          const r = el.getBoundingClientRect();
          if (r.width === 0) return false;
          return r.right > right || r.left < left || el.scrollWidth > el.clientWidth + 1;
        });
        out.push(cut.map((el) => el.textContent.trim().slice(0, 24)));
      }
      return out;
    }, column);
    if (!found.length) faults.push(`no "${column}" column`);
    for (const cut of found) if (cut.length) faults.push(`"${column}" not whole on the screen: ${cut.join(', ')}`);
  }
  return faults;
}

// Pages already counting their layout shifts.
const watched = new WeakSet();

/**
 * Opens path at both widths and gives what axe, the edge check, the layout
 * shift (good is under 0.1: what loads fills space kept for it) and, on a
 * phone, the key column check find there.
 */
export async function pageFaults(page, url, path) {
  if (!watched.has(page)) {
    watched.add(page);
    await watchLayoutShift(page);
    // Measured as a fresh browser meets the page: nothing from a cache or a service worker.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    await cdp.send('Network.setBypassServiceWorker', { bypass: true });
    trackRequests(page);
  }
  const faults = [];
  for (const [label, size] of WIDTHS) {
    await page.setViewportSize(size);
    await page.goto(url + path);
    await settled(page);
    const cls = await layoutShift(page);
    if (cls >= 0.1) faults.push(`${path} (${label}) shifts ${cls.toFixed(3)} as it loads`);
    if (process.env.CORV_SCREENSHOTS) {
      await page.screenshot({ path: shotPath(`axe${path.replace(/[/?=&]/g, '-')}-${label}`), fullPage: true });
    }
    for (const f of await axeViolations(page)) faults.push(`${path} (${label}) ${f}`);
    for (const [what, pattern] of [['tokens', TOKEN], ['document numbers', DOCUMENT_NUMBER]]) {
      const broken = await wrappedTexts(page, pattern);
      if (broken.length) faults.push(`${path} (${label}) ${what} wrapped: ${broken.join(', ')}`);
    }
    const cut = await cutAtEdge(page);
    if (cut.length) faults.push(`${path} (${label}) cut at the edge: ${cut.join(', ')}`);
    if (size === PHONE) {
      for (const f of [...(await keyColumnFaults(page, path)), ...(await keyActionFaults(page, path))]) faults.push(`${path} (${label}) ${f}`);
    }
  }
  return faults;
}

/**
 * A clinic on a fresh server with a working day on every page, the owner
 * and the radiologist signed in (each in a browser of their own); with
 * checkSetUp, the set-up wizard's faults first, in ids.setupFaults.
 * Gives {server, owner, doctor, ids, today, call(page, path, data), close()}.
 */
export async function openWorkingDay({ checkSetUp = false } = {}) {
  let server;
  let browser;
  let owner;
  let doctor;
  const ids = {};
  const call = (page, path, data) => apiCall(server, page, path, data);
  const today = new Intl.DateTimeFormat('en-CA', { timeZone: 'Asia/Kolkata' }).format(new Date());
  const sugarId = (items) => items.find((i) => i.code === 'LAB-BSF').id;
  const close = async () => {
    await ids.doctorBrowser?.close();
    await browser?.close();
    await server?.cleanup();
  };
  try {
    server = await startServer();
    browser = await launchBrowser(DESKTOP);
    // The set-up wizard, before there is a clinic.
    if (checkSetUp) ids.setupFaults = await pageFaults(browser.pages()[0] ?? (await browser.newPage()), server.url, '/setup');
    await installClinic(server);
    seedStaff(server.dataDir, [
      { name: 'Rekha Nair', role: 'receptionist', pin: '1122' },
      { name: 'Nirmala Joseph', role: 'nurse', pin: '2233' },
      { name: 'Lalit Joshi', role: 'lab', pin: '4455' },
      { name: 'Meena Iyer', role: 'pharmacist', pin: '5566' }
    ]);
    owner = await signInAs(server, browser, 'Asha Rao', '4826');
    const radiologist = {
      name: 'Dr Kiran Shah', role: 'doctor', practises: true, active: true, qualifications: 'MD (Radiodiagnosis)',
      councilRegNo: 'KMC 45821', reportsRadiology: true, pcpndtListed: true
    };
    await call(owner, '/api/staff', { ...radiologist, pin: '3344' });
    ids.doctor = (await call(owner, '/api/staff')).staff.find((s) => s.name === 'Dr Kiran Shah').id;
    await call(owner, '/api/staff', { ...radiologist, id: ids.doctor });
    await call(owner, '/api/settings/pcpndt', { registration: 'PNDT/KA/2291' });
    await call(owner, '/api/rate-card', {
      code: 'USG-OB', name: 'USG obstetric', category: 'procedure', routesTo: 'none', resultType: 'none', modality: 'usg', ratePaise: 90000
    });
    const items = (await call(owner, '/api/rate-card')).items;
    const usg = items.find((i) => i.code === 'USG-OB').id;
    const sugar = items.find((i) => i.code === 'LAB-BSF').id;

    // A patient seen today: her fee paid, a token, a scan, a test with its result, a certificate.
    const reg = await call(owner, '/api/patients/register', {
      phone: '9845012345', name: 'Meera Pillai', ageYears: 28, sex: 'female', doctorId: ids.doctor, reason: 'Fever'
    });
    Object.assign(ids, { patient: reg.patient.id, visit: reg.visit.id, invoice: reg.invoice.id });
    await call(owner, `/api/billing/invoices/${reg.invoice.id}/pay`, { mode: 'cash', tenderedPaise: 100000000 });
    await call(owner, `/api/visits/${ids.visit}/token`, {});
    const scan = await call(owner, '/api/billing/invoices', { patientId: ids.patient, visitId: ids.visit, lines: [{ rateItemId: usg, qty: 1 }] });
    await call(owner, `/api/billing/invoices/${scan.id}/pay`, { mode: 'cash' });
    ids.scanBill = scan.id;

    const doctorBrowser = await launchBrowser(DESKTOP);
    ids.doctorBrowser = doctorBrowser;
    doctor = await signInAs(server, doctorBrowser, 'Dr Kiran Shah', '3344');
    const saved = await call(doctor, `/api/visits/${ids.visit}/consultation`, {
      diagnosis: 'Viral fever', orders: [{ rateItemId: sugar, qty: 1 }]
    });
    await call(owner, `/api/billing/invoices/${saved.invoice.id}/pay`, { mode: 'cash', tenderedPaise: 100000000 });
    ids.order = (await call(owner, '/api/lab/queue')).queue.find((o) => o.visitId === ids.visit).orderId;
    await call(owner, `/api/orders/${ids.order}/complete`, {
      values: [{ analyte: 'Blood Sugar (Fasting)', value: 132, text: '', unit: 'mg/dL', refLow: 70, refHigh: 100 }], remarks: ''
    });
    ids.study = (await call(doctor, '/api/radiology')).studies[0].id;
    ids.certificate = (await call(doctor, `/api/visits/${ids.visit}/certificates`, {
      kind: 'medical_leave', diagnosis: 'Viral fever', restFrom: today, restUntil: today
    })).certificate.id;
    ids.account = (await call(owner, '/api/accounts', {
      name: 'Lakeside Mills', place: 'Mysuru', covers: ['consultation'], creditLimitPaise: 5000000, active: true
    })).id;
    await workingDay();
  } catch (err) {
    await close();
    throw err;
  }

  // The rest of a working day, for the pages to be measured full rather
  // than empty: long names, bills waiting at both tills, one on the
  // company's account, a visit and an order carried from yesterday, a
  // prescription to dispense, stock that runs low and out of date (the
  // pharmacy's "Watch out"), and the doctor's payout terms.
  async function workingDay() {
    const register = (phone, name, extra = {}) =>
      call(owner, '/api/patients/register', { phone, name, ageYears: 67, sex: 'male', doctorId: ids.doctor, reason: 'Breathlessness on exertion', ...extra });
    // Waiting to pay at the reception: a long name's fee, and a second bill of tests.
    const unpaid = await register('9845012346', 'Venkatalakshmi Subramaniam Ramachandran Iyer', { sex: 'female' });
    const second = await register('9845012347', 'Bhaskar Reddy Venkataramana Murthy');
    await call(owner, `/api/billing/invoices/${second.invoice.id}/pay`, { mode: 'cash', tenderedPaise: 100000000 });
    await call(owner, `/api/visits/${second.visit.id}/token`, {});
    const items = (await call(owner, '/api/rate-card')).items;
    const lab = items.filter((i) => i.category === 'lab').slice(0, 3).map((i) => ({ rateItemId: i.id, qty: 1 }));
    const tests = await call(doctor, `/api/visits/${second.visit.id}/consultation`, { diagnosis: 'Chronic obstructive pulmonary disease', orders: lab });
    ids.unpaidTests = tests.invoice.id;
    ids.unpaidFee = unpaid.invoice.id;
    // One of the lab's tests ordered last night and paid: carried on the lab's queue.
    const carried = await register('9845012348', 'Parvathamma Chikkaveeranna Gowda', { sex: 'female' });
    await call(owner, `/api/billing/invoices/${carried.invoice.id}/pay`, { mode: 'cash', tenderedPaise: 100000000 });
    await call(owner, `/api/visits/${carried.visit.id}/token`, {});
    const night = await call(doctor, `/api/visits/${carried.visit.id}/consultation`, { diagnosis: 'Fever', orders: [{ rateItemId: sugarId(items), qty: 1 }] });
    await call(owner, `/api/billing/invoices/${night.invoice.id}/pay`, { mode: 'upi' });
    const yesterday = new Date(Date.now() - 86_400_000).toLocaleDateString('en-CA', { timeZone: 'Asia/Kolkata' });
    sqlite(server.dataDir, `UPDATE orders SET ordered_at = '${yesterday} 15:56:00' WHERE visit_id = ${carried.visit.id};`);
    // Its tube drawn, so the bench shows a sample number.
    await call(owner, '/api/lab/samples/collect', { visitId: carried.visit.id });
    // Part of the scan given back: a credit note on its bill.
    const { plan } = await call(owner, `/api/billing/invoices/${ids.scanBill}/refund`);
    await call(owner, `/api/billing/invoices/${ids.scanBill}/refund`, {
      lines: [{ itemId: plan.lines[0].itemId, amountPaise: 10000, qty: 0, restock: false }], reason: 'mistake', note: '', mode: 'cash', reference: '', approverId: 0
    });
    // A visit of yesterday still waiting at the desk and for the doctor.
    sqlite(server.dataDir, `INSERT INTO visits (patient_id, token_date, kind, status, token, doctor_id) VALUES
      (${carried.patient.id}, '${yesterday}', 'op', 'waiting', 'T-099', ${ids.doctor});`);
    // A bill on the company's account this month.
    const company = await register('9845012349', 'Mohammed Abdul Rahman Siddiqui');
    await call(owner, `/api/billing/invoices/${company.invoice.id}/pay`, { mode: 'account', payerId: ids.account, payerRef: 'LM-20931', payerSlip: 'S-12' });
    // The pharmacy: a medicine low and near its date, and a prescription waiting.
    const medicine = (await call(owner, '/api/medicines', {
      name: 'Amoxicillin and Potassium Clavulanate 625', generic: 'amoxicillin', packSize: 10, packUnit: 'tab', mrpPaise: 22400, reorderLevel: 50
    })).id;
    // A medicine with both of the catalogue's badges, which widened its row.
    await call(owner, '/api/medicines', {
      name: 'Povidone Iodine Surgical Scrub 7.5% 500 ml', generic: 'povidone iodine', packSize: 1, packUnit: 'bottle', mrpPaise: 41000,
      reorderLevel: 2, scheduleH: true, isConsumable: true
    });
    const supplier = (await call(owner, '/api/suppliers', { name: 'Deccan Pharma Distributors', gstin: '', phone: '080 2345 6789' })).id;
    const soon = new Date();
    soon.setDate(1);
    soon.setMonth(soon.getMonth() + 1);
    await call(owner, '/api/pharmacy/purchases', {
      supplierId: supplier, invoiceNo: 'DP/2291', invoiceDate: today, onCredit: true,
      lines: [{ medicineId: medicine, batch: 'AMX-0925', expiry: `${soon.getFullYear()}-${String(soon.getMonth() + 1).padStart(2, '0')}`, qty: 12, costPaise: 15000, mrpPaise: 22400, taxPaise: 2160 }]
    });
    sqlite(server.dataDir, `INSERT INTO prescriptions (visit_id, drug, dose, frequency, days, prescribed_by, sort_order) VALUES
      (${second.visit.id}, 'Amoxicillin and Potassium Clavulanate 625', '1 tab', 'BD', 5, ${ids.doctor}, 0);`);
    // A counter sale handed over (the pharmacy's done list), and one paid at
    // the reception still to hand over: bill numbers on the pharmacy's pages.
    const batch = (await call(owner, '/api/pharmacy/stock')).stock.find((r) => r.medicineId === medicine).batchId;
    const sale = (settle) => call(owner, '/api/pharmacy/dispense', {
      patientId: second.patient.id, lines: [{ medicineId: medicine, batchId: batch, qty: 1, prescriptionId: 0, substituted: false }],
      payment: { mode: 'cash', tenderedPaise: 100000000 }, settle
    });
    await sale(true);
    const held = await sale(false);
    await call(owner, `/api/billing/invoices/${held.id}/pay`, { mode: 'cash', tenderedPaise: 100000000 });
    // A dressing paid and waiting for the nurse.
    const dressing = await register('9845012350', 'Sreenivasa Raghavendra Krishnamurthy');
    await call(owner, `/api/billing/invoices/${dressing.invoice.id}/pay`, { mode: 'cash', tenderedPaise: 100000000 });
    await call(owner, `/api/visits/${dressing.visit.id}/token`, {});
    const wound = await call(doctor, `/api/visits/${dressing.visit.id}/consultation`, {
      diagnosis: 'Abrasion, right knee', orders: [{ rateItemId: items.find((i) => i.code === 'PRC-DRS').id, qty: 1 }]
    });
    await call(owner, `/api/billing/invoices/${wound.invoice.id}/pay`, { mode: 'cash', tenderedPaise: 100000000 });
    // The doctor's terms: a share of consultations and a fee per scan.
    await call(owner, `/api/staff/${ids.doctor}/payout`, {
      startsOn: today, salaried: false, discounts: 'shared', period: 'month', tdsBp: 1000, tdsThresholdPaise: 3000000, pan: 'ABCDE1234F',
      lines: [{ category: 'consultation', kind: 'share', shareBp: 5000, fixedPaise: 0 }, { rateItemId: items.find((i) => i.code === 'USG-OB').id, kind: 'fixed', shareBp: 0, fixedPaise: 25000 }]
    });
  }

  return { server, owner, doctor, ids, today, call, close };
}

// The owner's pages of the working day, in groups, by the group's name.
export const OWNER_GROUPS = ['desk and bills', 'doctor, nurse and casualty', 'lab, radiology and pharmacy', "the owner's figures and settings"];

/** The paths of the owner's group of that name on the working day's clinic. */
export function ownerPages(group, { ids, today }) {
  const month = today.slice(0, 7);
  return {
    'desk and bills': [
      '/desk', '/desk/register', `/desk/token/${ids.visit}`, '/billing', '/billing/all', `/billing/${ids.invoice}`, `/billing/${ids.scanBill}`,
      `/billing/new/${ids.patient}`, '/accounts', `/accounts/${ids.account}`, `/accounts/${ids.account}/${month}`,
      '/appointments', '/appointments/follow-ups', '/appointments/reminders', `/appointments/doctors/${ids.doctor}/leave`,
      '/patients', `/patients/${ids.patient}`, '/referrals', '/home-collection', '/reports'
    ],
    'doctor, nurse and casualty': [
      '/queue', `/queue/${ids.visit}`, `/queue/${ids.visit}/certificate`, `/certificates/${ids.certificate}`, '/results',
      '/prescriptions', `/prescriptions/${ids.visit}`, '/procedures', '/procedures/done', '/vitals', '/casualty'
    ],
    'lab, radiology and pharmacy': [
      '/lab', `/lab/${ids.order}`, '/lab/samples', '/lab/verify', '/lab/sign', '/lab/done', '/lab/reports', '/lab/analysers',
      `/viewer/lab/${ids.order}`, '/radiology', `/radiology/${ids.study}/report`, `/radiology/${ids.study}/form-f`, '/radiology/register',
      '/pharmacy', '/pharmacy/done', '/pharmacy/medicines', '/pharmacy/stock', '/pharmacy/purchases', '/pharmacy/movements'
    ],
    "the owner's figures and settings": [
      '/dashboard', '/dashboard/doctors', '/dashboard/services', '/revenue', '/payouts', '/tax', '/rate-card', '/staff',
      `/staff/${ids.doctor}/payout`, `/staff/${ids.doctor}/timetable`, '/settings', '/settings/branding', '/settings/letterhead',
      '/settings/messages', '/settings/security', '/settings/updates', '/account'
    ]
  }[group];
}
