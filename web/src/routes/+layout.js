// Rendered in the browser only: the server hands out one host page for every
// client path and the client's router takes over.
export const ssr = false;
export const prerender = false;
export const trailingSlash = 'never';
