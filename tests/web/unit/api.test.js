// apiFetch against a small HTTP server on 127.0.0.1 that records what it
// was sent and answers what each test asks for.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import http from 'node:http';
import { api, apiFetch, ApiError, postForm, postJSON } from '../../../web/src/lib/api.js';
import { staffOfRole } from '../../../web/src/lib/staffChoices.js';

let server;
let base;
let seen = [];
let answers = {};

before(async () => {
  server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      const a = answers[req.url.split('?')[0]] ?? { status: 200, body: '{"ok":true}' };
      res.writeHead(a.status, { 'Content-Type': a.type ?? 'application/json' });
      res.end(a.body ?? '');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
  const realFetch = globalThis.fetch;
  globalThis.fetch = (url, init) => realFetch(url.startsWith('/') ? base + url : url, init);
});

after(() => server.close());

function fresh(map = {}) {
  seen = [];
  answers = map;
}

test('headers: JSON type only with a JSON body', async () => {
  fresh();
  await postJSON('/auth/signout');
  await api.closeVisit(7);
  await api.signIn(3, '1234');
  const form = new FormData();
  form.set('file', new Blob(['x']), 'a.txt');
  await postForm('/lab/analysers/2/import', form);
  await apiFetch('/branding', { headers: { Accept: 'text/css' } });

  const [signout, close, signin, upload, custom] = seen;
  assert.equal(signout.method, 'POST');
  assert.equal(signout.headers['content-type'], undefined);
  assert.equal(signout.body, '');
  assert.equal(signout.headers.accept, 'application/json');

  assert.equal(close.url, '/api/visits/7/close');
  assert.equal(close.headers['content-type'], 'application/json');
  assert.equal(close.body, '{}');

  assert.deepEqual(JSON.parse(signin.body), { staffId: 3, pin: '1234' });

  assert.match(upload.headers['content-type'], /^multipart\/form-data; boundary=/);
  assert.equal(custom.headers.accept, 'text/css');
});

test('refusals become ApiError with the server sentence or a fallback', async () => {
  fresh({
    '/api/a': { status: 401, body: '{"error":"That PIN is not correct."}' },
    '/api/b': { status: 409, body: '{"error":""}' },
    '/api/c': { status: 502, type: 'text/html', body: '<html>Bad gateway</html>' },
    '/api/d': { status: 204 },
    '/api/e': { status: 200, type: 'text/html', body: '<!doctype html>' }
  });
  const cases = [
    ['/a', 'That PIN is not correct.', 401],
    ['/b', 'Something went wrong (409).', 409],
    ['/c', 'Something went wrong (502).', 502]
  ];
  for (const [path, message, status] of cases) {
    await assert.rejects(apiFetch(path), (err) => {
      assert.ok(err instanceof ApiError);
      assert.equal(err.name, 'ApiError');
      assert.equal(err.message, message);
      assert.equal(err.status, status);
      return true;
    });
  }
  assert.equal(await apiFetch('/d'), undefined);
  await assert.rejects(apiFetch('/e'), (err) => !(err instanceof ApiError));
});

test('an unreachable server is status 0 with the Wi-Fi sentence', async () => {
  const closed = http.createServer();
  await new Promise((r) => closed.listen(0, '127.0.0.1', r));
  const port = closed.address().port;
  await new Promise((r) => closed.close(r));
  const saved = globalThis.fetch;
  globalThis.fetch = (url, init) => saved(`http://127.0.0.1:${port}${url}`, init);
  try {
    await assert.rejects(api.health(), {
      name: 'ApiError',
      status: 0,
      message: 'Cannot reach the reception computer. Check the clinic Wi-Fi.'
    });
  } finally {
    globalThis.fetch = saved;
  }
});

