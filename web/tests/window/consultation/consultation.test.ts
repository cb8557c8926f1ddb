// One consultation inside the real program window: the controller, watchers and finishing run in
// a page of the app's origin with the window's own bridge and native recorder, the microphone is
// PulseAudio's virtual one hearing Korean speech, and the peer is the mock clinic server. Every
// server call of the page must go out from the app's origin and be let through.
//
// Runs under tests/env/with-pulse.sh (with the keyring and the X server, see web/CMakeLists.txt).

import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startMock, type LoggedRequest, type MockServer } from '../../mock';
import { appOrigin, programOutput, startWindow, type WindowApp } from '../harness';
import { playSpeech } from '../speech';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

let mock: MockServer;
let app: WindowApp | null = null;
let pageCode: string;
let scratch: string;
let speech: string;
let player: { stop(): Promise<void> } | null = null;

/** The consultation's modules as one script for the page (see page_entry.ts). */
async function buildPageCode(): Promise<string> {
  const out = await build({
    configFile: false,
    root: webDir,
    logLevel: 'warn',
    define: { __QUORVEL_DEFAULT_SERVER_URL__: JSON.stringify('https://server.quorvel.example') },
    build: {
      write: false,
      minify: false,
      lib: { entry: path.join(webDir, 'tests/window/consultation/page_entry.ts'), formats: ['iife'], name: 'consultationPage' },
    },
  });
  const result = (Array.isArray(out) ? out[0] : out) as { output: Array<{ code?: string }> };
  return result.output[0].code!;
}

beforeAll(async () => {
  if (!process.env.PULSE_SERVER) throw new Error('run under tests/env/with-pulse.sh');
  scratch = mkdtempSync(path.join(tmpdir(), 'quorvel-consultation-'));
  speech = path.join(scratch, 'speech.wav');
  execFileSync('espeak-ng', [
    '-v', 'ko', '-s', '150', '-w', speech,
    '어디가 불편해서 오셨어요? 사흘 전부터 머리가 아프고 기침이 나요. 열은 없고 밤에 기침이 더 심해요.',
  ]);
  [mock, pageCode] = await Promise.all([startMock({ finalizeDelayMs: 1_000 }), buildPageCode()]);
});
afterAll(async () => {
  await mock?.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});
afterEach(async () => {
  await player?.stop();
  player = null;
  await app?.stop();
  app = null;
  await mock.reset();
});

/** The app's page with the consultation's modules booted in it, as after a (re)load. */
async function openConsultation(window: WindowApp): Promise<void> {
  // A plain asset of the app's origin: the bridge is there, the interface does not run.
  await window.open('/favicon.png');
  // Once per document: a second copy would wire a second controller to the bridge.
  const script = `if (!window.__consultation) {\n${pageCode}\n}`;
  for (let attempt = 1; ; attempt += 1) {
    // The document before the asset may still be unloading: a script cut by its unload is a miss.
    const there = await window.driver
      .executeScript(script)
      .then(() => window.driver.executeScript('return [location.pathname, typeof window.__consultation]'))
      .catch((error: Error) => [String(error.name)]);
    if (JSON.stringify(there) === JSON.stringify(['/favicon.png', 'object'])) break;
    if (attempt === 5) throw new Error(`the consultation's modules did not stay in the page: ${JSON.stringify(there)}`);
    console.warn(`injecting again (${JSON.stringify(there)})`);
    await new Promise((r) => setTimeout(r, 500));
  }
  const boot = await window.run(() => (globalThis as any).__consultation.booted);
  expect(boot).toEqual({ ready: true, bootError: null });
}

let token: string;

async function signedInWindow(): Promise<WindowApp> {
  token = await mock.login();
  app = await startWindow({ storage: { 'qv.server_url': mock.url, 'qv.token': token } });
  return app;
}

