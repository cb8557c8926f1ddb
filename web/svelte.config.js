import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// Where the built pages go: CMake names its own build folder's web/build, so that builds of
// different presets never overwrite each other's pages.
const pages = process.env.QUORVEL_WEB_BUILD_DIR || 'build';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // Client-only pages: the program embeds the pages and answers every unknown path with index.html.
    adapter: adapter({ pages, assets: pages, fallback: 'index.html', strict: true }),
  },
};

export default config;
