import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';
import { defaultServerUrl } from './build_settings.js';

export default defineConfig({
  plugins: [sveltekit()],
  define: {
    __QUORVEL_DEFAULT_SERVER_URL__: JSON.stringify(defaultServerUrl),
  },
});
