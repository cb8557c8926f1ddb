// A recording in the real program with the working screen's live view, driven by the page itself
// (the test build's page script: a WebDriver session keeps data of its own for every message the
// page gets, and would grow the memory being measured): the page logs in to the mock clinic server
// through its form and starts the recording with the large button, speech plays into the virtual
// microphone on repeat, live lines arrive. Every process of the program (UI, web, network) is read
// every `sampleSec` seconds. Needs tests/env/with-keyring.sh, with-pulse.sh and with-xvfb.sh.

import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startMock, type MockServer } from '../mock';
import { readTree, type ProcessReading } from '../bench/processes';
import { programPath } from './harness';
import { playSpeech } from './speech';

export interface RecordingSample {
  /** Seconds since the recording reached the server. */
  at: number;
  tree: ProcessReading[];
}

export interface RecordingRun {
  samples: RecordingSample[];
  /** What the page saw: live lines listed, level notifications, the water's renderer, the probe's answer. */
  seen: { lines: number; levels: number; renderer: string; probe: unknown };
}

/**
 * Page code of a test's own: `setup` (statements) runs once the recording has started, `result`
 * (an expression) when it is about to end; its value comes back as `seen.probe`.
 */
export interface PageProbe {
  setup: string;
  result: string;
}

/** The page's part: log in, start, record, and say how many lines and levels it saw. */
function pageScript(serverUrl: string, seconds: number, probe: PageProbe | null): string {
  return `const wait = async (f) => { for (let i = 0; i < 600; i++) { const v = f(); if (v) return v; await new Promise((r) => setTimeout(r, 100)); } throw new Error('not reached: ' + f); };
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
${probe?.setup ?? ''}
await new Promise((r) => setTimeout(r, ${seconds * 1000}));
const probe = ${probe?.result ?? 'null'};
const lines = document.querySelectorAll('[data-testid=live-list] p:not(.placeholder)').length;
const renderer = document.querySelector('.water')?.getAttribute('data-renderer');
big.click();
return { lines, levels, renderer, probe };`;
}

/**
 * Records for `seconds` and returns the readings; `onSample` sees each one as it is taken, `probe`
 * runs in the page during the recording. The
 * program, the speech and the mock are stopped before it returns or throws.
 */
export async function recordWithLiveView(
  seconds: number,
  sampleSec: number,
  onSample: (sample: RecordingSample) => void = () => {},
  probe: PageProbe | null = null,
): Promise<RecordingRun> {
  if (!process.env.PULSE_SERVER) throw new Error('run under tests/env/with-pulse.sh');
  const scratch = mkdtempSync(path.join(tmpdir(), 'quorvel-live-memory-'));
  let program: ChildProcess | null = null;
  let speech: { stop(): Promise<void> } | null = null;
  let mock: MockServer | null = null;
  try {
    execFileSync('espeak-ng', [
      '-v', 'ko', '-s', '150', '-w', path.join(scratch, 'speech.wav'),
      '어디가 불편해서 오셨어요? 사흘 전부터 머리가 아프고 기침이 나요. 열은 없고 밤에 기침이 더 심해요.',
    ]);
    mock = await startMock();
    speech = playSpeech(path.join(scratch, 'speech.wav'));

    const home = path.join(scratch, 'home');
    for (const dir of ['data', 'config', 'cache']) mkdirSync(path.join(home, dir), { recursive: true });
    const config = path.join(scratch, 'build.json');
    writeFileSync(config, JSON.stringify({ page_script: pageScript(mock.url, seconds, probe) }));
    const running = spawn(programPath, [], {
      env: { ...process.env, HOME: home, XDG_DATA_HOME: `${home}/data`, XDG_CONFIG_HOME: `${home}/config`, XDG_CACHE_HOME: `${home}/cache`, QUORVEL_TEST_BUILD_CONFIG: config },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    program = running;
    let output = '';
    running.stderr!.on('data', (chunk) => (output += chunk));

    // The recording streams to the mock once the page has started it.
    for (let tries = 0; (await mock.sockets()).length === 0; tries++) {
      if (tries > 450 || /page script/.test(output) || running.exitCode !== null) {
        throw new Error(`no recording started; program output:\n${output.slice(-3000)}`);
      }
      await new Promise((r) => setTimeout(r, 200));
    }
    const started = Date.now();
    const samples: RecordingSample[] = [];
    for (let at = sampleSec; at < seconds - 5; at += sampleSec) {
      await new Promise((r) => setTimeout(r, Math.max(0, started + at * 1000 - Date.now())));
      const sample = { at, tree: readTree(running.pid!) };
      samples.push(sample);
      onSample(sample);
    }
    const end = Date.now() + 60_000 + seconds * 1000;
    while (!/page script( error)?: /.test(output)) {
      if (Date.now() > end || running.exitCode !== null) throw new Error(`the recording did not end; program output:\n${output.slice(-3000)}`);
      await new Promise((r) => setTimeout(r, 200));
    }
    const answer = /page script: (\{.*\})/.exec(output);
    if (!answer) throw new Error(`the page script failed:\n${output.slice(-3000)}`);
    return { samples, seen: JSON.parse(answer[1]) };
  } finally {
    await speech?.stop();
    // The engine's processes outlive the UI process for a moment and still write into its home.
    const engine = program?.pid ? readTree(program.pid).slice(1).map((p) => p.pid) : [];
    if (program && program.exitCode === null && program.signalCode === null) {
      const ended = new Promise((r) => program!.once('exit', r));
      program.kill('SIGTERM');
      await ended;
    }
    for (const end = Date.now() + 30_000; engine.some((pid) => existsSync(`/proc/${pid}`)) && Date.now() < end; ) {
      await new Promise((r) => setTimeout(r, 100));
    }
    await mock?.close();
    rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}
