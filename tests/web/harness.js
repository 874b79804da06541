// Starts the real server binary on 127.0.0.1 with a fresh data folder, and
// Debian's Chromium through playwright-core: one per test file, a fresh
// context of it for each browser a test opens.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { deflateSync } from 'node:zlib';
import bcrypt from 'bcryptjs';
import { chromium } from 'playwright-core';

export const binary = process.env.CORV_BIN ?? '';
export const CHROMIUM = process.env.CORV_CHROMIUM ?? '/usr/bin/chromium';

export async function freePort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const port = srv.address().port;
  await new Promise((r) => srv.close(r));
  return port;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Starts the server; gives {url, dataDir, stop()}. */
export async function startServer(env = {}, waitMs = 90000, again = null) {
  // again: {port, dataDir} of a stopped server to start once more.
  const dataDir = again?.dataDir ?? mkdtempSync(join(tmpdir(), 'corv-web-'));
  const port = again?.port ?? (await freePort());
  const child = spawn(binary, ['serve'], {
    env: {
      PATH: process.env.PATH,
      TZ: 'Asia/Kolkata',
      HOME: dataDir,
      CORVANTILE_DATA_DIR: dataDir,
      CORVANTILE_ADDR: `127.0.0.1:${port}`,
      CORVANTILE_TLS_ADDR: 'off',
      CORVANTILE_RATE_LIMIT: 'off',
      ASAN_OPTIONS: 'detect_leaks=0',
      // A clock moved for the whole run (scripts/test's CORV_TEST_AT) moves the server's too.
      ...(process.env.FAKETIME
        ? {
            FAKETIME: process.env.FAKETIME,
            FAKETIME_DONT_FAKE_MONOTONIC: process.env.FAKETIME_DONT_FAKE_MONOTONIC ?? '1',
            LD_PRELOAD: process.env.LD_PRELOAD ?? '',
            ASAN_OPTIONS: 'detect_leaks=0:verify_asan_link_order=0'
          }
        : {}),
      ...env
    },
    stdio: ['ignore', 'pipe', 'pipe']
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((r) => child.on('exit', r));
  // A server that stops while its tests still run says why, where the
  // tests' own failures (refused connections) would not.
  let stopping = false;
  child.on('exit', (code, signal) => {
    if (!stopping) process.stderr.write(`the server on port ${port} stopped (${code ?? signal}):\n${output.slice(-6000)}\n`);
  });
  const url = `http://127.0.0.1:${port}`;

  const deadline = Date.now() + waitMs;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`the server stopped at start:\n${output}`);
    try {
      await fetch(url + '/');
      break;
    } catch {
      if (Date.now() > deadline) {
        stopping = true;
        child.kill('SIGKILL');
        throw new Error(`the server did not answer within ${waitMs / 1000} s`);
      }
      await sleep(100);
    }
  }

  return {
    url,
    port,
    dataDir,
    output: () => output,
    async stop() {
      stopping = true;
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 20000);
        await exited;
        clearTimeout(t);
      }
    },
    async cleanup() {
      await this.stop();
      rmSync(dataDir, { recursive: true, force: true });
    }
  };
}

/** Whether url answers GET path with JSON (a route that exists). */
export async function hasJSONRoute(url, path, init) {
  try {
    const res = await fetch(url + path, init);
    return (res.headers.get('content-type') ?? '').includes('application/json');
  } catch {
    return false;
  }
}

/**
 * What the server offers the browser tests: {blocked: why none can run, or
 * null; missing: the routes the entry flows need that it lacks, or null;
 * app: the same for the installable app's routes}.
 * The run script works this out once and passes it in CORV_WEB_PROBE.
 */
