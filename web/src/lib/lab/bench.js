// The lab pages' own rules: the badge of the flag the server stored, the
// searches of the queue and the sample desk, the lines a row shows, and what
// a form sends. A value's flag is the server's alone: a typed value has none
// until the server has judged it.

import { localWhen } from '../format.js';
import { typedNumber, typedResult } from './typedResult.js';

const blank = (v) => v === undefined || v === null || v === '';

/** A typed result as a number, or null when it is blank or not a number. */
export const resultNumber = typedNumber;

const FLAG_BADGES = Object.freeze({
  low: Object.freeze({ label: 'Low', tone: 'warn' }),
  high: Object.freeze({ label: 'High', tone: 'warn' }),
  normal: Object.freeze({ label: 'Normal', tone: 'good' })
});

/** The badge of a stored flag (low, high, normal), or null for none. */
export const flagBadge = (flag) => (Object.hasOwn(FLAG_BADGES, flag) ? FLAG_BADGES[flag] : null);

/** Whether text (trimmed, any case) is in one of the fields given. */
function matchesAny(search, fields) {
  const q = String(search ?? '').trim().toLowerCase();
  if (q === '') return true;
  return fields.some((f) => String(f ?? '').toLowerCase().includes(q));
}

/** The queue's search: sample number, token or patient's name. */
export const queueMatches = (row, search) => matchesAny(search, [row.sampleNumber, row.token, row.patientName]);

/** The sample desk's search of a visit to collect: name, patient code or token. */
export const visitMatches = (visit, search) => matchesAny(search, [visit.patientName, visit.patientCode, visit.token]);

/** The sample desk's search of a sample: patient's name or sample number. */
export const sampleMatches = (sample, search) => matchesAny(search, [sample.patientName, sample.number]);

/**
 * A queue row's unit and range line, "{unit} · {low}–{high}", or '' when it
 * has neither a unit nor a low bound. The range needs a low bound; a missing
 * high bound shows as nothing, and without a unit the range stands alone.
 */
export function rangeLine(row) {
  const hasLow = !blank(row.refLow);
  if (!row.unit && !hasLow) return '';
  const range = hasLow ? `${row.refLow}–${blank(row.refHigh) ? '' : row.refHigh}` : '';
  return [row.unit, range].filter(Boolean).join(' · ');
}

/** A pair of bounds as "{low} – {high}" when either is set, else '—'. */
export function boundsText(low, high) {
  if (blank(low) && blank(high)) return '—';
  return `${blank(low) ? '' : low} – ${blank(high) ? '' : high}`;
}

/** A report file's size in kilobytes: at least 1, rounded. */
export const sizeKB = (bytes) => Math.max(1, Math.round((Number(bytes) || 0) / 1024));

/** The body of a single-value result typed on the queue: a number as the
 * value, anything else as its text, so nothing typed is lost. */
export function queueResult(row, text, told) {
  return {
    values: [
      {
        analyte: row.description,
        ...typedResult(text),
        unit: row.unit ?? '',
        refLow: blank(row.refLow) ? null : row.refLow,
        refHigh: blank(row.refHigh) ? null : row.refHigh
      }
    ],
    told: told ?? ''
  };
}

/** The values of a result form: every row with a result, as the server takes them. */
export function formValues(rows) {
  return rows
    .filter((r) => String(r.result ?? '').trim() !== '')
    .map((r) => {
      return {
        analyte: r.analyte,
        ...typedResult(r.result),
        unit: r.unit ?? '',
        refLow: blank(r.refLow) ? null : r.refLow,
        refHigh: blank(r.refHigh) ? null : r.refHigh
      };
    });
}

/**
 * The sign page's ticks rebuilt over the listed results: each keeps the tick
 * it had, one seen for the first time is ticked unless flagged.
 */
export function rebuildTicks(old, reports) {
  const ticks = {};
  for (const r of reports) ticks[r.resultId] = r.resultId in old ? old[r.resultId] : !r.flagged;
  return ticks;
}

/** The run kept selected after a load: the same id when listed, else the first, else null. */
export function keptRun(runs, selectedId) {
  if (runs.some((r) => r.id === selectedId)) return selectedId;
  return runs[0]?.id ?? null;
}

/** The critical values of a run as "{analyte} {value or text} {unit}", joined. */
export function criticalList(run) {
  return (run?.values ?? [])
    .filter((v) => v.critical)
    .map((v) => [v.analyte, blank(v.value) ? v.text : v.value, v.unit].filter((p) => !blank(p)).join(' '))
    .join(', ');
}

