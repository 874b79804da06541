import adapter from '@sveltejs/adapter-static';

// The CMake build points the output and SvelteKit's work folder into its own
// build folder; a plain `npm run build` writes build/ and .svelte-kit/ here.
const out = process.env.CORV_WEB_OUT || 'build';

// The build's version: its time stamp in milliseconds. The configuration is
// read again by the processes the build starts, so the first reading fixes
// it for all of them through the environment they inherit.
process.env.CORV_WEB_VERSION ||= String(Date.now());

/** @type {import('@sveltejs/kit').Config} */
const config = {
  kit: {
    outDir: process.env.CORV_WEB_KIT_DIR || '.svelte-kit',
    // A single-page client: every path without a file gets index.html from
    // the server, and the client's router takes over.
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: false }),
    version: {
      // Written to _app/version.json and compared by the running page once a
      // minute.
      name: process.env.CORV_WEB_VERSION,
      pollInterval: 60000
    },
    serviceWorker: { register: true }
  }
};

export default config;
