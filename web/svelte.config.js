import adapter from '@sveltejs/adapter-static';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  kit: {
    // A single-page client: every path without a file gets index.html from
    // the server, and the client's router takes over.
    adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html', strict: false }),
    version: {
      // The build's time stamp in milliseconds, written to _app/version.json
      // and compared by the running page once a minute.
      name: String(Date.now()),
      pollInterval: 60000
    },
    serviceWorker: { register: true }
  }
};

export default config;