export async function probe() {
  if (process.env.CORV_WEB_PROBE) return JSON.parse(process.env.CORV_WEB_PROBE);
  if (!binary || !existsSync(binary)) return { blocked: `the server binary is not built (${binary || 'CORV_BIN unset'})` };
  if (!existsSync(CHROMIUM)) return { blocked: `${CHROMIUM} is not installed` };
  let server;
  try {
    server = await startServer({}, 90000);
    const res = await fetch(server.url + '/');
    const html = await res.text();
    if (!res.ok || !html.includes('<script')) return { blocked: 'the server does not serve the web client yet' };
    let missing = null;
    if (!(await hasJSONRoute(server.url, '/api/setup'))) {
      missing = 'needs the set-up routes (GET /api/setup, POST /api/setup/install)';
    } else if (!(await hasJSONRoute(server.url, '/api/auth/staff'))) {
      missing =
        'needs the sign-in routes (GET /api/auth/staff, POST /api/auth/signin, GET /api/auth/me, POST /api/auth/change-pin, GET /api/ws)';
    }
    const manifest = await fetch(server.url + '/manifest.webmanifest');
    const app = (manifest.headers.get('content-type') ?? '').startsWith('application/manifest+json')
      ? null
      : 'needs the installable-app routes (GET /manifest.webmanifest, /icon-192.png, /icon-512.png)';
    return { blocked: null, missing, app };
  } catch (err) {
    return { blocked: `the server does not serve HTTP yet (${err.message})` };
  } finally {
    await server?.cleanup();
  }
}

const sqlText = (v) => (typeof v === 'number' ? String(v) : `'${String(v).replaceAll("'", "''")}'`);

/** Runs SQL on the clinic database of a server's data folder; gives its output. */
export function sqlite(dataDir, sql) {
  return execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 10000', join(dataDir, 'corvantile.db')], {
    input: sql,
    encoding: 'utf8'
  });
}

/**
 * Adds staff rows straight to the clinic database, each with its PIN hashed
 * as the server hashes it (bcrypt, cost 10) and marked as set by the owner.
 * rows: [{name, role, pin}].
 */
export function seedStaff(dataDir, rows) {
  const values = rows.map(({ name, role, pin }) => [name, role, bcrypt.hashSync(pin, 10), 1].map(sqlText).join(', '));
  sqlite(dataDir, `INSERT INTO staff (name, role, pin_hash, must_change_pin) VALUES (${values.join('), (')});\n`);
}

// A run on a moved clock (scripts/test's CORV_TEST_AT) moves the clock of
// this process and of the servers through libfaketime. Chromium is not
// started under it: its many processes' timed waits spin under a moved
// clock. It keeps the real clock, and its pages read the moved time from
// the driver's own clock, installed in the context before any page loads
// and running on from there.

/** The environment Chromium is started with: this one, without the moved clock's preload. */
export function browserEnv() {
  const env = { ...process.env };
  if (env.FAKETIME) {
    delete env.LD_PRELOAD;
    delete env.FAKETIME;
    delete env.FAKETIME_DONT_FAKE_MONOTONIC;
  }
  return env;
}

/** Gives a browser context the run's clock: on a moved clock, its pages read the time this process reads. */
export async function followRunClock(context) {
  if (process.env.FAKETIME) await context.clock.install({ time: Date.now() });
  return context;
}

// Chromium's switches for every browser started here.
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync'
];

// One Chromium per test file, started at its first use and closed when the
// file ends: each of the file's browsers is a context of it, as apart from
// the others as a fresh profile (its own cookies, storage, cache and service
// workers), without the second or so of a core that starting a Chromium costs.
let sharedChromium = null;

/**
 * A fresh browser (a context of the file's Chromium), with any further
 * context options; with switches of its own, a Chromium of its own with a
 * fresh profile. Gives the context; closing it closes what it started.
 */
