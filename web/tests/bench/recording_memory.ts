// Benchmark of the program's memory over a long recording with the working screen's live view,
// every process summed (UI, web and network process), beside the smallest WebKitGTK 4.1 window
// (bench/ui/minimal_webview) in the same run. The recording is the page's own
// (tests/window/recording_run.ts). Anonymous memory of every process is sampled every 10 s for
// QUORVEL_BENCH_RECORDING_SEC (default 600) s; the figure is its growth from the end of the first
// minute to the end. Ends with "<figure>: <value> (target <op> <target>) ok|missed" and fails on
// a miss. Runs under tests/env/with-keyring.sh, with-pulse.sh and with-xvfb.sh.

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, expect, it } from 'vitest';
import { recordWithLiveView } from '../window/recording_run';
import { describeTree, readTree, startMinimalWindow, totalAnonMb } from './processes';

const repoDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const minimalProgram = process.env.QUORVEL_MINIMAL_WEBVIEW || path.join(repoDir, 'build/bench/minimal_webview');
const RECORDING_SEC = Math.max(Number(process.env.QUORVEL_BENCH_RECORDING_SEC || 600), 120);
const GROWTH_LIMIT_MB = 10;
const SAMPLE_SEC = 10;

let minimal: { pid: number; stop(): Promise<void> } | null = null;
afterAll(async () => {
  await minimal?.stop();
});

it('measures the growth of memory over a long recording with the live view', async () => {
  minimal = startMinimalWindow(minimalProgram);
  const beside: Array<{ at: number; mb: number }> = [];
  const run = await recordWithLiveView(RECORDING_SEC, SAMPLE_SEC, (sample) => {
    beside.push({ at: sample.at, mb: totalAnonMb(readTree(minimal!.pid)) });
    if (sample.at % 60 === 0) {
      console.log(`recording ${sample.at} s: anonymous ${totalAnonMb(sample.tree).toFixed(1)} MB (${describeTree(sample.tree)})`);
    }
  });
  const { samples, seen } = run;
  const first = samples.findIndex((s) => s.at === 60);
  const last = samples.length - 1;
  const growth = totalAnonMb(samples[last].tree) - totalAnonMb(samples[first].tree);
  console.log(
    `recording of ${RECORDING_SEC} s with the live view: ${seen.lines} live lines, ${seen.levels} level notifications, water ${seen.renderer}; ` +
      `anonymous memory ${totalAnonMb(samples[first].tree).toFixed(1)} -> ${totalAnonMb(samples[last].tree).toFixed(1)} MB from 60 s; ` +
      `minimal window ${beside[first].mb.toFixed(1)} -> ${beside[last].mb.toFixed(1)} MB`,
  );
  const ok = growth <= GROWTH_LIMIT_MB;
  console.log(`recording memory growth after the first minute: ${growth.toFixed(1)} MB (target <= ${GROWTH_LIMIT_MB} MB) ${ok ? 'ok' : 'missed'}`);
  // What is measured really happened: lines kept arriving and the level kept coming.
  expect(seen.lines).toBeGreaterThan(RECORDING_SEC / 2);
  expect(seen.levels).toBeGreaterThan(10 * RECORDING_SEC);
  expect(ok).toBe(true);
}, (RECORDING_SEC + 300) * 1000);
