// Builds a fixture page (a folder under tests/browser, by default "fixture") with Vite into a
// temporary folder; `chunkFileNames` names the split chunks (a test can then hold one back).

import { svelte } from '@sveltejs/vite-plugin-svelte';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { defaultServerUrl } from '../../build_settings.js';

const here = path.dirname(fileURLToPath(import.meta.url));

export async function buildFixture(folder = 'fixture', options: { chunkFileNames?: string } = {}): Promise<string> {
  const outDir = mkdtempSync(path.join(tmpdir(), 'quorvel-fixture-'));
  await build({
    configFile: false,
    root: path.join(here, folder),
    logLevel: 'warn',
    plugins: [svelte()],
    resolve: { alias: { $lib: path.resolve(here, '../../src/lib') } },
    define: { __QUORVEL_DEFAULT_SERVER_URL__: JSON.stringify(defaultServerUrl) },
    build: {
      outDir,
      emptyOutDir: true,
      rollupOptions: options.chunkFileNames ? { output: { chunkFileNames: options.chunkFileNames } } : undefined,
    },
  });
  return outDir;
}
