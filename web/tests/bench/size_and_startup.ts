// Benchmark of the embedded web interface: its Brotli-compressed size as the program embeds it, the
// size of the start-up path (what the window loads to show the working screen; the water renderer is
// never part of it), and the time from the window's first paint to the working screen's first
// paint inside the real program window. Ends with one line per figure:
//   <figure>: <value> (target <op> <target>) ok|missed
// and fails when a figure is missed. Run by ctest (label bench) under a private X server.

import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, expect, it } from 'vitest';
import { startMock, type MockServer } from '../mock';
import { startWindow } from '../window/harness';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const repoDir = path.resolve(webDir, '..');
const tableFile = process.env.QUORVEL_ASSET_TABLE || path.join(repoDir, 'build/src/app/quorvel_web_assets_table.cpp');
// The pages the program embeds: the build folder's own copy (ctest passes it), never web/build.
const pagesDir = process.env.QUORVEL_WEB_BUILD_DIR || path.join(repoDir, 'build/web/build');
// Their chunks, as the same page build left them beside the pages (web/keep_manifest.js).
const manifestFile = process.env.QUORVEL_WEB_MANIFEST || path.join(repoDir, 'build/web/pages_manifest.json');

/** What the original build took, with its whole 3D library. */
const EMBEDDED_LIMIT = 403_777;
const STARTUP_LIMIT = 150_000;
const FIRST_PAINT_LIMIT_MS = 1_000;
const RUNS = 5;

/** Served path → compressed size, read from the program's generated asset table. */
function embeddedSizes(): Map<string, number> {
  const text = readFileSync(tableFile, 'utf8');
  const arrays = new Map<string, number>();
  for (const match of text.matchAll(/const unsigned char (kData\d+)\[\] = \{([^}]*)\}/g)) {
    arrays.set(match[1], match[2].split(',').filter((n) => n.trim() !== '').length);
  }
  const sizes = new Map<string, number>();
  for (const match of text.matchAll(/\{"([^"]+)", (kData\d+), sizeof kData\d+, \d+\}/g)) {
    sizes.set(match[1], arrays.get(match[2]) ?? 0);
  }
  return sizes;
}

interface Chunk {
  file: string;
  imports?: string[];
  css?: string[];
  assets?: string[];
}

/**
 * The chunks of the pages measured. Another build's manifest (another preset's pages have other
 * hashes) would send the start-up path through files these pages do not have: refused, naming the
 * pages it was written for.
 */
function pageChunks(): Record<string, Chunk> {
  const kept = JSON.parse(readFileSync(manifestFile, 'utf8')) as { pages?: string; chunks?: Record<string, Chunk> };
  const chunks = kept.chunks ?? {};
  const absent = Object.values(chunks)
    .flatMap((c) => [c.file, ...(c.css ?? [])])
    .filter((f) => !existsSync(path.join(pagesDir, f)));
  if (!kept.pages || path.resolve(kept.pages) !== path.resolve(pagesDir) || absent.length > 0 || Object.keys(chunks).length === 0) {
    throw new Error(
      `${manifestFile} does not describe the pages in ${pagesDir}: the page build of ` +
        `${kept.pages ?? 'an unknown build folder'} wrote it, and ${absent.length} of the files it names are ` +
        `not among these pages (${absent.slice(0, 3).join(', ')}); build this folder again`,
    );
  }
  return chunks;
}

/** The files the index page and the working screen load before it shows: no dynamic imports. */
function startupPath(sizes: Map<string, number>): { files: Set<string>; rendererFile: string } {
  const manifest = pageChunks();
  const byFile = new Map(Object.values(manifest).map((c) => [c.file, c]));
  const files = new Set<string>(['/index.html']);
  const index = readFileSync(path.join(pagesDir, 'index.html'), 'utf8');
  const visit = (key: string) => {
    const chunk = manifest[key] ?? byFile.get(key);
    if (!chunk || files.has('/' + chunk.file)) return;
    files.add('/' + chunk.file);
    for (const css of chunk.css ?? []) files.add('/' + css);
    for (const next of chunk.imports ?? []) visit(next);
  };
  for (const match of index.matchAll(/(?:href|src)="\/([^"]+)"/g)) {
    files.add('/' + match[1]);
    visit(match[1]);
  }
  for (const match of index.matchAll(/import\("\/([^"]+)"\)/g)) visit(match[1]);
  visit('.svelte-kit/generated/client-optimized/nodes/0.js');
  visit('.svelte-kit/generated/client-optimized/nodes/2.js');
  // The carried fonts: the engine takes the WOFF2 face of each weight in use.
  for (const served of sizes.keys()) if (served.endsWith('.woff2')) files.add(served);
  return { files, rendererFile: '/' + manifest['src/lib/water_gl.ts'].file };
}

let mock: MockServer | null = null;
afterAll(async () => {
  await mock?.close();
});

it('measures the embedded size, the start-up path and the first paint of the working screen', async () => {
  const sizes = embeddedSizes();
  const total = [...sizes.values()].reduce((a, b) => a + b, 0);
  const { files, rendererFile } = startupPath(sizes);
  const startup = [...files].reduce((sum, f) => sum + (sizes.get(f) ?? 0), 0);
  const missing = [...files].filter((f) => !sizes.has(f));
  expect(missing, 'start-up files not in the embedded table').toEqual([]);

  mock = await startMock();
  const token = await mock.login();
  const times: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    const app = await startWindow({ storage: { 'qv.server_url': mock.url, 'qv.token': token } });
    try {
      await app.open('/');
      times.push(
        await app.waitFor(() => {
          const screen = performance.getEntriesByName('quorvel:working-screen')[0];
          const first = performance.getEntriesByType('paint')[0];
          return screen && first ? Math.max(0.001, screen.startTime - first.startTime) : 0;
        }, 20_000),
      );
    } finally {
      await app.stop();
    }
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];

  const rows: Array<[string, number, string, '<=' | '==', number | string, boolean]> = [
    ['embedded web build, Brotli', total, 'bytes', '<=', EMBEDDED_LIMIT, total <= EMBEDDED_LIMIT],
    ['start-up path, Brotli', startup, 'bytes', '<=', STARTUP_LIMIT, startup <= STARTUP_LIMIT],
    ['water renderer in the start-up path', files.has(rendererFile) ? 1 : 0, 'files', '==', 0, !files.has(rendererFile)],
    ['first paint to working screen, median of 5', Math.round(median), 'ms', '<=', FIRST_PAINT_LIMIT_MS, median <= FIRST_PAINT_LIMIT_MS],
  ];
  const lines = [
    `embedded files: ${sizes.size}; start-up path: ${files.size} files; water renderer ${rendererFile} ${sizes.get(rendererFile)} bytes`,
    `first paint to working screen, each run (ms): ${times.map((t) => t.toFixed(0)).join(' ')}`,
    ...rows.map(([name, value, unit, op, target, ok]) => `${name}: ${value} ${unit} (target ${op} ${target}) ${ok ? 'ok' : 'missed'}`),
  ];
  console.log(lines.join('\n'));
  expect(rows.filter((r) => !r[5]).map((r) => r[0])).toEqual([]);
}, 300_000);
