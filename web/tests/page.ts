// A fresh page load for the tests of the consultation logic: its modules imported anew over a given
// local storage, the server client pointed at a mock server, and a scripted recorder in place of the
// native side. Timers are Vitest's fake ones; `until` waits in real time for replies of the mock.

import { setTimeout as sleep } from 'node:timers/promises';
import { afterAll, afterEach, beforeAll, beforeEach, vi } from 'vitest';
import { Emitter } from '../src/lib/consultation/emitter';
import type {
  InputDevice,
  NotificationName,
  PendingUpload,
  Recorder,
  RecorderNotifications,
  RecordingStatus,
} from '../src/lib/consultation/recorder';

import { startMock, type MockServer } from './mock';

/**
 * One mock clinic server for the test file, reset for every test, with the seeded user logged in;
 * with `fakeClock`, every test runs on Vitest's fake timers. Calls still on their way when a test
 * ends land before the next test's log starts.
 */
export function mockForEachTest(config: Record<string, unknown> = {}, fakeClock = true) {
  const context = {} as { mock: MockServer; token: string };
  beforeAll(async () => {
    context.mock = await startMock(config);
  });
  afterAll(() => context.mock.close());
  beforeEach(async () => {
    await context.mock.reset();
    context.token = await context.mock.login();
    if (fakeClock) useFakeClock();
  });
  afterEach(async () => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    await settle();
  });
  return context;
}

/** Local storage as the webview keeps it across reloads. */
export class MemoryStorage {
  readonly map = new Map<string, string>();
  getItem(key: string) {
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.map.set(key, String(value));
  }
  removeItem(key: string) {
    this.map.delete(key);
  }
}

type Answer<T> = T | Error | (() => T | Promise<T>);

async function answer<T>(a: Answer<T>): Promise<T> {
  if (a instanceof Error) throw a;
  return typeof a === 'function' ? (a as () => T | Promise<T>)() : a;
}

/** The native side as the page sees it, answering from a script and recording every call. */
export class FakeRecorder implements Recorder {
  readonly supportsNoiseSuppression = false;
  readonly emitter = new Emitter();
  readonly calls: Array<[string, unknown?]> = [];
  startAnswer: Answer<{ clientId: string }> = { clientId: 'client-1' };
  stopAnswer: Answer<{ clientId: string; durationSec: number }> = { clientId: 'client-1', durationSec: 12 };
  statusAnswer: Answer<RecordingStatus | null> = null;
  pending: Answer<PendingUpload[]> = [];
  retryAnswer: Answer<void> = undefined;
  discardAnswer: Answer<void> = undefined;

  async init() {}
  on<N extends NotificationName>(name: N, handler: (value: RecorderNotifications[N]) => void) {
    return this.emitter.on(name, handler);
  }
  emit<N extends NotificationName>(name: N, value: RecorderNotifications[N]) {
    this.emitter.emit(name, value);
  }
  count(name: string) {
    return this.calls.filter(([n]) => n === name).length;
  }
  async listInputs(): Promise<InputDevice[]> {
    return [];
  }
  async startMonitor() {}
  async stopMonitor() {}
  async start(args: { encounterId: string; deviceId: string | null }) {
    this.calls.push(['start', args]);
    return answer(this.startAnswer);
  }
  async stop() {
    this.calls.push(['stop']);
    return answer(this.stopAnswer);
  }
  async status() {
    this.calls.push(['status']);
    return answer(this.statusAnswer);
  }
  async pendingUploads() {
    this.calls.push(['pendingUploads']);
    return answer(this.pending);
  }
  async retryUploads() {
    this.calls.push(['retryUploads']);
    return answer(this.retryAnswer);
  }
  async discardUpload(clientId: string) {
    this.calls.push(['discardUpload', clientId]);
    return answer(this.discardAnswer);
  }
  async startClip() {}
  async stopClip(): Promise<{ blob: Blob; durationSec: number }> {
    throw new Error('not used');
  }
}

export function useFakeClock(): void {
  vi.useFakeTimers({
    toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'],
    now: new Date('2026-12-26T09:00:00Z'),
  });
}

/** Waits in real time, without moving the fake clock, until the check passes. */
export async function until(check: () => boolean | Promise<boolean>, what = 'the condition'): Promise<void> {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await sleep(5);
  }
  throw new Error(`timed out waiting for ${what}`);
}

/** Lets replies that are already on their way arrive. */
export async function settle(ms = 40): Promise<void> {
  await sleep(ms);
}

export interface PageOptions {
  serverUrl: string;
  token?: string | null;
  storage?: MemoryStorage;
  recorder?: FakeRecorder;
}

/** Imports the page's modules anew, as a reload does; the storage outlives it. */
export async function loadPage(options: PageOptions) {
  vi.resetModules();
  const storage = options.storage ?? new MemoryStorage();
  if (options.token !== undefined) {
    if (options.token === null) storage.removeItem('qv.token');
    else storage.setItem('qv.token', options.token);
  }
  storage.setItem('qv.server_url', options.serverUrl);
  vi.stubGlobal('localStorage', storage);
  const recorder = options.recorder ?? new FakeRecorder();

  const api = await import('../src/lib/api');
  const settings = await import('../src/lib/settings');
  const recorderModule = await import('../src/lib/consultation/recorder');
  const record = await import('../src/lib/consultation/record');
  const controller = await import('../src/lib/consultation/controller');
  const liveLines = await import('../src/lib/consultation/live_lines');
  const reachability = await import('../src/lib/consultation/reachability');
  const uploads = await import('../src/lib/consultation/uploads');
  const autoEnd = await import('../src/lib/consultation/auto_end');
  const watchers = await import('../src/lib/consultation/watchers');
  const finishing = await import('../src/lib/consultation/finishing');
  const restore = await import('../src/lib/consultation/restore');
  const past = await import('../src/lib/consultation/past_records');
  const toastModule = await import('../src/lib/toast');

  api.setApiClient(
    new api.ApiClient({
      getAuth: settings.currentAuth,
      onUnauthorized: () => settings.setAuth(null, null),
    }),
  );
  recorderModule.setRecorder(recorder);
  (toastModule.toast as unknown as ReturnType<typeof vi.fn>).mockClear?.();
  return {
    storage,
    recorder,
    api,
    settings,
    record,
    controller,
    liveLines,
    reachability,
    uploads,
    autoEnd,
    watchers,
    finishing,
    restore,
    past,
    toast: toastModule.toast as unknown as ReturnType<typeof vi.fn>,
  };
}

export type Page = Awaited<ReturnType<typeof loadPage>>;

/** The distinct values a store's field has taken, in order, from now on. */
export function track<S, T>(store: { subscribe(run: (value: S) => void): () => void }, pick: (s: S) => T): T[] {
  const seen: T[] = [];
  store.subscribe((value) => {
    const v = pick(value);
    if (seen.length === 0 || seen[seen.length - 1] !== v) seen.push(v);
  });
  return seen;
}

/** What the native upload worker does when it delivers a recording of the encounter. */
export async function deliverRecording(serverUrl: string, token: string, encounterId: string): Promise<void> {
  const { silentWav } = await import('./mock');
  const clientId = crypto.randomUUID();
  const form = new FormData();
  form.append('duration_sec', '1');
  form.append('client_id', clientId);
  form.append('file', new Blob([silentWav(1) as BlobPart], { type: 'audio/wav' }), `${clientId}.wav`);
  const response = await fetch(`${serverUrl}/api/v1/encounters/${encounterId}/recordings`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}` },
    body: form,
  });
  if (response.status !== 201) throw new Error(`upload answered ${response.status}`);
}
