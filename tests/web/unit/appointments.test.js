import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  canRunLate,
  followUpStatus,
  sessionChipLabel,
  sessionClosed,
  slotClosed,
  visibleSlots
} from '../../../web/src/lib/appointments/book.js';
import { coversToday, movingDoctors } from '../../../web/src/lib/appointments/leave.js';
import { isReady, messageStatus } from '../../../web/src/lib/appointments/outbox.js';

const morning = { starts: '09:00', ends: '13:00', limit: 0, taken: 0, full: false };

test('on today a time is closed once its minute has passed, a session once it has ended', () => {
  const slot = { time: '09:30' };
  assert.equal(slotClosed(slot, [morning], true, '09:30'), false);
  assert.equal(slotClosed(slot, [morning], true, '09:31'), true);
  assert.equal(slotClosed(slot, [morning], false, '09:31'), false, 'another day ignores the clock');
  assert.equal(sessionClosed(morning, true, '12:59'), false);
  assert.equal(sessionClosed(morning, true, '13:00'), true);
  assert.equal(sessionClosed(morning, false, '13:00'), false);
});

test('a time is closed when booked or arrived, or inside a full session', () => {
  const cases = [
    [{ time: '10:00', appointment: { status: 'booked' } }, [morning], true],
    [{ time: '10:00', appointment: { status: 'arrived' } }, [morning], true],
    [{ time: '10:00', appointment: { status: 'cancelled' } }, [morning], false],
    [{ time: '10:00', appointment: { status: 'no_show' } }, [morning], false],
    [{ time: '10:00' }, [{ ...morning, full: true }], true],
    // 13:00 is not inside a session that ends at 13:00.
    [{ time: '13:00' }, [{ ...morning, full: true }], false]
  ];
  for (const [slot, sessions, closed] of cases) assert.equal(slotClosed(slot, sessions, false, '00:00'), closed, JSON.stringify(slot));
});

test("today's free times gone by are hidden and counted; bookings stay", () => {
  const slots = [{ time: '10:00' }, { time: '10:15', appointment: { id: 1 } }, { time: '10:30' }, { time: '11:00' }, { time: '11:30' }];
  const today = visibleSlots(slots, true, '11:05');
  assert.deepEqual(today.shown.map((s) => s.time), ['10:15', '11:30']);
  assert.equal(today.passed, 3);
  const later = visibleSlots(slots, false, '11:05');
  assert.equal(later.shown.length, 5);
  assert.equal(later.passed, 0);
});

test('running late is offered today only while a session ends later than now', () => {
  const doctor = { sessions: [morning, { starts: '17:00', ends: '20:00' }] };
  assert.equal(canRunLate(doctor, true, '19:59'), true);
  assert.equal(canRunLate(doctor, true, '20:00'), false);
  assert.equal(canRunLate(doctor, false, '10:00'), false);
  assert.equal(canRunLate({ sessions: [] }, true, '10:00'), false);
});

test('session chips name their count or their bookings, and say when full', () => {
  const cases = [
    [{ ...morning }, '09:00–13:00'],
    [{ ...morning, taken: 2 }, '09:00–13:00 · 2 booked'],
    [{ ...morning, limit: 20, taken: 3 }, '09:00–13:00 · 3 of 20'],
    [{ ...morning, limit: 2, taken: 2, full: true }, '09:00–13:00 · 2 of 2 · full']
  ];
  for (const [session, label] of cases) assert.equal(sessionChipLabel(session), label);
});

test('a follow-up reads by its state', () => {
  const cases = [
    [{ status: 'overdue', daysOverdue: 1 }, 'Overdue 1 day', 'warn'],
    [{ status: 'overdue', daysOverdue: 4 }, 'Overdue 4 days', 'warn'],
    [{ status: 'due' }, 'Due today', 'neutral'],
    [{ status: 'booked', bookedFor: '2026-03-14 10:30' }, 'Booked 14 Mar 10:30', 'good'],
    [{ status: 'back', cameBackOn: '2026-03-02' }, 'Came back 2 Mar', 'good'],
    [{ status: 'upcoming' }, 'Coming up', 'neutral']
  ];
  for (const [f, text, tone] of cases) assert.deepEqual(followUpStatus(f), { text, tone }, f.status);
});

test("the doctors to move a patient to: today's others in, their speciality first", () => {
  const doctors = [
    { id: 1, name: 'Away', speciality: 'Paediatrics', sessions: [morning] },
    { id: 2, name: 'Skin', speciality: 'Dermatology', sessions: [morning] },
    { id: 3, name: 'Not in', speciality: 'Paediatrics', sessions: [] },
    { id: 4, name: 'Child', speciality: 'Paediatrics', sessions: [morning] }
  ];
  assert.deepEqual(movingDoctors(doctors, 1, 'Paediatrics').map((d) => d.id), [4, 2]);
  assert.deepEqual(movingDoctors(doctors, 1, '').map((d) => d.id), [2, 4]);
  assert.equal(coversToday([{ from: '2026-03-01', to: '2026-03-03' }], '2026-03-03'), true);
  assert.equal(coversToday([{ from: '2026-03-01', to: '2026-03-03' }], '2026-03-04'), false);
});

test('an outbox message reads by its state, and is ready only queued, linked and due', () => {
  const now = new Date('2026-03-14T12:00:00+05:30');
  const cases = [
    [{ status: 'queued', attempts: 0 }, 'To send'],
    [{ status: 'queued', attempts: 2 }, 'Retrying · 2'],
    [{ status: 'opened', openedBy: 'Rita', doneAt: '2026-03-14T11:05:00+05:30' }, 'Opened by Rita · 14 Mar, 11:05'],
    [{ status: 'opened' }, 'Opened'],
    [{ status: 'sent', doneAt: '2026-03-14T09:00:00+05:30' }, 'Sent · 14 Mar, 09:00'],
    [{ status: 'no_consent' }, 'No consent — phone instead'],
    [{ status: 'failed', lastError: 'bad number' }, 'Not sent'],
    [{ status: 'skipped' }, 'No longer needed']
  ];
  for (const [m, text] of cases) assert.equal(messageStatus(m).text, text, m.status);
  assert.equal(messageStatus({ status: 'failed', lastError: 'bad number' }).detail, 'bad number');

  const ready = { status: 'queued', link: 'https://wa.me/1', dueAt: '2026-03-14T11:59:00+05:30' };
  assert.equal(isReady(ready, now), true);
  assert.equal(isReady({ ...ready, dueAt: '2026-03-14T12:01:00+05:30' }, now), false);
  assert.equal(isReady({ ...ready, link: undefined }, now), false);
  assert.equal(isReady({ ...ready, status: 'opened' }, now), false);
});
