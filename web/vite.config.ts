import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';
import { defaultServerUrl } from './build_settings.js';

export default defineConfig({
  plugins: [sveltekit()],
  // three.js's renderer is one chunk of about 530 kB, loaded only when the water wave first mounts.
  build: { chunkSizeWarningLimit: 600 },
  define: {
    __QUORVEL_DEFAULT_SERVER_URL__: JSON.stringify(defaultServerUrl),
  },
});
