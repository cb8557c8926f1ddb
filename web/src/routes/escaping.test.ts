// Server texts reach the page only through Svelte's escaping: no page or component inserts raw HTML.

import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, it } from 'vitest';

const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function svelteFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return svelteFiles(full);
    return entry.name.endsWith('.svelte') ? [full] : [];
  });
}

it('uses no {@html} and no innerHTML anywhere in the pages', () => {
  const offenders = svelteFiles(src).filter((file) => /\{@html|innerHTML/.test(readFileSync(file, 'utf8')));
  expect(offenders).toEqual([]);
});
