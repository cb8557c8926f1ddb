import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';
import { defaultServerUrl } from './build_settings.js';

export default defineConfig({
  plugins: [sveltekit()],
  build: {
    // Which plugin took how long says nothing about these pages; on a loaded machine the warning
    // would come with every build.
    rolldownOptions: { checks: { bundlerTimings: false } },
  },
  define: {
    __QUORVEL_DEFAULT_SERVER_URL__: JSON.stringify(defaultServerUrl),
  },
});
