// The consultation's modules import one way: each layer only from the layers below it, shared state
// and the recorder at the bottom, the controller on top. Nothing of the consultation reaches into the
// page helpers or the routes, and no module of the web library takes part in an import circle.

import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const here = dirname(fileURLToPath(import.meta.url));
const lib = resolve(here, '..');

/** Lowest first. A module may import only from a layer below its own. */
const layers: string[][] = [
  ['emitter', 'record'],
  ['recorder', 'wake_lock', 'live_lines', 'reachability', 'auto_end', 'charts'],
  ['browser_recorder', 'desktop_recorder', 'uploads', 'corrections'],
  ['finishing'],
  ['past_records'],
  ['watchers'],
  ['restore'],
  ['controller'],
];

const SOURCE = /\.(ts|svelte)$/;
const TEST = /\.test\.ts$/;

function sources(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return sources(path);
    return SOURCE.test(entry.name) && !TEST.test(entry.name) ? [path] : [];
  });
}

/** The files of the web library that a source imports, by absolute path; packages are left out. */
export function importsOf(file: string, text: string): string[] {
  const found: string[] = [];
  const pattern = /(?:import|export)\s[^'"]*?from\s*['"]([^'"]+)['"]|import\(\s*['"]([^'"]+)['"]\s*\)/g;
  for (const match of text.matchAll(pattern)) {
    const spec = match[1] ?? match[2];
    let target: string | null = null;
    if (spec.startsWith('$lib/')) target = join(lib, spec.slice('$lib/'.length));
    else if (spec.startsWith('.')) target = resolve(dirname(file), spec);
    if (target === null) continue;
    found.push(SOURCE.test(target) ? target : `${target}.ts`);
  }
  return found;
}

/** The first import circle of the graph, as the files along it, or null. */
export function findCircle(graph: Map<string, string[]>): string[] | null {
  const state = new Map<string, 'open' | 'done'>();
  const path: string[] = [];
  const visit = (node: string): string[] | null => {
    if (state.get(node) === 'done') return null;
    if (state.get(node) === 'open') return [...path.slice(path.indexOf(node)), node];
    state.set(node, 'open');
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      const circle = visit(next);
      if (circle) return circle;
    }
    path.pop();
    state.set(node, 'done');
    return null;
  };
  for (const node of graph.keys()) {
    const circle = visit(node);
    if (circle) return circle;
  }
  return null;
}

const name = (file: string) => relative(lib, file).replace(/\.ts$/, '');

function libraryGraph(): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const file of sources(lib)) graph.set(file, importsOf(file, readFileSync(file, 'utf8')));
  return graph;
}

describe('the consultation layers', () => {
  const graph = libraryGraph();
  const rank = new Map(layers.flatMap((layer, at) => layer.map((module) => [join(here, `${module}.ts`), at])));

  it('place every module of the folder', () => {
    const unplaced = [...graph.keys()].filter((file) => dirname(file) === here && !rank.has(file));
    expect(unplaced.map(name)).toEqual([]);
  });

  it('import only downwards within the folder', () => {
    const upward: string[] = [];
    for (const [file, targets] of graph) {
      const own = rank.get(file);
      if (own === undefined) continue;
      for (const target of targets) {
        const theirs = rank.get(target);
        if (theirs !== undefined && theirs >= own) upward.push(`${name(file)} -> ${name(target)}`);
      }
    }
    expect(upward).toEqual([]);
  });

  it('never import the page helpers or the routes', () => {
    const outward: string[] = [];
    for (const [file, targets] of graph) {
      if (!rank.has(file)) continue;
      for (const target of targets) {
        if (!target.startsWith(lib) || relative(lib, target).startsWith('pages')) {
          outward.push(`${name(file)} -> ${relative(lib, target)}`);
        }
      }
    }
    expect(outward).toEqual([]);
  });

  it('name only files that exist', () => {
    const missing = [...graph].flatMap(([file, targets]) =>
      targets.filter((target) => !existsSync(target)).map((target) => `${name(file)} -> ${relative(lib, target)}`),
    );
    expect(missing).toEqual([]);
  });

  it('leave the web library without an import circle', () => {
    expect(findCircle(graph)?.map(name) ?? null).toBeNull();
  });
});

describe('the import check itself', () => {
  it('reads static, re-exported, type-only and dynamic imports, and skips packages', () => {
    const file = join(here, 'x.ts');
    const text = [
      "import { get } from 'svelte/store';",
      "import type { A } from './record';",
      "export { b } from '../toast';",
      "const gl = await import('$lib/water_gl');",
      "import Card from '$lib/components/Card.svelte';",
    ].join('\n');
    expect(importsOf(file, text).map((target) => relative(lib, target))).toEqual([
      'consultation/record.ts',
      'toast.ts',
      'water_gl.ts',
      'components/Card.svelte',
    ]);
  });

  it.each([
    ['a circle of three', [['a', ['b']], ['b', ['c']], ['c', ['a']]], ['a', 'b', 'c', 'a']],
    ['a module importing itself', [['a', ['a']]], ['a', 'a']],
    ['a diamond', [['a', ['b', 'c']], ['b', ['d']], ['c', ['d']], ['d', []]], null],
  ] as const)('finds %s', (_, edges, circle) => {
    const graph = new Map(edges.map(([from, to]) => [from, [...to]] as [string, string[]]));
    expect(findCircle(graph)).toEqual(circle);
  });
});
