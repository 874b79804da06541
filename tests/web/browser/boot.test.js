// The host page, its boot under the content-security policy, and the
// offline cache of the service worker, against the real server.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { clientDir, expectConsoleError, launchBrowser, probe, startServer } from '../harness.js';

const found = await probe();
const reason = found.blocked;

function nonceOf(res) {
  const csp = res.headers.get('content-security-policy') ?? '';
  return /script-src 'self' 'nonce-([A-Za-z0-9+/]{22})'/.exec(csp)?.[1] ?? null;
}

// Records every policy violation the page reports.
const watchPolicy = () => {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
};

describe('host page', { skip: reason ?? false }, () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    await server?.cleanup();
  });

  test('every client path gets the page with that request nonce on its script', async () => {
    const a = await fetch(server.url + '/desk');
    const b = await fetch(server.url + '/lab/42');
    const na = nonceOf(a);
    const nb = nonceOf(b);
    assert.ok(na && nb, 'the policy carries a nonce');
    assert.notEqual(na, nb);
    for (const [res, nonce] of [
      [a, na],
      [b, nb]
    ]) {
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('cache-control'), 'no-cache');
      const html = await res.text();
      assert.ok(html.includes(`<script nonce="${nonce}">`), 'the boot script carries the nonce');
      assert.ok(!html.includes('<script>'), 'no script without the nonce');
      assert.match(html, /<link rel="manifest" href="\/manifest\.webmanifest"/);
    }
  });

  test('the client boots under the policy and registers its worker', async () => {
    const browser = await launchBrowser();
    try {
      const page = browser.pages()[0] ?? (await browser.newPage());
      await page.addInitScript(watchPolicy);
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));

      await page.goto(server.url + '/lab/42');
      // A fresh clinic lands on set-up (or on sign-in while the server has
      // no set-up route): either way the client ran.
      await page.getByRole('heading', { name: /Set up Corvantile|Clinic/ }).first().waitFor({ timeout: 15000 });
      assert.match(new URL(page.url()).pathname, /^\/(setup|signin)$/);

      const registration = await page.evaluate(async () => {
        const reg = await navigator.serviceWorker.ready;
        return reg.active?.scriptURL ?? '';
      });
      assert.equal(registration, server.url + '/service-worker.js');
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      assert.deepEqual(errors, []);
    } finally {
      await browser.close();
    }
  });
});

describe('offline cache', { skip: reason ?? false }, () => {
  test('with the server gone the client still opens from the cache', async () => {
    const server = await startServer();
    const browser = await launchBrowser();
    try {
      const page = browser.pages()[0] ?? (await browser.newPage());
      await page.goto(server.url + '/');
      await page.evaluate(async () => {
        await navigator.serviceWorker.ready;
        while (!navigator.serviceWorker.controller) await new Promise((r) => setTimeout(r, 50));
      });
      const version = (await (await fetch(server.url + '/_app/version.json')).json()).version;
      // Visited while the worker controls the page, so "/" is cached.
      await page.goto(server.url + '/');
      await page.goto(server.url + '/_app/version.json');
      const keys = await page.evaluate(() => caches.keys());
      assert.deepEqual(keys, [`corvantile-${version}`]);

      // The test takes the server away: the client's reads fail to connect.
      expectConsoleError(page, /net::ERR_CONNECTION_REFUSED|WebSocket connection to .* failed/);
      await server.stop();

      // Never visited: the worker answers with the cached "/" and the client
      // routes itself; its API calls get no answer, which it says, rather
      // than look signed out.
      const res = await page.goto(server.url + '/tax');
      assert.equal(res.status(), 200);
      const unreachable = page.getByRole('alert').getByText('Cannot reach the reception computer. Check the clinic Wi-Fi.');
      await unreachable.waitFor({ timeout: 15000 });
      assert.equal(await page.getByRole('button', { name: 'Sign in' }).count(), 0);
      assert.equal(new URL(page.url()).pathname, '/tax');

      const cachedVersion = await page.evaluate(async () => (await fetch('/_app/version.json')).json());
      assert.equal(cachedVersion.version, version);

      // API calls are never answered from the cache.
      const api = await page.evaluate(async () => {
        try {
          await fetch('/api/health');
          return 'answered';
        } catch {
          return 'failed';
        }
      });
      assert.equal(api, 'failed');

      // The same server back: the page finds it by itself and carries on
      // (to set-up, as this clinic was never set up).
      const again = await startServer({}, 90000, { port: server.port, dataDir: server.dataDir });
      try {
        await page.waitForURL((u) => u.pathname === '/setup', { timeout: 20000 });
        await unreachable.waitFor({ state: 'detached' });
      } finally {
        await again.stop();
      }
    } finally {
      await browser.close();
      await server.cleanup();
    }
  });
});

describe('installable app', { skip: reason ?? found.app ?? false }, () => {
  test('the manifest and icons carry the clinic name and colour', async () => {
    const server = await startServer();
    const browser = await launchBrowser();
    try {
      const m = await (await fetch(server.url + '/manifest.webmanifest')).json();
      assert.equal(m.start_url, '/');
      assert.equal(m.display, 'standalone');
      assert.equal(m.theme_color, '#0d7a72');
      assert.deepEqual(
        m.icons.map((i) => i.src),
        ['/icon-192.png', '/icon-512.png', '/icon-512.png?maskable=1']
      );

      const page = browser.pages()[0] ?? (await browser.newPage());
      await page.goto(server.url + '/');
      await page.getByRole('heading').first().waitFor();
      // The page's manifest link and the icons it names load in the browser.
      const sizes = await page.evaluate(async () => {
        const href = document.querySelector('link[rel=manifest]').href;
        const manifest = await (await fetch(href)).json();
        const out = [];
        for (const icon of manifest.icons) {
          const bitmap = await createImageBitmap(await (await fetch(icon.src)).blob());
          out.push(`${bitmap.width}x${bitmap.height}`);
        }
        return out;
      });
      assert.deepEqual(sizes, ['192x192', '512x512', '512x512']);
    } finally {
      await browser.close();
      await server.cleanup();
    }
  });
});

describe('new build notice', { skip: reason ?? (clientDir() ? false : 'the built client folder is not beside the binary') }, () => {
  test('a new build on the server asks the open page to reload', async () => {
    // Served from a folder (CORVANTILE_WEB_DIR), so a new build can be put in
    // place while the page is open.
    const web = mkdtempSync(join(tmpdir(), 'corv-webdir-'));
    cpSync(clientDir(), web, { recursive: true });
    const server = await startServer({ CORVANTILE_WEB_DIR: web });
    const browser = await launchBrowser();
    try {
      const page = browser.pages()[0] ?? (await browser.newPage());
      await page.clock.install();
      await page.goto(server.url + '/');
      await page.getByRole('heading').first().waitFor();
      const toast = page.getByText('Corvantile has been updated');

      // The same version, then no version file at all: no notice, and the
      // checks go on.
      await page.clock.runFor(61000);
      unlinkSync(join(web, '_app', 'version.json'));
      await page.clock.runFor(61000);
      await page.waitForTimeout(500);
      assert.equal(await toast.count(), 0);

      writeFileSync(join(web, '_app', 'version.json'), JSON.stringify({ version: '1' }));
      await page.clock.runFor(61000);
      await toast.waitFor({ timeout: 10000 });
      assert.equal(await page.getByRole('button', { name: 'Reload' }).count(), 1);
    } finally {
      await browser.close();
      await server.cleanup();
      rmSync(web, { recursive: true, force: true });
    }
  });
});
