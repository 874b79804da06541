/** @type {import('@sveltejs/kit').HandleClientError} */
export function handleError({ error, status, message }) {
  if (status !== 404) console.error(error);
  return { message };
}
