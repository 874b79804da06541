// The shared core of the API client: one request to /api and its answer.
// Every failure becomes an ApiError whose message is shown to the user as it
// is.

export const UNREACHABLE = 'Cannot reach the reception computer. Check the clinic Wi-Fi.';

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

/** Whether a failed call got no answer at all (server down, network gone). */
export function isUnreachable(err) {
  return err instanceof ApiError && err.status === 0;
}

// The "error" sentence of a refused answer, or fallback.
async function errorText(res, fallback) {
  try {
    const body = await res.json();
    if (body && typeof body.error === 'string' && body.error !== '') return body.error;
  } catch {
    // not JSON: keep the fallback
  }
  return fallback;
}

/** Calls /api{path}; gives the parsed JSON body, or undefined for 204. */
export async function apiFetch(path, options = {}) {
  const headers = { Accept: 'application/json' };
  if (options.body != null && !(options.body instanceof FormData)) {
    headers['Content-Type'] = 'application/json';
  }
  const init = {
    credentials: 'same-origin',
    ...options,
    headers: { ...headers, ...(options.headers ?? {}) }
  };
  let res;
  try {
    res = await fetch('/api' + path, init);
  } catch {
    throw new ApiError(UNREACHABLE, 0);
  }
  if (!res.ok) {
    throw new ApiError(await errorText(res, `Something went wrong (${res.status}).`), res.status);
  }
  if (res.status === 204) return undefined;
  return res.json();
}

/** GET /api{path}. */
export const get = (path) => apiFetch(path);

/** POST with a JSON body (none when body is undefined). */
export function postJSON(path, body) {
  const options = { method: 'POST' };
  if (body !== undefined) options.body = JSON.stringify(body);
  return apiFetch(path, options);
}

/** POST with multipart form data; the browser sets the boundary. */
export function postForm(path, form) {
  return apiFetch(path, { method: 'POST', body: form });
}

/**
 * A multipart POST by a request of its own (no Accept or Content-Type),
 * refusals turned into ApiError with fallback when the answer names none.
 * A request that gets no answer throws the browser's own error.
 */
export async function uploadForm(url, form, fallback) {
  const res = await fetch(url, { method: 'POST', body: form, credentials: 'same-origin' });
  if (!res.ok) throw new ApiError(await errorText(res, fallback), res.status);
  return res.json();
}

/**
 * uploadForm for an upload whose answer can take minutes: onSent(fraction)
 * is called as the body goes out (1 once all of it has, when the server
 * starts on it). No answer at all throws an ApiError of status 0; aborting
 * signal drops the request (the server then sees its client gone) and
 * throws an ApiError of status 0 with stopped as its message.
 */
export function uploadFormWatched(url, form, fallback, onSent, signal, stopped) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    signal?.addEventListener('abort', () => xhr.abort());
    xhr.onabort = () => reject(new ApiError(stopped, 0));
    xhr.open('POST', url);
    xhr.withCredentials = true;
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onSent(Math.min(e.loaded / e.total, 1));
    };
    xhr.upload.onload = () => onSent(1);
    xhr.onerror = () => reject(new ApiError(UNREACHABLE, 0));
    xhr.onload = () => {
      let body = null;
      try {
        body = JSON.parse(xhr.responseText);
      } catch {
        // not JSON: the fallback below
      }
      if (xhr.status >= 200 && xhr.status < 300 && body !== null) return resolve(body);
      const text = body && typeof body.error === 'string' && body.error !== '' ? body.error : fallback;
      reject(new ApiError(text, xhr.status));
    };
    xhr.send(form);
  });
}

/**
 * A multipart form of the fields given, then the file under "file". A field
 * that is undefined or null is left out; any other is sent as text.
 */
export function fileForm(file, fields = {}) {
  const form = new FormData();
  for (const [name, value] of Object.entries(fields)) {
    if (value !== undefined && value !== null) form.set(name, String(value));
  }
  form.set('file', file);
  return form;
}