export async function launchBrowser(viewport = { width: 1280, height: 800 }, extraArgs = [], options = {}) {
  const contextOptions = { timezoneId: 'Asia/Kolkata', locale: 'en-IN', ...options, viewport };
  let context;
  if (extraArgs.length === 0) {
    sharedChromium ??= chromium.launch({ executablePath: CHROMIUM, headless: true, env: browserEnv(), args: CHROMIUM_ARGS });
    context = await (await sharedChromium).newContext(contextOptions);
  } else {
    const profile = mkdtempSync(join(tmpdir(), 'corv-chromium-'));
    context = await chromium.launchPersistentContext(profile, {
      env: browserEnv(),
      ...contextOptions,
      executablePath: CHROMIUM,
      headless: true,
      args: [...CHROMIUM_ARGS, ...extraArgs]
    });
    const close = context.close.bind(context);
    context.close = async () => {
      await close();
      rmSync(profile, { recursive: true, force: true });
    };
  }
  await followRunClock(context);
  watchPages(context);
  return context;
}

// What pages do that no test asked for. Every browser launched here is
// watched: a console error, an uncaught exception, a duplicate key in a
// keyed list, or an answer of 400 or above that the test did not declare
// (expectRefusal) fails the test that was running when it happened.

const watches = new Map(); // context -> {problems, refusals, consoleErrors, closed}

/** Starts watching a browser context's pages. */
export function watchPages(context) {
  const watch = { problems: [], refusals: [], consoleErrors: [], closed: false };
  watches.set(context, watch);
  // What a closed browser met is still reported at the end of its test.
  context.on('close', () => (watch.closed = true));
  const onPage = (page) => {
    page.on('console', (msg) => {
      const text = msg.text();
      const duplicateKey = /each_key_duplicate/.test(text);
      if (msg.type() !== 'error' && !duplicateKey) return;
      // A failed answer is judged by its response below, where its address is known.
      if (/^Failed to load resource: the server responded with a status of \d+/.test(text)) return;
      if (watch.consoleErrors.some((re) => re.test(text))) return;
      watch.problems.push(`console ${msg.type()} on ${page.url()}: ${text}`);
    });
    page.on('pageerror', (err) => watch.problems.push(`uncaught on ${page.url()}: ${err.message}`));
    page.on('response', (res) => {
      const status = res.status();
      if (status < 400) return;
      const { pathname, search } = new URL(res.url());
      const declared = watch.refusals.some(
        (r) => r.status === status && (r.path instanceof RegExp ? r.path.test(pathname + search) : r.path === pathname)
      );
      if (!declared) watch.problems.push(`${res.request().method()} ${pathname}${search} answered ${status} on ${page.url()}`);
    });
  };
  context.pages().forEach(onPage);
  context.on('page', onPage);
  return context;
}

const watchOf = (target) => watches.get(typeof target.context === 'function' ? target.context() : target);

// What a page has asked the server and not had back, for settled().
const openRequests = new WeakMap(); // page -> {open, lastAt}

/** Starts counting a page's requests: call it before the goto whose load settled() is to wait for. */
export function trackRequests(page) {
  if (openRequests.has(page)) return openRequests.get(page);
  const track = { open: new Set(), lastAt: performance.now() };
  openRequests.set(page, track);
  const done = (r) => {
    track.open.delete(r);
    track.lastAt = performance.now();
  };
  page.on('request', (r) => {
    track.open.add(r);
    track.lastAt = performance.now();
  });
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  return track;
}

// What a page shows while its data is on the way (a closed dialog's copy is not drawn, and not counted).
const LOADING = /^(Loading|Loading the .+|Reading the .+|Working out the .+|Preparing the preview)…$/;

/**
 * Waits until the page's data is in and drawn: nothing it asked for is
 * outstanding and it has asked for nothing more for quietMs (a request
 * that follows another's answer starts well within that), no "Loading…"
 * line is left (which also covers a request the page sends after a delay
 * of its own, such as a preview), and two frames have been drawn since.
 * Quicker than Playwright's network quiet, which waits half a second.
 */
