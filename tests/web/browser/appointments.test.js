// The appointment pages in a real browser against the real server: the day
// book (booking by time and by token, cancelling, arrival, running late),
// a doctor's leave with the bookings it strands, the follow-ups and the
// reminders outbox in link mode. The clinic is seeded through the API; a
// second browser watches the day book change live.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { DESKTOP, apiCall, expectRefusal, launchBrowser, probe, shootBoth, signInAs, sqlite, startServer } from '../harness.js';

const found = await probe();

// The open dialog whose heading is title.
const openDialog = (page, title) => page.locator('dialog[open]', { has: page.getByRole('heading', { name: title }) });
const reason = found.blocked ?? found.missing;

const pad = (n) => String(n).padStart(2, '0');
const isoDay = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
function dayAhead(n) {
  const d = new Date();
  d.setDate(d.getDate() + n);
  return isoDay(d);
}
const longDate = (iso) => {
  const [y, m, d] = iso.split('-').map(Number);
  return new Date(y, m - 1, d).toLocaleDateString('en-IN', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
};
// The first of today's half-hour times at least ten minutes ahead, as
// HH:MM (a booking needs a time that has not gone by when it is made), or
// null when the doctor's last time today (23:00) has gone by.
function laterSlot() {
  const now = new Date();
  const minutes = Math.ceil((now.getHours() * 60 + now.getMinutes() + 10) / 30) * 30;
  if (minutes > 23 * 60) return null;
  return `${pad(Math.floor(minutes / 60))}:${pad(minutes % 60)}`;
}

describe('appointment pages', { skip: reason ?? false }, () => {
  let server;
  let ownerBrowser;
  let deskBrowser;
  let owner; // the owner's page
  let desk; // the receptionist's page
  const ids = {};
  const call = (page, path, data) => apiCall(server, page, path, data);
  const book = (body) => call(desk, '/api/appointments', body).then((r) => r.appointment);

  before(async () => {
    server = await startServer();
    // The clinic's phone goes into every patient message; without it none is queued.
    const install = await fetch(server.url + '/api/setup/install', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        clinicName: 'Lakeview', phone: '080 4123 4567', ownerName: 'Asha Rao', ownerPin: '4826', acceptTerms: true, acceptPrivacy: true
      })
    });
    assert.equal(install.status, 200);
    ownerBrowser = await launchBrowser(DESKTOP);
    deskBrowser = await launchBrowser(DESKTOP);
    owner = await signInAs(server, ownerBrowser, 'Asha Rao', '4826');
    await call(owner, '/api/staff', { name: 'Dr Kiran Shah', role: 'doctor', speciality: 'General medicine', practises: true, active: true, pin: '3344' });
    await call(owner, '/api/staff', { name: 'Dr Meera Pillai', role: 'doctor', speciality: 'Paediatrics', practises: true, active: true, pin: '5566' });
    await call(owner, '/api/staff', { name: 'Rita Desk', role: 'receptionist', active: true, pin: '7788' });
    const { staff } = await call(owner, '/api/staff');
    ids.kiran = staff.find((s) => s.name === 'Dr Kiran Shah').id;
    ids.meera = staff.find((s) => s.name === 'Dr Meera Pillai').id;
    // Both doctors are in every day, all day, so the tests do not depend on
    // the hour they run at; Dr Shah books by half hour, Dr Pillai by token.
    await call(owner, '/api/appointments/hours', { hours: '00:00-23:59' });
    const week = (sessions) => [0, 1, 2, 3, 4, 5, 6].flatMap((weekday) => sessions.map((s) => ({ weekday, ...s })));
    await call(owner, `/api/staff/${ids.kiran}/timetable`, {
      booking: 'slots', slotMinutes: 30, sessionLimit: 0, room: '4', sessions: week([{ starts: '00:00', ends: '23:30' }])
    });
    await call(owner, `/api/staff/${ids.meera}/timetable`, {
      booking: 'tokens', slotMinutes: 10, sessionLimit: 20, room: '2',
      sessions: week([{ starts: '00:00', ends: '11:00' }, { starts: '11:00', ends: '23:30' }])
    });
    desk = await signInAs(server, deskBrowser, 'Rita Desk', '7788');
    // Link-mode sends are not followed out of the browser: window.open only records.
    await desk.addInitScript(() => {
      window.__opened = [];
      window.open = (...args) => {
        window.__opened.push(args);
        return null;
      };
    });
  });
  after(async () => {
    await ownerBrowser?.close();
    await deskBrowser?.close();
    await server?.cleanup();
  });

  test('booking by time and by token, seen live by a second browser, then cancelled', async () => {
    const tomorrow = dayAhead(1);
    await owner.goto(server.url + '/appointments');
    await owner.getByRole('button', { name: 'Next day' }).click();
    await owner.getByText(`${longDate(tomorrow)} · 0 booked · 0 arrived`).waitFor();

    await desk.goto(server.url + '/appointments');
    await desk.getByRole('heading', { name: 'Dr Kiran Shah' }).waitFor();
    // Two specialities: the filter chips, each narrowing the cards.
    await desk.getByRole('button', { name: 'Paediatrics' }).click();
    assert.equal(await desk.getByRole('heading', { name: 'Dr Kiran Shah' }).count(), 0);
    await desk.getByRole('button', { name: 'All doctors' }).click();
    await desk.getByRole('button', { name: 'Next day' }).click();
    await desk.getByText(`${longDate(tomorrow)} ·`, { exact: false }).waitFor();

    const kiran = desk.locator('section', { has: desk.getByRole('heading', { name: 'Dr Kiran Shah' }) });
    await kiran.locator('[data-slot="10:00"]').getByRole('button', { name: 'Book' }).click();
    const dialog = openDialog(desk, 'Book an appointment');
    await dialog.getByText('Nothing is billed until the patient arrives').waitFor();
    // Nine digits do not look anything up; ten with blanks do, sent as typed.
    const lookups = [];
    desk.on('request', (r) => r.url().includes('/api/patients/by-phone') && lookups.push(new URL(r.url()).searchParams.get('phone')));
    await dialog.getByLabel('Phone number').fill('98450 1234');
    await dialog.getByLabel('Name').click();
    await dialog.getByLabel('Phone number').fill('98450 12345');
    await dialog.getByLabel('Name').click();
    await dialog.getByText('No match — new').waitFor();
    assert.deepEqual(lookups, ['98450 12345']);
    await dialog.getByLabel('Name').fill('Sunita Rao');
    await dialog.getByLabel('Agrees to a reminder on WhatsApp the evening before').check();
    await shootBoth(desk, 'appointments-booking');
    await dialog.getByRole('button', { name: 'Book 10:00' }).click();
    await desk.getByText(`Sunita Rao booked at 10:00 on ${longDate(tomorrow)}.`).waitFor();

    // The other browser sees the booking without a reload.
    const watched = owner.locator('[data-slot="10:00"]');
    await watched.getByText('Sunita Rao').waitFor();
    await owner.getByText(`${longDate(tomorrow)} · 1 booked · 0 arrived`).waitFor();
    // On a later day a booking is "Booked", never "Arrived".
    await watched.getByText('Booked', { exact: true }).waitFor();
    assert.equal(await watched.getByRole('button', { name: 'Arrived' }).count(), 0);

    // A token from Dr Pillai's second session.
    const meera = desk.locator('section', { has: desk.getByRole('heading', { name: 'Dr Meera Pillai' }) });
    await meera.getByRole('button', { name: 'Take token' }).nth(1).click();
    await dialog.getByText('Session — the next token in it').waitFor();
    await dialog.getByRole('button', { name: '11:00–23:30 · 0 of 20' }).waitFor();
    await dialog.getByLabel('Phone number').fill('98450 12345');
    await dialog.getByLabel('Name').click();
    await dialog.getByText('Returning — Sunita Rao').waitFor();
    await dialog.getByRole('button', { name: 'Book a token from 11:00' }).click();
    await desk.getByText(/^Sunita Rao booked token 1, about \d\d:\d\d, on /).waitFor();
    await meera.getByText('#1').waitFor();
    await meera.getByText('11:00–23:30 · 1 of 20').waitFor();
    await shootBoth(desk, 'appointments-day-book');

    // Cancelled from the day book: a later day offers no "Not come".
    await kiran.locator('[data-slot="10:00"]').getByRole('button', { name: 'Change' }).click();
    const change = openDialog(desk, 'Change this appointment');
    await change.getByText(`Sunita Rao · 10:00 · ${longDate(tomorrow)}`).waitFor();
    assert.equal(await change.getByRole('button', { name: 'Not come' }).count(), 0);
    await change.getByRole('button', { name: 'Cancel it' }).click();
    await desk.getByText('Sunita Rao at 10:00 — cancelled.').waitFor();
    await kiran.locator('[data-slot="10:00"]').getByText('Free').waitFor();
    await watched.getByText('Free').waitFor();
  });

  test('a time taken meanwhile is refused, cleared, and shown taken', async () => {
    const tomorrow = dayAhead(1);
    await desk.goto(server.url + '/appointments');
    await desk.getByRole('button', { name: 'Next day' }).click();
    const kiran = desk.locator('section', { has: desk.getByRole('heading', { name: 'Dr Kiran Shah' }) });
    await kiran.locator('[data-slot="11:30"]').getByRole('button', { name: 'Book' }).click();
    const dialog = openDialog(desk, 'Book an appointment');
    await dialog.getByLabel('Phone number').fill('90080 12121');
    await dialog.getByLabel('Name').fill('Gopal Rao');
    await book({ phone: '90080 34343', name: 'Usha Rao', doctorId: ids.kiran, day: tomorrow, slot: '11:30' });
    expectRefusal(desk, 409, '/api/appointments');
    await dialog.getByRole('button', { name: 'Book 11:30' }).click();
    await dialog.getByText('that time has just been booked — pick another').waitFor();
    await dialog.getByRole('button', { name: 'Pick a time' }).waitFor();
    // The free times are read again: 11:30 comes back taken.
    await dialog.getByRole('button', { name: '11:30', exact: true, disabled: true }).waitFor();
    assert.equal(await dialog.getByRole('button', { name: '11:30', exact: true }).isDisabled(), true);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await kiran.locator('[data-slot="11:30"]').getByText('Usha Rao').waitFor();
  });

  test('a past day offers no booking and today hides the free times gone by', async () => {
    await desk.goto(server.url + '/appointments');
    const kiran = desk.locator('section', { has: desk.getByRole('heading', { name: 'Dr Kiran Shah' }) });
    await kiran.waitFor();
    const passed = await kiran.getByText(/^\d+ earlier free times today have passed$/).count();
    const now = await desk.evaluate(() => new Date().toTimeString().slice(0, 5));
    if (now >= '00:30') assert.equal(passed, 1, 'the passed free times are counted');
    const free = await kiran.locator('[data-slot]', { hasText: 'Free' }).evaluateAll((rows) => rows.map((r) => r.dataset.slot));
    // The doctor's last time of the day is 23:00: after it nothing is left to show.
    assert.ok((free.length > 0 || now >= '23:00') && free.every((time) => time >= now), `free times shown before ${now}: ${free}`);

    await desk.getByRole('button', { name: 'Previous day' }).click();
    await desk.getByText(longDate(dayAhead(-1))).waitFor();
    await kiran.locator('[data-slot="10:00"]').getByText('Free').waitFor();
    assert.equal(await desk.getByRole('button', { name: '+ Book' }).isDisabled(), true);
    assert.equal(await kiran.getByRole('button', { name: 'Book' }).count(), 0);
    assert.equal(await desk.getByRole('button', { name: 'Take token' }).count(), 0);
    assert.equal(await kiran.getByRole('button', { name: 'Running late' }).count(), 0);
  });

  test('running late tells the patient, and the reminders outbox sends by link', async (t) => {
    const slot = laterSlot();
    if (!slot) return t.skip('no appointment time is left today');
    const a = await book({ phone: '98860 22334', name: 'Farhan Ali', doctorId: ids.kiran, day: dayAhead(0), slot, whatsappConsent: true });
    await desk.goto(server.url + '/appointments');
    const kiran = desk.locator('section', { has: desk.getByRole('heading', { name: 'Dr Kiran Shah' }) });
    await kiran.locator(`[data-slot="${slot}"]`).getByText('Farhan Ali').waitFor();
    await kiran.getByRole('button', { name: 'Running late' }).click();
    const late = openDialog(desk, 'Running late');
    assert.equal(await late.getByRole('button', { name: 'About 30 min' }).getAttribute('aria-pressed'), 'true');
    assert.equal(await late.getByRole('button', { name: 'Back on time' }).count(), 0);
    await late.getByRole('button', { name: 'About 45 min' }).click();
    // Messages keep to the sending window, 08:00 to 21:00 local: told
    // outside it, the notice waits for the next 08:00.
    const hour = new Date().getHours();
    const next8 = new Date();
    if (hour >= 21) next8.setDate(next8.getDate() + 1);
    const due = hour >= 8 && hour < 21 ? 'due now' : `due ${next8.toLocaleDateString('en-IN', { day: 'numeric', month: 'short' })}, 08:00`;
    await late.getByRole('button', { name: 'Tell the patients' }).click();
    await desk.getByText('Dr Kiran Shah is running 45 minutes late. 1 told on WhatsApp.').waitFor();
    await kiran.getByText('Running 45 min late').waitFor();

    await desk.getByRole('link', { name: /^Reminders/ }).click();
    await desk.getByText('Reminders · sending by link from this computer').waitFor();
    const row = desk.locator('tbody tr', { hasText: 'Farhan Ali' });
    await row.getByText('To send').waitFor();
    await row.getByText(due).waitFor();
    await shootBoth(desk, 'appointments-reminders');
    await desk.getByRole('button', { name: 'Send next' }).waitFor();
    await row.getByRole('button', { name: 'Send' }).click();
    await row.getByText(/^Opened by Rita Desk · /).waitFor();
    const opened = await desk.evaluate(() => window.__opened);
    assert.equal(opened.length, 1);
    assert.match(opened[0][0], /^https:\/\/wa\.me\/\d+\?text=/);
    assert.equal(opened[0][1], '_blank');
    assert.match(opened[0][2], /noopener/);
    assert.equal(await row.getByRole('button', { name: 'Send' }).count(), 0);

    // Arrival asks for the sex and age the booking did not record, then
    // registers the visit and goes to its bill.
    await desk.goto(server.url + '/appointments');
    await kiran.locator(`[data-slot="${slot}"]`).getByRole('button', { name: 'Arrived' }).click();
    const arrival = openDialog(desk, 'Arrived');
    await arrival.getByText('The record has no sex or age yet.', { exact: false }).waitFor();
    const register = arrival.getByRole('button', { name: 'Register arrival' });
    await arrival.getByLabel('Age in years').fill('0');
    await arrival.getByText('An age is in whole years, from 1 to 120.').waitFor();
    assert.ok(await register.isDisabled(), 'an age of 0');
    await arrival.getByLabel('Age in years').fill('41');
    await arrival.getByLabel('Sex').selectOption('male');
    await shootBoth(desk, 'appointments-arrival');
    await register.click();
    await desk.waitForURL(/\/billing\/\d+$/);
    const back = await call(desk, `/api/appointments?day=${dayAhead(0)}`);
    const arrived = back.doctors.find((d) => d.id === ids.kiran).slots.find((s) => s.time === slot).appointment;
    assert.equal(arrived.status, 'arrived');
    assert.equal(arrived.sex, 'male');
    assert.equal(arrived.ageYears, 41);

    // Paying the arrival's bill issues the token, as paying at registration does.
    await desk.getByRole('button', { name: /^Mark as paid/ }).click();
    const slipLink = desk.getByRole('link', { name: /^Token \S+ · slip$/ });
    await slipLink.waitFor();
    const visit = await call(desk, `/api/visits/${arrived.visitId}`);
    assert.match(visit.token ?? '', /\S/);
    assert.equal(await slipLink.getAttribute('href'), `/desk/token/${arrived.visitId}`);
    await slipLink.click();
    await desk.locator('[data-slip] svg').waitFor();
    const texts = await desk.locator('[data-slip] svg text').allTextContents();
    assert.ok(texts.includes(visit.token), texts.join('\n'));
    assert.match(texts.join('\n'), /PAID \(\w+\)\n₹/);
    assert.ok(a.id);
  });

  test('leave strands a booking: told, rebooked to another day, the leave taken back', async () => {
    const away = dayAhead(2);
    const later = dayAhead(3);
    await book({ phone: '99000 11223', name: 'Ravi Menon', doctorId: ids.kiran, day: away, slot: '09:00', reason: 'BP review', whatsappConsent: true });
    await book({ phone: '99000 44556', name: 'Lakshmi Iyer', doctorId: ids.kiran, day: away, slot: '09:30', whatsappConsent: false });

    await desk.goto(server.url + '/appointments');
    const kiran = desk.locator('section', { has: desk.getByRole('heading', { name: 'Dr Kiran Shah' }) });
    await kiran.getByRole('link', { name: 'Leave' }).click();
    await desk.waitForURL(`**/appointments/doctors/${ids.kiran}/leave`);
    await desk.getByText('General medicine · leave').waitFor();
    await desk.getByText('Nobody is booked with this doctor for a time they are away.').waitFor();

    // Moving "From" past "To" moves "To" with it.
    await desk.getByLabel('From', { exact: true }).fill(away);
    await desk.getByLabel('From', { exact: true }).dispatchEvent('change');
    assert.equal(await desk.getByLabel('To', { exact: true }).inputValue(), away);
    await desk.getByLabel('Reason — only staff see it').fill('Conference');
    await desk.getByRole('button', { name: 'Mark leave' }).click();
    await desk
      .getByText(`Leave marked, ${longDate(away)}. The book is closed for it; the patients already booked are listed to tell.`)
      .waitFor();
    assert.equal(await desk.getByLabel('Reason — only staff see it').inputValue(), '');
    await desk.getByText(/^Whole day · Conference · marked by Rita Desk, (\d{1,2} [A-Z][a-z]{2}, )?\d\d:\d\d$/).waitFor();

    const stranded = desk.locator('section', { has: desk.getByRole('heading', { name: 'Booked for a time the doctor is not in' }) });
    await stranded.getByText('2 to tell').waitFor();
    const ravi = stranded.locator('div[data-booking]', { hasText: 'Ravi Menon' });
    const lakshmi = stranded.locator('div[data-booking]', { hasText: 'Lakshmi Iyer' });
    await ravi.getByText(`${longDate(away)} · 09:00`).waitFor();
    await ravi.getByText('· BP review', { exact: false }).waitFor();
    await lakshmi.getByText('No WhatsApp — phone').waitFor();
    await shootBoth(desk, 'appointments-leave');

    await ravi.getByRole('button', { name: 'WhatsApp' }).click();
    await ravi.getByText('Told on WhatsApp').waitFor();

    // Rebooked: the new time is booked, the old one cancelled.
    await ravi.getByRole('button', { name: 'Rebook' }).click();
    const dialog = openDialog(desk, 'Book an appointment');
    await dialog.getByText('Ravi Menon', { exact: true }).waitFor();
    assert.equal(await dialog.getByLabel('Reason').inputValue(), 'BP review');
    await dialog.getByLabel('Date').fill(later);
    await dialog.getByRole('button', { name: '09:00', exact: true }).click();
    await dialog.getByRole('button', { name: 'Book 09:00' }).click();
    await stranded.getByText(`Ravi Menon moved to ${longDate(later)} 09:00.`).waitFor();
    await stranded.getByText('1 to tell · 1 done').waitFor();
    const book3 = await call(desk, `/api/appointments?day=${later}`);
    assert.equal(book3.doctors.find((d) => d.id === ids.kiran).slots.find((s) => s.time === '09:00').appointment.patientName, 'Ravi Menon');

    // Lakshmi is cancelled once told by phone.
    await lakshmi.getByRole('button', { name: 'Cancel' }).click();
    const cancel = openDialog(desk, 'Cancel this booking');
    await cancel.getByText(`Lakshmi Iyer · ${longDate(away)} · 09:30`).waitFor();
    await cancel.getByRole('button', { name: 'Cancel it' }).click();
    await stranded.getByText(`Lakshmi Iyer's ${longDate(away)} · 09:30 cancelled.`).waitFor();
    await stranded.getByText('Everyone is told').waitFor();

    // The leave is taken back; the day can be booked again.
    await desk.getByRole('button', { name: 'Remove' }).click();
    await desk.getByText('Conference', { exact: false }).waitFor({ state: 'detached' });
    const open = await book({ phone: '99000 44556', doctorId: ids.kiran, day: away, slot: '11:00' });
    assert.equal(open.status, 'booked');
  });

  test('a follow-up falls due: booked from the list, reminded through the outbox', async () => {
    const doctorBrowser = await launchBrowser(DESKTOP);
    try {
      const doctor = await signInAs(server, doctorBrowser, 'Dr Meera Pillai', '5566');
      const { visit, invoice } = await call(desk, '/api/patients/register', {
        phone: '97310 55667', name: 'Anil Joshi', ageYears: 35, sex: 'male', doctorId: ids.meera, reason: 'fever', whatsappConsent: true
      });
      await call(desk, `/api/billing/invoices/${invoice.id}/pay`, { mode: 'cash' });
      await call(doctor, `/api/visits/${visit.id}/consultation`, { diagnosis: 'Viral fever', reviewOn: dayAhead(1) });
    } finally {
      await doctorBrowser.close();
    }

    await desk.goto(server.url + '/appointments/follow-ups');
    const row = desk.locator('tbody tr', { hasText: 'Anil Joshi' });
    await row.getByText('Viral fever · Dr Meera Pillai · seen', { exact: false }).waitFor();
    await row.getByText('Coming up').waitFor();
    await shootBoth(desk, 'appointments-follow-ups');

    await row.getByRole('button', { name: 'Remind' }).click();
    await desk.getByText('A reminder for Anil Joshi is waiting in Reminders.').waitFor();

    await row.getByRole('button', { name: 'Book' }).click();
    const dialog = openDialog(desk, 'Book an appointment');
    assert.equal(await dialog.getByLabel('Date').inputValue(), dayAhead(1));
    assert.equal(await dialog.getByLabel('Reason').inputValue(), 'Follow-up · Viral fever');
    assert.equal(await dialog.getByLabel('Agrees to a reminder on WhatsApp the evening before').isChecked(), true);
    await dialog.getByRole('button', { name: /^11:00–23:30/ }).click();
    await dialog.getByRole('button', { name: 'Book a token from 11:00' }).click();
    await desk.getByText(/^Anil Joshi booked at \d\d:\d\d on /).waitFor();
    await row.getByText(/^Booked \d+ \w+ \d\d:\d\d$/).waitFor();
    assert.equal(await row.getByRole('button', { name: 'Remind' }).count(), 0);

    await desk.goto(server.url + '/appointments/reminders');
    await desk.locator('tbody tr', { hasText: 'Anil Joshi' }).getByText('Follow-up', { exact: true }).waitFor();
  });

  test('walk-ins still waiting when their morning goes on leave fill the evening, the leave marked, removed and marked again', async () => {
    const today = new Intl.DateTimeFormat('en-CA', { timeZone: 'Asia/Kolkata' }).format(new Date());
    await call(owner, '/api/staff', { name: 'Dr Anand Rao', role: 'doctor', speciality: 'ENT', practises: true, active: true, pin: '1357' });
    const anand = (await call(owner, '/api/staff')).staff.find((s) => s.name === 'Dr Anand Rao').id;
    const week = [0, 1, 2, 3, 4, 5, 6].flatMap((weekday) => [
      { weekday, starts: '00:00', ends: '11:00' },
      { weekday, starts: '11:00', ends: '23:30' }
    ]);
    await call(owner, `/api/staff/${anand}/timetable`, { booking: 'tokens', slotMinutes: 10, sessionLimit: 2, room: '5', sessions: week });
    // Two walk-ins came at 09:30 on the clinic's clock and are still waiting.
    for (const [name, phone] of [['Gopal Das', '99000 77001'], ['Hema Nair', '99000 77002']]) {
      await call(desk, '/api/patients/register', { name, phone, doctorId: anand });
    }
    sqlite(server.dataDir, `UPDATE visits SET arrived_at = '${today} 04:00:00' WHERE doctor_id = ${anand};`);
    // Paid and tokened last evening, still waiting for the doctor.
    const yesterday = new Date(Date.parse(`${today}T00:00:00Z`) - 86400000).toISOString().slice(0, 10);
    sqlite(
      server.dataDir,
      `INSERT INTO patients (code, name) VALUES ('P-LATE', 'Ira Sen');
       INSERT INTO visits (patient_id, token_date, token, kind, status, doctor_id, arrived_at)
       VALUES ((SELECT id FROM patients WHERE code = 'P-LATE'), '${yesterday}', 'T-009', 'op', 'waiting', ${anand}, '${yesterday} 13:00:00');`
    );

    await desk.goto(server.url + `/appointments/doctors/${anand}/leave`);
    await desk.getByText('ENT · leave').waitFor();
    const markMorning = async () => {
      await desk.getByLabel('From', { exact: true }).fill(today);
      await desk.getByLabel('From', { exact: true }).dispatchEvent('change');
      await desk.getByRole('button', { name: 'Mornings only' }).click();
      await desk.getByRole('button', { name: 'Mark leave' }).click();
      await desk.getByRole('button', { name: 'Remove' }).waitFor();
    };
    await markMorning();
    // The patient carried from last evening is there to move, marked with the day.
    const waiting = desk.locator('li', { hasText: 'Ira Sen' });
    await waiting.getByText('T-009').waitFor();
    await waiting.getByText('Yesterday').waitFor();
    await desk.getByRole('button', { name: 'Remove' }).click();
    await desk.getByRole('button', { name: 'Remove' }).waitFor({ state: 'detached' });
    await markMorning();

    await desk.goto(server.url + '/appointments');
    const card = desk.locator('section', { has: desk.getByRole('heading', { name: 'Dr Anand Rao' }) });
    await card.getByText('14:00–23:30 · 2 of 2').waitFor();
    await card.getByText('Full', { exact: true }).waitFor();
    assert.equal(await card.getByRole('button', { name: 'Take token' }).count(), 0);
  });
});

