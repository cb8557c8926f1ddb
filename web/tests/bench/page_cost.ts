// Benchmark of the CPU the page costs while it is shown, the program's processes summed (UI, web
// and network process), beside the smallest WebKitGTK 4.1 window (bench/ui/minimal_webview) running
// in the same run on the same private X server and software renderer: over QUORVEL_BENCH_CPU_SEC
// (default 60) s each, idle on the login page, idle on the working screen signed in to the
// mock clinic server, and recording with the live view (speech into the virtual microphone, live
// lines arriving). The session that drives the window is idle while each figure is taken.
// Ends with one line per figure, "<figure>: <value> (target <op> <target>) ok|missed", and fails
// when one is missed. Run by ctest (label bench) under a private X server, D-Bus session and sound
// server (tests/env/with-*.sh).

import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, expect, it } from 'vitest';
import { startMock, type MockServer } from '../mock';
import { startWindow, type WindowApp } from '../window/harness';
import { startRecordingHere } from '../window/screen_helpers';
import { cpuBetween, describeCpu, describeTree, readTree, startMinimalWindow } from './processes';
import { playSpeech } from '../window/speech';

const repoDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const minimalProgram = process.env.QUORVEL_MINIMAL_WEBVIEW || path.join(repoDir, 'build/bench/minimal_webview');
const CPU_SEC = Number(process.env.QUORVEL_BENCH_CPU_SEC || 60);

const LOGIN_CPU_LIMIT = 10;
const SCREEN_CPU_LIMIT = 10;
const RECORDING_CPU_LIMIT = 25;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Share of one core (%) that each tree used over the next `seconds`, and the first tree's by process. */
async function cpuShares(pids: number[], seconds: number): Promise<[number[], string]> {
  const before = pids.map(readTree);
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const after = pids.map(readTree);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  return [pids.map((_, i) => (cpuBetween(before[i], after[i]) / wall) * 100), describeCpu(before[0], after[0], wall)];
}

let mock: MockServer | null = null;
let app: WindowApp | null = null;
let minimal: { pid: number; stop(): Promise<void> } | null = null;
let speech: { stop(): Promise<void> } | null = null;
let scratch = '';
afterAll(async () => {
  await speech?.stop();
  await app?.stop();
  await minimal?.stop();
  await mock?.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

it('measures CPU on the login page, on the working screen and while recording', async () => {
  if (!process.env.PULSE_SERVER) throw new Error('run under tests/env/with-pulse.sh');
  scratch = mkdtempSync(path.join(tmpdir(), 'quorvel-page-cost-'));
  const speechFile = path.join(scratch, 'speech.wav');
  execFileSync('espeak-ng', [
    '-v', 'ko', '-s', '150', '-w', speechFile,
    '어디가 불편해서 오셨어요? 사흘 전부터 머리가 아프고 기침이 나요. 열은 없고 밤에 기침이 더 심해요.',
  ]);
  mock = await startMock();
  minimal = startMinimalWindow(minimalProgram);
  app = await startWindow({ storage: { 'qv.server_url': mock.url } });
  const a = app;
  const pids = [a.pid, minimal.pid];

  const say = (line: string) => {

    console.log(line);
  };

  await a.open('/login');
  await a.waitFor(() => document.getElementById('login-id'));
  await sleep(5_000);
  const [[loginCpu, minimalLoginCpu], loginByProcess] = await cpuShares(pids, CPU_SEC);
  say(`login page idle: quorvel ${loginCpu.toFixed(1)} % (${loginByProcess}), minimal window ${minimalLoginCpu.toFixed(1)} % of a core; ${describeTree(readTree(a.pid))}`);

  // Signed in as the login page leaves it: the token stored, the working screen shown.
  const token = await mock.login();
  await a.run((t: string) => localStorage.setItem('qv.token', t), token);
  await a.open('/');
  await a.waitFor(() => document.querySelector('[data-testid=working-screen]'), 20_000);
  await sleep(5_000);
  const [[screenCpu, minimalScreenCpu], screenByProcess] = await cpuShares(pids, CPU_SEC);
  say(`working screen idle: quorvel ${screenCpu.toFixed(1)} % (${screenByProcess}), minimal window ${minimalScreenCpu.toFixed(1)} % of a core`);

  speech = playSpeech(speechFile);
  await startRecordingHere(a);
  await a.waitFor(() => document.querySelectorAll('[data-testid=live-list] p:not(.placeholder)').length > 0, 30_000);
  const [[recordingCpu, minimalRecordingCpu], recordingByProcess] = await cpuShares(pids, CPU_SEC);
  const shown = await a.run(() => document.querySelectorAll('[data-testid=live-list] p:not(.placeholder)').length);
  say(`recording with live view: quorvel ${recordingCpu.toFixed(1)} % (${recordingByProcess}), minimal window ${minimalRecordingCpu.toFixed(1)} % of a core; ${shown} live lines; ${describeTree(readTree(a.pid))}`);
  await a.clickButton('녹음 끝');

  const rows: Array<[string, number, number]> = [
    ['login page idle cpu', loginCpu, LOGIN_CPU_LIMIT],
    ['working screen idle cpu', screenCpu, SCREEN_CPU_LIMIT],
    ['recording with live view cpu', recordingCpu, RECORDING_CPU_LIMIT],
  ];
  for (const [name, value, limit] of rows) {
    say(`${name}: ${value.toFixed(1)} % (target <= ${limit} %) ${value <= limit ? 'ok' : 'missed'}`);
  }
  expect(rows.filter(([, value, limit]) => value > limit).map(([name]) => name)).toEqual([]);
}, (3 * CPU_SEC + 300) * 1000);
