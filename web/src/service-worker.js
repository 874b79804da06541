/// <reference types="@sveltejs/kit" />
// Keeps this build's code, style sheet, favicon and fonts in the browser's
// cache, caches pages and other files as they are fetched, and answers from
// the cache when the server cannot be reached. API calls are never touched.
import { base, build, files, version } from '$service-worker';

const CACHE = `corvantile-${version}`;
const PRECACHE = [...build, ...files].map((f) => (f.startsWith(base) ? f : base + f));
const precached = new Set(PRECACHE);

self.addEventListener('install', (event) => {
  event.waitUntil(
    (async () => {
      const cache = await caches.open(CACHE);
      await cache.addAll(PRECACHE);
      await self.skipWaiting();
    })()
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    (async () => {
      for (const key of await caches.keys()) {
        if (key !== CACHE) await caches.delete(key);
      }
      await self.clients.claim();
    })()
  );
});

async function respond(event) {
  const request = event.request;
  const url = new URL(request.url);
  const cache = await caches.open(CACHE);

  if (precached.has(url.pathname)) {
    const hit = await cache.match(url.pathname);
    if (hit) return hit;
    return fetch(request);
  }

  try {
    const response = await fetch(request);
    if (response.status >= 200 && response.status < 300 && response.type === 'basic') {
      const copy = response.clone();
      event.waitUntil(cache.put(request, copy));
    }
    return response;
  } catch {
    const cached = await cache.match(request);
    if (cached) return cached;
    if (request.mode === 'navigate') {
      const root = await cache.match(base + '/');
      if (root) return root;
    }
    return new Response('The reception computer cannot be reached.', {
      status: 503,
      headers: { 'Content-Type': 'text/plain' }
    });
  }
}

self.addEventListener('fetch', (event) => {
  if (event.request.method !== 'GET') return;
  const url = new URL(event.request.url);
  if (url.origin !== self.location.origin || url.pathname.startsWith('/api/')) return;
  event.respondWith(respond(event));
});
