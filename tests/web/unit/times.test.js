// Every time the server sends is shown through the one formatter of
// lib/format.js, on the clinic's clock. A page module that cuts a server's
// time text itself shows UTC after 18:30 IST, so none may.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const src = fileURLToPath(new URL('../../../web/src/', import.meta.url));
const formatter = join(src, 'lib', 'format.js');

function modules(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return modules(path);
    return /\.(svelte|js)$/.test(e.name) ? [path] : [];
  });
}

// Cutting a date-time text at its date (10), its minutes (16) or seconds
// (19), or from its clock (10 or 11); the formatter's own cutter; splitting
// or blanking the "T" of an RFC 3339 text.
const cuts = [
  /\.(slice|substring|substr)\(\s*0\s*,\s*(10|16|19)\s*\)/,
  /\.(slice|substring|substr)\(\s*1[01]\s*[,)]/,
  /\bstampText\s*\(/,
  /\.split\(\s*['"`]T['"`]\s*\)/,
  /\.replace(All)?\(\s*['"`]T['"`]/
];

// Every line of a page module (the formatter aside) that one of patterns matches.
function linesMatching(patterns) {
  const found = [];
  for (const file of modules(src)) {
    if (file === formatter) continue;
    readFileSync(file, 'utf8')
      .split('\n')
      .forEach((line, i) => {
        if (patterns.some((re) => re.test(line))) found.push(`${relative(src, file)}:${i + 1}: ${line.trim()}`);
      });
  }
  return found;
}

test('no page module cuts a server time itself', () => {
  const found = linesMatching(cuts);
  assert.deepEqual(found, [], `use localStamp, localClock or localDay of lib/format.js:\n${found.join('\n')}`);
});

test('the scan sees the cuts it is meant to', () => {
  for (const line of [
    "String(text ?? '').slice(11, 16)",
    "String(when).slice(0, 10)",
    "at.substring(0, 16)",
    "stampText(r.when)",
    "x.split('T')[0]",
    "s.slice(0, 16).replace('T', ' ')"
  ]) {
    assert.ok(cuts.some((re) => re.test(line)), line);
  }
  assert.ok(!cuts.some((re) => re.test('rows.slice(0, 8)')));
});

// A time has one form on every page: "21:26" on the clinic's today and
// "16 Dec, 21:26" on another day (localWhen), or the bare clock or day. The
// stamp "2026-03-14 21:26" and a 12-hour clock ("9:26 pm") are stray forms.
const strays = [/\blocalStamp\s*\(/, /\bhour\s*:\s*['"`]/, /\btimeStyle\b/, /\bhour12\s*:/, /\.toLocaleTimeString\s*\(/];

test('no page module shows a time in a form of its own', () => {
  const found = linesMatching(strays);
  assert.deepEqual(found, [], `use localWhen, localClock or localDay of lib/format.js:\n${found.join('\n')}`);
});

test('the scan sees the stray forms it is meant to', () => {
  for (const line of [
    '{localStamp(r.completedAt)}',
    "clinicText(d, { day: 'numeric', month: 'short', hour: 'numeric', minute: '2-digit' })",
    "clinicText(d, { dateStyle: 'long', timeStyle: 'short' })",
    'at.toLocaleTimeString()'
  ]) {
    assert.ok(strays.some((re) => re.test(line)), line);
  }
  assert.ok(!strays.some((re) => re.test('{localWhen(r.completedAt)}')));
});
