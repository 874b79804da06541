// Query strings, for API calls and for links.

/**
 * path with the query of params, encoded by URLSearchParams in the order
 * given. A value that is undefined or null is left out; any other is written
 * as text ('' gives "name="). A blank is written %20, as encodeURIComponent
 * writes it; the server reads "+" the same way.
 */
export function withQuery(path, params) {
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries(params)) {
    if (value !== undefined && value !== null) query.append(name, String(value));
  }
  // URLSearchParams writes a "+" of the value as %2B, so each "+" left is a blank.
  const text = query.toString().replaceAll('+', '%20');
  return text ? `${path}?${text}` : path;
}