test('registerClinic sends a multipart form and names its own fallback', async () => {
  fresh({ '/api/register': { status: 400, body: '{}' } });
  await assert.rejects(
    api.registerClinic({ clinicName: 'Lakeview', ownerName: 'Asha', email: 'a@b.in', password: 'long enough pw' }),
    { name: 'ApiError', status: 400, message: 'The clinic could not be created.' }
  );
  const [req] = seen;
  assert.notEqual(req.headers.accept, 'application/json');
  assert.match(req.headers['content-type'], /^multipart\/form-data/);
  assert.match(req.body, /name="clinicName"\r\n\r\nLakeview/);
  assert.doesNotMatch(req.body, /name="logo"/);
});

test('query building', async () => {
  fresh();
  await api.directory('Ravi & Sons');
  await api.packages(true);
  await api.recordAccess();
  await api.prescriptionDoc(9, 2);
  await api.charges({ doctorId: 4, specialist: true });
  await api.starRxTemplate(5, false);
  assert.deepEqual(
    seen.map((r) => r.url),
    [
      '/api/patients?q=Ravi%20%26%20Sons&filter=all',
      '/api/packages?retired=1',
      '/api/system/record-access',
      '/api/visits/9/prescription?letterhead=2',
      '/api/patients/charges?patientId=0&doctorId=4&specialist=true&newConsultation=false',
      '/api/rx-templates/5/unstar'
    ]
  );
});

test('each call belongs to one area file, and api holds every area', async () => {
  const dir = new URL('../../../web/src/lib/api/', import.meta.url);
  const owner = {};
  for (const file of readdirSync(dir).filter((f) => f !== 'core.js')) {
    const calls = (await import(new URL(file, dir))).default;
    assert.ok(calls, `${file} has no default export of its calls`);
    for (const name of Object.keys(calls)) {
      assert.equal(owner[name], undefined, `${name} is in both ${owner[name]} and ${file}`);
      owner[name] = file;
      assert.equal(api[name], calls[name], `api.${name} is not the one from ${file}`);
    }
  }
  assert.deepEqual(Object.keys(api).sort(), Object.keys(owner).sort());
});

test('file uploads send their fields and the file, leaving out a missing one', async () => {
  fresh({ '/api/setup/logo': { status: 413, body: '' } });
  const file = new Blob(['png']);
  await api.uploadAsset('logo', file);
  await api.uploadAsset('signature', file, 0);
  await assert.rejects(api.setupLogo(file), { name: 'ApiError', status: 413, message: 'That logo could not be saved.' });
  const [logo, signature, setup] = seen;
  assert.equal(logo.url, '/api/branding/assets');
  assert.match(logo.body, /name="kind"\r\n\r\nlogo\r\n/);
  assert.match(logo.body, /name="file"; filename="blob"/);
  assert.doesNotMatch(logo.body, /name="staffId"/);
  assert.match(signature.body, /name="staffId"\r\n\r\n0\r\n/);
  assert.equal(setup.url, '/api/setup/logo');
  assert.match(setup.body, /name="kind"\r\n\r\nlogo\r\n/);
});

test('colleagues of a role: the owner reads the staff list, anyone else the sign-in list; a refusal gives nobody', async () => {
  const list = [
    { id: 1, name: 'Suresh Kumar', role: 'lab', active: true },
    { id: 2, name: 'Old hand', role: 'lab', active: false },
    { id: 3, name: 'Dr Kiran Shah', role: 'doctor', active: true }
  ];
  fresh({ '/api/staff': { status: 200, body: JSON.stringify({ staff: list }) } });
  assert.deepEqual((await staffOfRole('lab', true)).map((s) => s.id), [1]);
  assert.deepEqual(seen.map((r) => r.url), ['/api/staff']);

  fresh({ '/api/auth/staff': { status: 200, body: JSON.stringify({ staff: [{ id: 4, name: 'Lal Babu', role: 'lab' }] }) } });
  assert.deepEqual((await staffOfRole('lab', false)).map((s) => s.id), [4]);
  assert.deepEqual(seen.map((r) => r.url), ['/api/auth/staff']);

  fresh({ '/api/staff': { status: 403, body: '{"error":"Your role does not have access to this."}' } });
  assert.deepEqual(await staffOfRole('lab', true), []);
});