export async function settled(page, quietMs = 200, timeoutMs = 30000) {
  const track = trackRequests(page);
  const deadline = performance.now() + timeoutMs;
  for (;;) {
    if (performance.now() > deadline) throw new Error(`${page.url()} did not settle within ${timeoutMs / 1000} s`);
    const quietFor = performance.now() - track.lastAt;
    if (track.open.size || quietFor < quietMs) {
      await sleep(Math.max(20, quietMs - quietFor));
      continue;
    }
    const loading = await page.evaluate((source) => {
      const re = new RegExp(source);
      const walk = document.createTreeWalker(document.body ?? document.documentElement, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) if (re.test(n.data.trim()) && n.parentElement?.checkVisibility()) return true;
      return false;
    }, LOADING.source);
    if (loading) {
      await sleep(50);
      continue;
    }
    // Two frames drawn, then a task: what the last answer changed is laid
    // out, and the observers of layout shifts have been told.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));
    if (!track.open.size && performance.now() - track.lastAt >= quietMs) return;
  }
}

/**
 * Declares that a user's action in this test makes the server answer
 * status for path (the exact path, or a RegExp tried on path and query)
 * on target (a page or its browser context). Holds until the test ends.
 */
export function expectRefusal(target, status, path) {
  watchOf(target)?.refusals.push({ status, path });
}

/** Declares a console error the test causes on purpose (a RegExp); holds until the test ends. */
export function expectConsoleError(target, pattern) {
  watchOf(target)?.consoleErrors.push(pattern);
}

/** The problems a context's pages met so far; forgets them and the test's declarations. */
export function takeProblems(context) {
  const watch = watches.get(context);
  if (!watch) return [];
  if (watch.closed) watches.delete(context);
  watch.refusals = [];
  watch.consoleErrors = [];
  return watch.problems.splice(0);
}

function problemReport(problems) {
  return `the pages met what no test asked for:\n  ${problems.join('\n  ')}`;
}

// Only a test file registers the check: the probe imports this file too,
// and node:test would report an empty run on its output.
// A browser closed in a file's last hooks is checked when the file ends.
if (process.env.NODE_TEST_CONTEXT || /\.test\.js$/.test(process.argv[1] ?? '')) {
  const { after, afterEach } = await import('node:test');
  const check = () => {
    const problems = [...watches.keys()].flatMap(takeProblems);
    if (problems.length) throw new Error(problemReport(problems));
  };
  afterEach(check);
  after(check);
  after(async () => {
    if (sharedChromium) await (await sharedChromium).close();
  });
}

/** The built client's folder beside the binary (build/<x>/web/client), or null. */
export function clientDir() {
  if (!binary) return null;
  const dir = join(dirname(binary), '..', '..', 'web', 'client');
  return existsSync(join(dir, 'index.html')) ? dir : null;
}

/** Where screenshots go when CORV_SCREENSHOTS names a folder, else null. */
export function shotPath(name) {
  const dir = process.env.CORV_SCREENSHOTS;
  return dir ? join(dir, `${name}.png`) : null;
}

/** A small opaque PNG of one colour, made here so the tests carry no binary files. */
export function tinyPNG(size = 16, rgb = [200, 40, 60]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array(size).fill(rgb).flat())]);
  const raw = Buffer.concat(Array(size).fill(row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0))
  ]);
}

/**
 * Sets a fresh server's clinic up through its set-up route: the clinic
 * "Lakeview" with the owner Asha Rao, PIN 4826.
 */
export async function installClinic(server) {
  const res = await fetch(server.url + '/api/setup/install', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ clinicName: 'Lakeview', ownerName: 'Asha Rao', ownerPin: '4826', acceptTerms: true, acceptPrivacy: true })
  });
  if (res.status !== 200) throw new Error(`set-up answered ${res.status}: ${await res.text()}`);
}