/** A bound field of the analyser editor as sent: null when empty, else a number. */
const boundOf = (v) => (blank(v) || String(v).trim() === '' ? null : Number(v));

/** The analyser as saved: its code rows without a code or a test dropped. */
export function analyserBody(a) {
  return {
    ...(a.id ? { id: a.id } : {}),
    name: a.name.trim(),
    discipline: a.discipline.trim(),
    protocol: a.protocol,
    port: Number(a.port) || 0,
    active: a.active,
    sourceAddress: a.reach === 'any' ? '' : String(a.sourceAddress ?? '').trim(),
    codes: a.codes
      .filter((c) => String(c.code ?? '').trim() !== '' && Number(c.rateItemId) !== 0)
      .map((c) => ({
        code: c.code.trim(),
        rateItemId: Number(c.rateItemId),
        analyte: c.analyte ?? '',
        unit: c.unit ?? '',
        refLow: boundOf(c.refLow),
        refHigh: boundOf(c.refHigh),
        panicLow: boundOf(c.panicLow),
        panicHigh: boundOf(c.panicHigh)
      }))
  };
}

/** A blank code row of the analyser editor. */
export const blankCode = () => ({ code: '', rateItemId: 0, analyte: '', unit: '', refLow: '', refHigh: '', panicLow: '', panicHigh: '' });

/**
 * A copy of an analyser for the editor, its bounds as field texts. Where its
 * results may come from is a choice (reach): 'own', its own address only,
 * or 'any' address; a new analyser starts asking for its address.
 */
export function analyserDraft(a) {
  if (!a) {
    return { id: 0, name: '', discipline: '', protocol: 'astm', port: 0, active: true, reach: 'own', sourceAddress: '', codes: [blankCode()] };
  }
  const text = (v) => (blank(v) ? '' : String(v));
  return {
    id: a.id,
    name: a.name ?? '',
    discipline: a.discipline ?? '',
    protocol: a.protocol || 'astm',
    port: a.port ?? 0,
    active: !!a.active,
    // An analyser already open to any address keeps that choice; one that
    // imported files is asked for its address once it is given a port.
    reach: a.sourceAddress || !a.port ? 'own' : 'any',
    sourceAddress: a.sourceAddress ?? '',
    codes: (a.codes ?? []).map((c) => ({
      code: c.code ?? '',
      rateItemId: c.rateItemId ?? 0,
      analyte: c.analyte ?? '',
      unit: c.unit ?? '',
      refLow: text(c.refLow),
      refHigh: text(c.refHigh),
      panicLow: text(c.panicLow),
      panicHigh: text(c.panicHigh)
    }))
  };
}

/** The status badge of an analyser, or null for none. */
export function analyserBadge(a, now = new Date()) {
  if (a.port && a.listening) return { tone: 'good', label: a.lastAt ? `Listening · last ${localWhen(a.lastAt, now)}` : 'Listening' };
  if (a.port && a.error) return { tone: 'warn', label: 'Not listening' };
  if (!a.active) return { tone: 'neutral', label: 'Off' };
  return null;
}

/**
 * Why the analyser editor cannot save yet, or '': an analyser with a port
 * takes results from its own address, which must be typed, unless any
 * address was chosen.
 */
export function analyserRefusal(draft) {
  if (!draft || !(Number(draft.port) > 0) || draft.reach === 'any') return '';
  return String(draft.sourceAddress ?? '').trim() === '' ? 'Type the analyser\'s address, or choose any address.' : '';
}

/** Who may send to an analyser's port: its own address only, or any; null without a port. */
export function analyserReach(a) {
  if (!a.port) return null;
  if (a.sourceAddress) return `Takes results from ${a.sourceAddress} only`;
  return 'Open to any address: any device on the network can send it results';
}

/** An address that sent an analyser matched results: "{address} · {n} runs · last {when}". */
export const senderLine = (s, now = new Date()) => `${s.address} · ${plural(s.runs, 'run', 'runs')} · last ${localWhen(s.lastAt, now)}`;

/** Where a run came from, for its line: "from {address}", or '' for an imported file. */
export const runSource = (r) => (r?.from ? `from ${r.from}` : '');

/** "{n} {one}" or "{n} {many}". */
export const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
