import adapter from '@sveltejs/adapter-static';

// The CMake build points the output and SvelteKit's work folder into its own
// build folder; a plain `npm run build` writes build/ and .svelte-kit/ here.
const out = process.env.CORV_WEB_OUT || 'build';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  kit: {
    outDir: process.env.CORV_WEB_KIT_DIR || '.svelte-kit',
    // A single-page client: every path without a file gets index.html from
    // the server, and the client's router takes over.
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: false }),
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