/** Signs a browser in as the staff member of that name; gives its page. */
export async function signInAs(server, browser, name, pin) {
  const page = browser.pages()[0] ?? (await browser.newPage());
  const { staff } = await (await fetch(server.url + '/api/auth/staff')).json();
  const res = await page.request.post(server.url + '/api/auth/signin', { data: { staffId: staff.find((s) => s.name === name).id, pin } });
  if (res.status() !== 200) throw new Error(`${name} could not sign in: ${res.status()}`);
  return page;
}

/** GET path (or POST data to it) as the page's member; gives the answer, which must be 200. */
export async function apiCall(server, page, path, data) {
  const res = data === undefined ? await page.request.get(server.url + path) : await page.request.post(server.url + path, { data });
  const body = await res.json();
  if (res.status() !== 200) throw new Error(`${path} answered ${res.status()}: ${JSON.stringify(body)}`);
  return body;
}

export const PHONE = { width: 390, height: 844 };
export const DESKTOP = { width: 1366, height: 800 };

/** With CORV_SCREENSHOTS set, the whole page at desktop and at phone width ("-phone"). */
export async function shootBoth(page, name) {
  const path = shotPath(name);
  if (!path) return;
  await page.setViewportSize(DESKTOP);
  await page.screenshot({ path, fullPage: true });
  await page.setViewportSize(PHONE);
  await page.screenshot({ path: path.replace(/\.png$/, '-phone.png'), fullPage: true });
  await page.setViewportSize(DESKTOP);
}

/**
 * Whether the element is drawn where it can be read: whole inside the
 * window and inside every box around it that scrolls or clips, and on top
 * (not under a dialog's backdrop).
 */
export async function inSight(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return false;
    const outside = (b) => r.top < b.top - 0.5 || r.left < b.left - 0.5 || r.bottom > b.bottom + 0.5 || r.right > b.right + 0.5;
    if (outside({ top: 0, left: 0, bottom: window.innerHeight, right: window.innerWidth })) return false;
    for (let box = el.parentElement; box; box = box.parentElement) {
      const style = getComputedStyle(box);
      if (/(auto|scroll|hidden|clip)/.test(`${style.overflowX} ${style.overflowY}`) && outside(box.getBoundingClientRect())) return false;
    }
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return Boolean(top && (top === el || el.contains(top)));
  });
}

/** The text of a PDF, by poppler's pdftotext, its layout kept. */
export function pdfText(buffer) {
  return execFileSync('pdftotext', ['-layout', '-', '-'], { input: buffer, encoding: 'utf8' });
}

// Accessibility by axe-core, and layout that jumps as a page fills in.

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/**
 * axe-core's violations on the open page, as "rule: target — what to fix"
 * lines: every rule axe has short of WCAG's AAA level (its best practices
 * and experimental rules too) whose impact is serious or critical, or only
 * the rules named.
 */
export async function axeViolations(page, rules = null) {
  // Evaluated rather than added as a script tag: the page's own policy
  // allows no script that is not the client's.
  await page.evaluate(axeSource);
  return page.evaluate(async (only) => {
    /* global axe */
    const ids = only ?? axe.getRules().filter((r) => !r.tags.includes('wcag2aaa')).map((r) => r.ruleId);
    const r = await axe.run(document, { runOnly: { type: 'rule', values: ids }, resultTypes: ['violations'] });
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} — ${n.failureSummary?.split('\n')[1]?.trim() ?? ''}`));
  }, rules);
}

/**
 * Counts the page's layout shifts from its next load on (as Chromium
 * reports them, those after a person's input left out); layoutShift reads
 * the sum.
 */
export async function watchLayoutShift(page) {
  await page.addInitScript(() => {
    window.__layoutShift = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (!e.hadRecentInput) window.__layoutShift += e.value;
    }).observe({ type: 'layout-shift', buffered: true });
  });
}

/** The layout shift summed since the page loaded (watchLayoutShift first). */
export function layoutShift(page) {
  return page.evaluate(() => window.__layoutShift ?? 0);
}
