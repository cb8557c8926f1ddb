// Benchmark of the program's memory over a long recording with the working screen's live view,
// every process summed (UI, web and network process), beside the smallest WebKitGTK 4.1 window
// (bench/ui/minimal_webview) in the same run. The page logs in to the mock clinic server through
// the login form and starts the recording with the large button (the test build's page script: a
// WebDriver session keeps data of its own for every message the page gets and would be measured
// too); speech plays into the virtual microphone and live lines arrive. Anonymous memory of every
// process is sampled every 10 s for QUORVEL_BENCH_RECORDING_SEC (default 600) s; the figure is its
// growth from the end of the first minute to the end. Ends with
// "<figure>: <value> (target <op> <target>) ok|missed" and fails on a miss. Runs under
// tests/env/with-keyring.sh, with-pulse.sh and with-xvfb.sh.

import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { startMock, type MockServer } from '../mock';
import { programPath } from '../window/harness';
import { describeTree, readTree, startMinimalWindow, totalAnonMb } from './processes';

const repoDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const minimalProgram = process.env.QUORVEL_MINIMAL_WEBVIEW || path.join(repoDir, 'build/bench/minimal_webview');
const RECORDING_SEC = Math.max(Number(process.env.QUORVEL_BENCH_RECORDING_SEC || 600), 120);
const GROWTH_LIMIT_MB = 10;
const SAMPLE_SEC = 10;

let mock: MockServer;
let minimal: { pid: number; stop(): Promise<void> } | null = null;
let scratch = '';
const children: ChildProcess[] = [];
let playing = false;

beforeAll(async () => {
  if (!process.env.PULSE_SERVER) throw new Error('run under tests/env/with-pulse.sh');
  scratch = mkdtempSync(path.join(tmpdir(), 'quorvel-live-memory-'));
  execFileSync('espeak-ng', [
    '-v', 'ko', '-s', '150', '-w', path.join(scratch, 'speech.wav'),
    '어디가 불편해서 오셨어요? 사흘 전부터 머리가 아프고 기침이 나요. 열은 없고 밤에 기침이 더 심해요.',
  ]);
  mock = await startMock();
});
afterAll(async () => {
  playing = false;
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await ended;
    }
  }
  await minimal?.stop();
  await mock?.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

function playSpeechOnRepeat(): void {
  playing = true;
  const next = () => {
    if (!playing) return;
    const player = spawn('paplay', ['-d', 'speaker', path.join(scratch, 'speech.wav')], { stdio: 'ignore' });
    children.push(player);
    player.once('exit', next);
  };
  next();
}

/** The page's part: log in, start, record, and say how many lines and levels it saw. */
function pageScript(serverUrl: string, seconds: number): string {
  return `
const wait = async (f) => { for (let i = 0; i < 600; i++) { const v = f(); if (v) return v; await new Promise((r) => setTimeout(r, 100)); } throw new Error('not reached: ' + f); };
const set = (el, v) => { el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })); };
set(await wait(() => document.getElementById('login-server')), ${JSON.stringify(serverUrl)});
set(document.getElementById('login-id'), 'doctor');
set(document.getElementById('login-pw'), 'password');
document.querySelector('button[type=submit]').click();
const big = await wait(() => document.querySelector('[data-testid=big-button]'));
await wait(() => !big.disabled && big.textContent.trim() === '녹음 시작');
big.click();
await wait(() => big.textContent.trim() === '녹음 끝');
let levels = 0;
await window.__QUORVEL__.listen('audio://level', () => levels++);
await new Promise((r) => setTimeout(r, ${seconds * 1000}));
const lines = document.querySelectorAll('[data-testid=live-list] p:not(.placeholder)').length;
const renderer = document.querySelector('.water')?.getAttribute('data-renderer');
big.click();
return { lines, levels, renderer };`;
}

it('measures the growth of memory over a long recording with the live view', async () => {
  minimal = startMinimalWindow(minimalProgram);
  const home = path.join(scratch, 'home');
  for (const dir of ['data', 'config', 'cache']) mkdirSync(path.join(home, dir), { recursive: true });
  const config = path.join(scratch, 'build.json');
  writeFileSync(config, JSON.stringify({ page_script: pageScript(mock.url, RECORDING_SEC) }));
  const log = path.join(scratch, 'program.log');
  playSpeechOnRepeat();
  const program = spawn(programPath, [], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: `${home}/data`, XDG_CONFIG_HOME: `${home}/config`, XDG_CACHE_HOME: `${home}/cache`, QUORVEL_TEST_BUILD_CONFIG: config },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  children.push(program);
  let output = '';
  program.stderr!.on('data', (chunk) => (output += chunk));
  const until = async (what: () => boolean, ms: number) => {
    const end = Date.now() + ms;
    while (!what()) {
      if (Date.now() > end) throw new Error(`not reached within ${ms} ms; program output:\n${output.slice(-3000)}`);
      if (program.exitCode !== null) throw new Error(`the program ended; output:\n${output.slice(-3000)}`);
      await new Promise((r) => setTimeout(r, 200));
    }
  };
  // The recording streams to the mock once the page has started it.
  for (let tries = 0; (await mock.sockets()).length === 0; tries++) {
    if (tries > 450 || /page script/.test(output)) throw new Error(`no recording started; program output:\n${output.slice(-3000)}`);
    await new Promise((r) => setTimeout(r, 200));
  }
  const started = Date.now();
  const samples: Array<{ at: number; mb: number; minimal: number }> = [];
  for (let at = SAMPLE_SEC; at < RECORDING_SEC - 5; at += SAMPLE_SEC) {
    await new Promise((r) => setTimeout(r, Math.max(0, started + at * 1000 - Date.now())));
    const tree = readTree(program.pid!);
    samples.push({ at, mb: totalAnonMb(tree), minimal: totalAnonMb(readTree(minimal!.pid)) });
    if (at % 60 === 0) console.log(`recording ${at} s: anonymous ${totalAnonMb(tree).toFixed(1)} MB (${describeTree(tree)})`);
  }
  await until(() => /page script( error)?: /.test(output), 60_000 + RECORDING_SEC * 1000);
  const answer = /page script: (\{.*\})/.exec(output);
  expect(answer, output.slice(-3000)).not.toBeNull();
  const seen = JSON.parse(answer![1]) as { lines: number; levels: number; renderer: string };
  const first = samples.find((s) => s.at === 60)!;
  const last = samples[samples.length - 1];
  const growth = last.mb - first.mb;
  console.log(
    `recording of ${RECORDING_SEC} s with the live view: ${seen.lines} live lines, ${seen.levels} level notifications, water ${seen.renderer}; ` +
      `anonymous memory ${first.mb.toFixed(1)} -> ${last.mb.toFixed(1)} MB from 60 s; minimal window ${first.minimal.toFixed(1)} -> ${last.minimal.toFixed(1)} MB`,
  );
  const ok = growth <= GROWTH_LIMIT_MB;
  console.log(`recording memory growth after the first minute: ${growth.toFixed(1)} MB (target <= ${GROWTH_LIMIT_MB} MB) ${ok ? 'ok' : 'missed'}`);
  // What is measured really happened: lines kept arriving and the level kept coming.
  expect(seen.lines).toBeGreaterThan(RECORDING_SEC / 2);
  expect(seen.levels).toBeGreaterThan(10 * RECORDING_SEC);
  expect(ok).toBe(true);
}, (RECORDING_SEC + 300) * 1000);
