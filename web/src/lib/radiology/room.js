// The radiology pages' own rules: the worklist's tabs and labels, who may
// write a report, what take-in needs, a complete Form F, and the viewer's
// keys.
import { formatMinutes, todayIso } from '../format.js';
import { typedAge } from '../patients/record.js';

export const TABS = [
  { key: 'waiting', label: 'Waiting' },
  { key: 'in_room', label: 'In the room' },
  { key: 'to_report', label: 'To report' },
  { key: 'finished', label: 'Finished today' }
];

const LABELS = {
  waiting: 'Waiting',
  in_room: 'In the room',
  to_report: 'To report',
  done: 'Film to the doctor',
  reported: 'Reported'
};

/** The label of a study's status; an unknown one shows its own code. */
export const statusLabel = (status) => LABELS[status] ?? status;

/** The worklist tab a status belongs to: done and reported are finished. */
export const tabOf = (status) => (status === 'done' || status === 'reported' ? 'finished' : status);

/**
 * How long a study has waited, from its minutes: "45 min" and "15 h 30"
 * within a day, whole days past one ("1 day", "3 days"): the row's day mark
 * tells which day it came.
 */
export function waitingFor(minutes) {
  if (minutes < 24 * 60) return formatMinutes(minutes);
  const days = Math.floor(minutes / (24 * 60));
  return `${days} ${days === 1 ? 'day' : 'days'}`;
}

/** Whether the signed-in member writes this study's report. */
export function showsEditor(study, staff) {
  if (!study || !staff?.reportsRadiology) return false;
  return study.status === 'to_report' || (study.modality === 'usg' && study.status === 'in_room');
}

/** Whether take-in may be sent: an answer is chosen when the study asks. */
export const canTakeIn = (study, answer) => !study.asksPregnancy || ['no', 'yes', 'unsure'].includes(answer);

/** Whether the pregnancy answer raises the X-ray agreement or the ultrasound's Form F. */
export const maybePregnant = (answer) => answer === 'yes' || answer === 'unsure';

/** A mobile number's last ten digits, when they make an Indian mobile. */
export function mobileOK(text) {
  const digits = String(text ?? '').replace(/\D/g, '').slice(-10);
  return /^[6-9]\d{9}$/.test(digits);
}

/**
 * Whether a Form F may be saved: every field filled, a sonologist, a real
 * mobile, and her age: the record's (ageYears) or one typed (age, whole
 * years from 1 to 120).
 */
export function formFComplete(f) {
  const filled = (v) => String(v ?? '').trim() !== '';
  return (
    ['relativeName', 'address', 'referredBy', 'children', 'indication'].every((k) => filled(f[k])) &&
    filled(f.lmp) &&
    Number(f.sonologistId) !== 0 &&
    mobileOK(f.mobile) &&
    (f.ageYears != null || typedAge(f.age) !== null)
  );
}

/** "correction" or "corrections" after the count of a form's notes. */
export const corrections = (n) => `${n} ${n === 1 ? 'correction' : 'corrections'}`;

/** The files the viewer can show: those that are not of type "other". */
export const viewable = (files) => (files ?? []).filter((f) => f.type !== 'other');

/** The index among the viewable files of number, else 0. */
export function shownIndex(files, number) {
  const i = files.findIndex((f) => f.number === Number(number));
  return i >= 0 ? i : 0;
}

/** The next (step 1) or previous (step -1) index in a ring of n. */
export const stepRing = (i, step, n) => (n === 0 ? 0 : (i + step + n) % n);

/** A zoom multiplied (in) or divided (out) by 1.25, within 1 to 8. */
export const zoomBy = (zoom, zoomIn) => Math.min(8, Math.max(1, zoomIn ? zoom * 1.25 : zoom / 1.25));

/** The current month of the local calendar (not UTC's), as YYYY-MM. */
export const thisMonth = (date = new Date()) => todayIso(date).slice(0, 7);