async function activeSession(bearer: string): Promise<{ id: string; status: string } | null> {
  const response = await fetch(`${mock.url}/api/v1/sessions/active`, { headers: { Authorization: `Bearer ${bearer}` } });
  return response.json();
}

async function untilServer(check: () => Promise<boolean>, what: string, ms = 30_000): Promise<void> {
  const limit = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > limit) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** What the page's stores show now. */
function look(window: WindowApp) {
  return window.run(() => {
    const c = (globalThis as any).__consultation;
    const r = c.get(c.record.record);
    const k = c.get(c.record.controller);
    const o = c.get(c.watchers.otherDevice);
    return {
      phase: k.phase as string,
      encounterId: k.encounterId as string | null,
      clientId: k.clientId as string | null,
      id: r.id as string | null,
      stage: r.stage as string,
      liveLines: (r.liveLines as Array<{ text: string }>).map((l) => l.text),
      utterances: (r.utterances as Array<{ text: string }>).map((u) => u.text),
      other: o as { id: string | null; status: string; stopping: boolean },
      phases: [...c.phases] as string[],
      stages: [...c.stages] as string[],
      uploads: [...c.uploads] as Array<{ client_id: string; state: string }>,
      errors: [...c.errors] as string[],
      owed: (c.settings.readPendingFinish() as Array<{ id: string }>).map((e) => e.id),
      sessionId: localStorage.getItem('qv.session_id'),
    };
  });
}

