import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vite';

export default defineConfig({
  plugins: [tailwindcss(), sveltekit()],
  server: {
    proxy: {
      '/api': { target: 'http://127.0.0.1:8080', ws: true },
      '/manifest.webmanifest': 'http://127.0.0.1:8080',
      '/icon-192.png': 'http://127.0.0.1:8080',
      '/icon-512.png': 'http://127.0.0.1:8080'
    }
  }
});