async function until<T>(window: WindowApp, check: (s: Awaited<ReturnType<typeof look>>) => T, what: string, ms = 60_000) {
  const limit = Date.now() + ms;
  for (;;) {
    const state = await look(window);
    if (check(state)) return state;
    if (Date.now() > limit) {
      throw new Error(`${what}: not within ${ms} ms; last ${JSON.stringify(state)}\n${programOutput(window).slice(-3000)}`);
    }
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** The page's calls to the server in the mock's log (the native side sends no Origin). */
async function pageCalls(): Promise<LoggedRequest[]> {
  const requests = await mock.requests();
  const strangers = requests.filter((r) => r.headers.origin !== null && r.headers.origin !== appOrigin);
  expect(strangers.map((r) => `${r.method} ${r.path} from ${r.headers.origin}`)).toEqual([]);
  return requests.filter((r) => r.headers.origin === appOrigin && r.method !== 'OPTIONS');
}

const call = (r: LoggedRequest) => `${r.method} ${r.path.replace(/\/api\/v1\/encounters\/[^/]+/, '/api/v1/encounters/{id}')}`;

/** Every call of the page went out from the app's origin and was answered with success. */
async function expectPageCallsSucceeded(...expected: string[]): Promise<void> {
  const calls = await pageCalls();
  const refused = calls.filter((r) => !(typeof r.status === 'number' && r.status < 300));
  expect(refused.map((r) => `${call(r)} → ${r.status}`)).toEqual([]);
  const made = new Set(calls.map(call));
  expect(expected.filter((e) => !made.has(e))).toEqual([]);
}

describe('a consultation in the program window', () => {
  it('records, shows live lines, uploads, finishes and shows the final transcript', async () => {
    const window = await signedInWindow();
    await openConsultation(window);
    player = playSpeech(speech);

    await window.run(() => (globalThis as any).__consultation.controller.startRecording());
    const recording = await until(window, (s) => s.phase === 'recording' && s.liveLines.length >= 2, 'live lines');
    expect(recording.id).toBe(recording.encounterId);
    expect(recording.liveLines[0]).toMatch(/^말씀 1/);

    await window.run(() => (globalThis as any).__consultation.controller.stopRecording());
    await player.stop();
    const done = await until(window, (s) => s.stage === 'ready', 'the final transcript');

    const id = recording.encounterId!;
    expect(done.id).toBe(id);
    expect(done.phase).toBe('idle');
    expect(done.liveLines).toEqual([]);
    expect(done.utterances.length).toBeGreaterThanOrEqual(2);
    expect(done.utterances).toContain('마지막 말씀입니다.');
    expect(done.phases).toEqual(['idle', 'starting', 'recording', 'stopping', 'uploading', 'finishing', 'idle']);
    expect(done.stages.slice(-3)).toEqual([`${id}:empty`, `${id}:processing`, `${id}:ready`]);
    const states = done.uploads.filter((u) => u.client_id === recording.clientId).map((u) => u.state);
    expect(states).toEqual(['pending', 'uploading', 'done']);
    expect([done.owed, done.errors, done.sessionId]).toEqual([[], [], id]);

    // The recording reached the server, live and as a file; the page's calls came from the app.
    const requests = await mock.requests();
    const uploads = requests.filter((r) => r.method === 'POST' && r.path === `/api/v1/encounters/${id}/recordings`);
    expect(uploads.map((r) => [r.status, r.headers.origin])).toEqual([[201, null]]);
    await expectPageCallsSucceeded(
      'POST /api/v1/sessions',
      'POST /api/v1/encounters/{id}/finish',
      'GET /api/v1/encounters/{id}',
      'GET /api/v1/encounters/{id}/transcript',
    );
  });

  it('makes a finish still owed after a reload, keeping the record on screen', async () => {
    const window = await signedInWindow();
    await openConsultation(window);
    player = playSpeech(speech);
    await window.run(() => (globalThis as any).__consultation.controller.startRecording());
    const recording = await until(window, (s) => s.phase === 'recording' && s.liveLines.length >= 1, 'recording');
    const id = recording.encounterId!;

    // The server fails the finish: it stays owed, and nothing in this page asks again.
    await mock.override({ method: 'POST', pathRegex: '/finish$', status: 500 });
    await window.run(() => (globalThis as any).__consultation.controller.stopRecording());
    await player.stop();
    const owed = await until(window, (s) => s.phase === 'idle' && s.owed.length === 1 && s.stage === 'processing', 'the owed finish');
    expect([owed.owed, owed.sessionId]).toEqual([[id], id]);
    // Until the native side has closed its live socket the server calls the encounter active,
    // and a fresh page would take it for another device's recording.
    await untilServer(async () => (await activeSession(token))?.status !== 'recording', 'the live socket closed');

    // A reload: the record, still "recording" on the server when the restore looks at it, stays
    // on screen; the finish is made and the final transcript comes.
    await openConsultation(window);
    const done = await until(window, (s) => s.stage === 'ready' || s.sessionId === null, 'the final transcript after the reload');
    expect([done.id, done.owed, done.sessionId, done.phase, done.errors]).toEqual([id, [], id, 'idle', []]);
    expect(done.stages).toEqual(['-:empty', `${id}:empty`, `${id}:processing`, `${id}:ready`]);
    expect(done.utterances).toContain('마지막 말씀입니다.');
    const finishes = (await pageCalls()).filter((r) => r.method === 'POST' && r.path === `/api/v1/encounters/${id}/finish`);
    expect(finishes.map((r) => r.status)).toEqual([500, 200]);
  });

  it("shows the other device's recording and ends it from here", async () => {
    const window = await signedInWindow();
    const { id } = (await mock.post('/other-device', { elapsedSec: 42 })) as { id: string };
    await openConsultation(window);
    const seen = await until(window, (s) => s.other.id === id && s.id === id, "the other device's recording", 30_000);
    expect([seen.other.status, seen.phase]).toEqual(['recording', 'idle']);

    await window.run(() => (globalThis as any).__consultation.watchers.stopOtherDeviceRecording());
    const ended = await until(window, (s) => s.other.id === null && s.stage === 'ready', 'the end of that recording');
    expect([ended.id, ended.phase, ended.errors]).toEqual([id, 'idle', []]);
    await expectPageCallsSucceeded(
      'GET /api/v1/sessions/active',
      'POST /api/v1/encounters/{id}/stop',
      'GET /api/v1/encounters/{id}/transcript',
    );
  });
});
