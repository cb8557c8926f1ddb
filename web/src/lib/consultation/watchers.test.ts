// The background watchers with fake timers: reachability, the pending uploads and their silent
// retry, the other device's recording against the mock, the automatic end and the chime.

import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { MockServer } from '../../../tests/mock';
import { loadPage, mockForEachTest, settle, until, type Page } from '../../../tests/page';
import type { PendingUpload } from './recorder';

vi.mock('../toast', () => ({ toast: vi.fn() }));

let mock: MockServer;
let token: string;
let page: Page;

const server = mockForEachTest({ finalizeDelayMs: 1_000 });
beforeEach(() => {
  ({ mock, token } = server);
});

async function load(options: { token?: string | null } = {}) {
  page = await loadPage({ serverUrl: mock.url, token: options.token === undefined ? token : options.token });
  return page;
}
const statusCalls = async () => (await mock.requests()).filter((r) => r.path === '/api/v1/status').length;
const item = (client_id: string, encounter_id: string): PendingUpload => ({
  client_id,
  encounter_id,
  duration_sec: 3,
  created_at: '2026-12-26T18:00:00+09:00',
  attempts: 0,
  last_error: null,
});

describe('reachability', () => {
  it('calls the back-online listeners only when the server comes back', async () => {
    await load();
    const listener = vi.fn();
    page.reachability.onBackOnline(listener);
    const steps: Array<[boolean, number]> = [
      [true, 0], // the first answer after start-up is not a return
      [false, 0],
      [false, 0],
      [true, 1],
      [true, 1],
    ];
    for (const [flag, calls] of steps) {
      page.reachability.setReachable(flag);
      expect([flag, listener.mock.calls.length]).toEqual([flag, calls]);
    }
  });

  it('counts an error reply as reachable and a network failure as not', async () => {
    await load();
    page.reachability.startReachabilityWatch();
    await mock.override({ pathRegex: '^/status$', status: 404 });
    expect(await page.reachability.checkServer()).toBe(true);
    expect(get(page.reachability.reachability)).toMatchObject({ reachable: true, status: null, checking: false });
    expect(await page.reachability.checkServer()).toBe(true);
    expect(get(page.reachability.reachability).status).toMatchObject({ clinic_name: '테스트 의원' });
    await mock.override({ pathRegex: '^/status$', drop: 'before-head' });
    expect(await page.reachability.checkServer()).toBe(false);
    // The last status stays for the settings page.
    expect(get(page.reachability.reachability)).toMatchObject({ reachable: false, checking: false });
    expect(get(page.reachability.reachability).status).not.toBeNull();
  });

  it('makes no call without a login', async () => {
    await load({ token: null });
    expect(await page.reachability.checkServer()).toBe(false);
    expect(await statusCalls()).toBe(0);
  });

  const tickerRows: Array<[string, string | null, 'visible' | 'hidden', boolean, number]> = [
    ['reachable', 'token', 'visible', true, 2],
    ['unreachable', 'token', 'visible', false, 6],
    ['hidden', 'token', 'hidden', true, 0],
    ['logged out', null, 'visible', true, 0],
  ];
  it.each(tickerRows)('asks the status on schedule over 30 s: %s', async (_name, login, visibility, up, want) => {
    const doc = Object.assign(new EventTarget(), { visibilityState: visibility });
    vi.stubGlobal('document', doc);
    await load({ token: login === null ? null : token });
    if (!up) await mock.override({ pathRegex: '^/status$', drop: 'before-head', times: null });
    page.reachability.startReachabilityWatch();
    page.reachability.setReachable(up);
    for (let i = 0; i < 6; i++) {
      await vi.advanceTimersByTimeAsync(5_000);
      await settle(15);
    }
    expect(await statusCalls()).toBe(want);
    if (visibility === 'hidden') {
      // Hidden ticks are not counted: the first check comes on the third visible tick.
      doc.visibilityState = 'visible';
      for (let i = 0; i < 2; i++) await vi.advanceTimersByTimeAsync(5_000);
      await settle();
      expect(await statusCalls()).toBe(0);
      await vi.advanceTimersByTimeAsync(5_000);
      await until(async () => (await statusCalls()) === 1, 'the check on the third tick');
    }
  });

  it('checks when the page shows again, comes online or goes offline', async () => {
    const doc = Object.assign(new EventTarget(), { visibilityState: 'hidden' });
    const win = new EventTarget();
    vi.stubGlobal('document', doc);
    vi.stubGlobal('window', win);
    await load();
    page.reachability.startReachabilityWatch();
    doc.dispatchEvent(new Event('visibilitychange'));
    win.dispatchEvent(new Event('online'));
    await settle();
    expect(await statusCalls()).toBe(0); // hidden
    win.dispatchEvent(new Event('offline'));
    doc.visibilityState = 'visible';
    doc.dispatchEvent(new Event('visibilitychange'));
    win.dispatchEvent(new Event('online'));
    await until(async () => (await statusCalls()) === 3, 'three checks');
  });

  it('words the status line for the settings page', async () => {
    await load();
    const line = page.reachability.serverStatusLine;
    const set = (reachable: boolean | null, status: object | null) =>
      page.reachability.reachability.set({ reachable, status, checking: false });
    const rows: Array<[boolean | null, object | null, 'server' | 'model', { ok: boolean; text: string }]> = [
      [false, { stt: { engine: 'rtzr' } }, 'server', { ok: false, text: '병원 서버 연결 안 됨' }],
      [null, { stt: {} }, 'server', { ok: false, text: '서버 확인 중' }],
      [true, null, 'model', { ok: false, text: '서버 확인 중' }],
      [true, {}, 'server', { ok: true, text: '병원 서버 연결됨' }],
      [true, { stt: { engine: 'rtzr' }, worker: { reachable: false } }, 'model', { ok: true, text: '받아쓰기 준비됨' }],
      [true, { worker: { reachable: true, models_loaded: true } }, 'model', { ok: true, text: '모델 서버 연결됨' }],
      [true, { worker: { reachable: true, models_loaded: false } }, 'model', { ok: false, text: '모델 준비 중' }],
      [true, { stt: { engine: 'whisper' } }, 'model', { ok: false, text: '모델 서버 연결 안 됨' }],
    ];
    for (const [reachable, status, scope, want] of rows) {
      set(reachable, status);
      expect([reachable, status, scope, line(scope)]).toEqual([reachable, status, scope, want]);
    }
    page.reachability.resetReachability();
    expect(get(page.reachability.reachability)).toMatchObject({ reachable: null, status: null });
  });
});

describe('pending uploads', () => {
  it('keeps the old list when the queue cannot be read', async () => {
    await load();
    page.recorder.pending = [item('c1', 'e1')];
    expect(await page.uploads.refreshPendingUploads()).toBe(true);
    page.recorder.pending = new Error('앱에서 오류가 났습니다.');
    expect(await page.uploads.refreshPendingUploads()).toBe(false);
    expect(get(page.uploads.uploadList).pending.map((p) => p.client_id)).toEqual(['c1']);
  });

  it('runs one retry at a time and shows its failure only when not silent', async () => {
    await load();
    let release!: () => void;
    page.recorder.retryAnswer = () => new Promise<void>((r) => (release = r));
    const first = page.uploads.retryPendingUploads();
    await page.uploads.retryPendingUploads();
    expect([page.recorder.count('retryUploads'), get(page.uploads.uploadList).retrying]).toEqual([1, true]);
    release();
    await first;
    expect([get(page.uploads.uploadList).retrying, page.recorder.count('pendingUploads')]).toEqual([false, 1]);

    page.recorder.retryAnswer = new Error('로그인 정보가 없습니다. 다시 로그인해 주세요.');
    await page.uploads.retryPendingUploads(true);
    expect(page.toast).not.toHaveBeenCalled();
    await page.uploads.retryPendingUploads();
    expect(page.toast).toHaveBeenCalledWith('로그인 정보가 없습니다. 다시 로그인해 주세요.', 'error');
  });

  it('discards a recording, or rejects before touching the list', async () => {
    await load();
    page.uploads.noteUploadState('c1', 'failed');
    page.recorder.discardAnswer = new Error('지금 서버로 올리고 있는 녹음은 지울 수 없습니다.');
    await expect(page.uploads.discardPendingUpload('c1')).rejects.toThrow('지울 수 없습니다');
    expect(get(page.uploads.uploadList).active).toEqual({ c1: 'failed' });
    page.recorder.discardAnswer = undefined;
    await page.uploads.discardPendingUpload('c1');
    expect(get(page.uploads.uploadList).active).toEqual({});
  });

  const retryRows: Array<[string, boolean, boolean | null, 'idle' | 'uploading' | 'stopping' | 'upload_failed', number]> = [
    ['an empty list', false, true, 'idle', 0],
    ['a list while reachable is not known', true, null, 'idle', 1],
    ['a list while unreachable', true, false, 'idle', 0],
    ['a list while uploading', true, true, 'uploading', 0],
    ['a list while stopping', true, true, 'stopping', 0],
    ['a list after a failed upload', true, true, 'upload_failed', 1],
  ];
  it.each(retryRows)('retries silently every 30 s with %s', async (_name, queued, reachable, phase, want) => {
    await load();
    page.recorder.pending = queued ? [item('c1', 'e1')] : [];
    page.controller.wireRecorderEvents();
    await settle(5);
    page.reachability.reachability.update((r) => ({ ...r, reachable }));
    page.record.patchController({ phase });
    await vi.advanceTimersByTimeAsync(29_999);
    expect(page.recorder.count('retryUploads')).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    await settle(5);
    expect(page.recorder.count('retryUploads')).toBe(want);
  });

  it('retries nothing while signed out, and again once a login is back', async () => {
    await load();
    page.recorder.pending = [item('c1', 'e1')];
    page.controller.wireRecorderEvents();
    await settle(5);
    page.settings.setAuth(null, null);
    await vi.advanceTimersByTimeAsync(60_000);
    await settle(5);
    expect(page.recorder.count('retryUploads')).toBe(0);
    page.settings.setAuth(token, { username: 'doctor' });
    await vi.advanceTimersByTimeAsync(30_000);
    await settle(5);
    expect(page.recorder.count('retryUploads')).toBe(1);
  });

  it('hands the queue the login and makes the owed finishes when the server comes back', async () => {
    await load();
    page.recorder.pending = [item('c1', 'e-queued')];
    page.storage.setItem('qv.pending_finish', JSON.stringify(['e-queued']));
    page.controller.wireRecorderEvents();
    page.reachability.setReachable(false);
    page.reachability.setReachable(true);
    await until(() => page.recorder.count('retryUploads') === 1, 'the retry');
    await settle();
    // Its recording is still queued: its "done" will finish it.
    expect(page.finishing.owedHere()).toEqual(['e-queued']);
    expect((await mock.requests()).filter((r) => r.path.endsWith('/finish'))).toHaveLength(0);
  });
});

describe('the other device', () => {
  const active = async () => (await mock.requests()).filter((r) => r.path === '/api/v1/sessions/active').length;
  const shown = () => get(page.record.record);
  const other = () => get(page.watchers.otherDevice);

  async function watching(elapsedSec = 30) {
    const { id } = (await mock.post('/other-device', { elapsedSec })) as { id: string };
    await load();
    page.watchers.startOtherDeviceWatch();
    await until(() => other().id === id && shown().id === id, 'the watch');
    return id;
  }

  it('shows the recording, counts its time, and ends it with the final transcript', async () => {
    const id = await watching(30);
    expect(get(page.watchers.isOtherDeviceActive)).toBe(true);
    expect(other()).toMatchObject({ status: 'recording', elapsedSec: 30, stopping: false });
    expect(page.record.ownEncounters.has(id)).toBe(true);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(other().elapsedSec).toBeCloseTo(31, 5);
    await page.watchers.stopOtherDeviceRecording();
    await page.watchers.stopOtherDeviceRecording();
    expect(other().stopping).toBe(true);
    expect((await mock.requests()).filter((r) => r.path.endsWith('/stop'))).toHaveLength(1);
    // The device stops; the server then processes and finalises.
    await vi.advanceTimersByTimeAsync(2_500);
    await until(() => other().id === null, 'the end of the watch');
    await vi.advanceTimersByTimeAsync(2_000);
    await until(() => shown().stage === 'ready', 'the final transcript');
    expect(shown().id).toBe(id);
  });

  it('lets "녹음 끝" be pressed again after a stop request fails', async () => {
    const id = await watching();
    await mock.override({ method: 'POST', pathRegex: `^/encounters/${id}/stop$`, status: 500, times: 1 });
    await expect(page.watchers.stopOtherDeviceRecording()).rejects.toThrow('병원 서버에서 오류가 났습니다.');
    expect(other()).toMatchObject({ id, status: 'recording', stopping: false });
    await page.watchers.stopOtherDeviceRecording();
    expect(other().stopping).toBe(true);
    expect((await mock.requests()).filter((r) => r.path.endsWith('/stop'))).toHaveLength(2);
  });

  it('waits for a device that lost its socket and gives up after 180 s', async () => {
    const id = await watching();
    await mock.post(`/other-device/${id}/drop`);
    await vi.advanceTimersByTimeAsync(2_500);
    await until(() => other().status === 'waiting', 'waiting');
    // It comes back: recording again, and the waiting time starts over.
    await mock.post(`/other-device/${id}/resume`);
    await vi.advanceTimersByTimeAsync(2_500);
    await until(() => other().status === 'recording', 'recording again');
    await mock.post(`/other-device/${id}/drop`);
    await vi.advanceTimersByTimeAsync(2_500);
    await until(() => other().status === 'waiting', 'waiting again');
    // Waiting counts from the poll that first saw it; the first poll more than 180 s later gives up.
    const waitingAt = Date.now();
    while (Date.now() + 2_500 - waitingAt <= 180_000) {
      await vi.advanceTimersByTimeAsync(2_500);
      await settle(5);
    }
    expect([other().status, page.toast.mock.calls.length]).toEqual(['waiting', 0]);
    await vi.advanceTimersByTimeAsync(2_500);
    await until(() => other().id === null, 'the watch given up');
    expect([shown().id, page.storage.getItem('qv.session_id')]).toEqual([null, null]);
    expect(page.toast.mock.calls).toEqual([['녹음하던 기기와 연결이 끊겼어요. 그 기기에서 확인해 주세요.', 'info']]);
    // Never taken up again while the page lives.
    await mock.post(`/other-device/${id}/resume`);
    await vi.advanceTimersByTimeAsync(2_500);
    await settle();
    expect(other().id).toBeNull();
  });

  it.each([['deleted', 'DELETE'], ['unknown', 'override']])('empties the record when the watched encounter is %s', async (_name, how) => {
    const id = await watching();
    await mock.post(`/other-device/${id}/drop`);
    if (how === 'DELETE') {
      await fetch(`${mock.url}/api/v1/encounters/${id}`, { method: 'DELETE', headers: { Authorization: `Bearer ${token}` } });
    } else {
      await mock.override({ pathRegex: `^/encounters/${id}$`, status: 404 });
    }
    await vi.advanceTimersByTimeAsync(2_500);
    await until(() => other().id === null, 'the watch cleared');
    expect([shown().id, page.toast.mock.calls.length]).toEqual([null, 0]);
  });

  it('keeps the record on screen when the look for an active recording answers 404 with nothing watched', async () => {
    const { ids } = (await mock.post('/past-records', { count: 1 })) as { ids: string[] };
    const [id] = ids;
    await load();
    page.record.newRecord(id);
    await page.finishing.loadFinalTranscript(id);
    await mock.override({ pathRegex: '^/sessions/active$', status: 404 });
    page.watchers.startOtherDeviceWatch();
    await until(async () => (await active()) === 1, 'the poll');
    await settle();
    expect([shown().id, shown().stage, page.storage.getItem('qv.session_id')]).toEqual([id, 'ready', id]);
  });

  it("never takes up this page's own encounters, and yields to a local recording", async () => {
    const { id } = (await mock.post('/other-device', {})) as { id: string };
    await load();
    page.record.ownEncounters.add(id);
    page.watchers.startOtherDeviceWatch();
    await until(async () => (await active()) === 1, 'the first poll');
    await settle();
    expect([other().id, shown().id]).toEqual([null, null]);
    page.record.patchController({ phase: 'recording' });
    await vi.advanceTimersByTimeAsync(2_500);
    await settle();
    expect(await active()).toBe(1); // no call outside idle
    page.watchers.stopOtherDeviceWatch();
    page.record.patchController({ phase: 'idle' });
    await vi.advanceTimersByTimeAsync(10_000);
    await settle();
    expect(await active()).toBe(1);
  });

  it('takes up nothing from a poll still on its way at logout, and watches again after the next login', async () => {
    const { id } = (await mock.post('/other-device', { elapsedSec: 30 })) as { id: string };
    await mock.override({ pathRegex: '^/sessions/active$', serve: true, delayHeadMs: 150, times: 1 });
    await load();
    page.watchers.startOtherDeviceWatch();
    await until(async () => (await active()) === 1, 'the poll sent');
    page.settings.setAuth(null, null); // logout, as the settings page makes it
    page.restore.clearOnLogout();
    await vi.advanceTimersByTimeAsync(150); // the mock's own delay runs on the fake clock too
    const answered = async () =>
      (await mock.requests()).some((r) => r.path === '/api/v1/sessions/active' && r.status === 200);
    await until(answered, 'the late answer');
    await settle();
    expect([shown().id, other().id, page.storage.getItem('qv.session_id')]).toEqual([null, null, null]);
    page.settings.setAuth(token, null);
    page.watchers.startOtherDeviceWatch();
    await until(() => other().id === id && shown().id === id, 'the watch after the login');
  });

  it.each([
    ['the login goes', () => page.settings.setAuth(null, null)],
    ['the watch is stopped', () => page.watchers.stopOtherDeviceWatch()],
  ])('takes up nothing from a poll still on its way when %s', async (_name, end) => {
    await mock.post('/other-device', { elapsedSec: 30 });
    await mock.override({ pathRegex: '^/sessions/active$', serve: true, delayHeadMs: 150, times: 1 });
    await load();
    page.watchers.startOtherDeviceWatch();
    await until(async () => (await active()) === 1, 'the poll sent');
    end();
    await vi.advanceTimersByTimeAsync(150);
    const answered = async () =>
      (await mock.requests()).some((r) => r.path === '/api/v1/sessions/active' && r.status === 200);
    await until(answered, 'the late answer');
    await settle();
    expect([shown().id, other().id]).toEqual([null, null]);
  });

  it('shows a processing encounter of another device only when nothing else is shown by it', async () => {
    const { id } = (await mock.post('/other-device', {})) as { id: string };
    await fetch(`${mock.url}/api/v1/encounters/${id}/stop`, { method: 'POST', headers: { Authorization: `Bearer ${token}` } });
    await vi.advanceTimersByTimeAsync(100); // the device stops; the server processes
    await load();
    page.watchers.startOtherDeviceWatch();
    await until(() => shown().id === id && shown().stage === 'processing', 'the processing record');
    expect(other().id).toBeNull();
    await vi.advanceTimersByTimeAsync(2_000);
    await until(() => shown().stage === 'ready', 'its transcript');
  });
});

describe('automatic end and chime', () => {
  beforeEach(async () => {
    await load();
    page.controller.wireRecorderEvents();
    await page.controller.startRecording();
  });
  const rows: Array<[string, number, number, number, boolean, string | null, number]> = [
    // name, elapsed, last voice, silence minutes, chime on, stop reason, chimes
    ['the hard limit with silence off', 1800, 1799, 0, false, 'limit', 0],
    ['3 minutes of silence', 180, 0, 3, false, 'silence', 0],
    ['just under 3 minutes of silence', 179, 0, 3, false, null, 0],
    ['silence off for a long time', 1200, 0, 0, false, null, 0],
    ['15 minutes with the chime on', 900, 880, 3, true, null, 1],
    ['15 minutes with the silence rule due', 900, 0, 1, true, 'silence', 0],
  ];
  it.each(rows)('%s', async (_name, elapsed, lastVoice, minutes, chimeOn, reason, chimes) => {
    const tones: number[] = [];
    vi.stubGlobal('AudioContext', fakeAudioContext(tones));
    page.settings.setAutoEndMin(minutes);
    page.settings.setChime15(chimeOn);
    page.record.recordingMarks.lastVoiceSec = lastVoice;
    page.recorder.emit('state', { state: 'recording', elapsed_sec: elapsed });
    page.recorder.emit('state', { state: 'recording', elapsed_sec: elapsed + 0.5 });
    await settle(5);
    expect(page.recorder.count('stop')).toBe(reason ? 1 : 0);
    if (reason) expect(get(page.record.record).autoEnded?.reason).toBe(reason);
    expect(tones).toHaveLength(chimes);
  });

  it.each([[899.5, 1], [900, 0], [950, 0]])('chimes for a recording taken over at %s s only when it was short of 15 minutes', async (at, chimes) => {
    const tones: number[] = [];
    vi.stubGlobal('AudioContext', fakeAudioContext(tones));
    page.settings.setChime15(true);
    page.settings.setAutoEndMin(0);
    page.record.resetController(); // as after a reload, with the native recording still running
    page.recorder.statusAnswer = { clientId: 'c9', encounterId: 'e-running', state: 'recording', elapsedSec: at };
    expect(await page.restore.adoptRunningRecording()).toBe(true);
    page.recorder.emit('state', { state: 'recording', elapsed_sec: at + 0.5 });
    page.recorder.emit('state', { state: 'recording', elapsed_sec: at + 1 });
    expect(tones).toHaveLength(chimes);
  });

  it('tries again on the next state update when the automatic stop fails', async () => {
    page.recorder.stopAnswer = new Error('진행 중인 녹음이 없습니다.');
    const unhandled = vi.fn();
    process.on('unhandledRejection', unhandled);
    page.recorder.emit('state', { state: 'recording', elapsed_sec: 1800 });
    await settle(5);
    page.recorder.emit('state', { state: 'recording', elapsed_sec: 1800.5 });
    await settle(5);
    process.off('unhandledRejection', unhandled);
    expect([page.recorder.count('stop'), get(page.record.controller).phase]).toEqual([2, 'recording']);
    expect(unhandled).not.toHaveBeenCalled();
  });

  it('plays one soft 392 Hz tone that fades out and closes its context', () => {
    const log: string[] = [];
    vi.stubGlobal('AudioContext', fakeAudioContext([], log));
    page.autoEnd.playChime();
    expect(log).toEqual([
      'set 0 @10',
      'linear 0.05 @10.08',
      'exponential 0.0005 @10.55',
      'sine 392',
      'start @10',
      'stop @10.6',
      'close',
    ]);
  });

  it('stays silent where the page has no audio output', () => {
    vi.stubGlobal('AudioContext', undefined);
    expect(() => page.autoEnd.playChime()).not.toThrow();
    vi.stubGlobal('AudioContext', class { constructor() { throw new Error('no device'); } });
    expect(() => page.autoEnd.playChime()).not.toThrow();
  });
});

/** An audio context that logs what the chime asks of it; `onended` fires at stop. */
function fakeAudioContext(tones: number[], log: string[] = []) {
  const at = (t: number) => Math.round(t * 1000) / 1000;
  return class {
    currentTime = 10;
    destination = {};
    createOscillator() {
      const osc = {
        type: '',
        frequency: { value: 0 },
        onended: null as null | (() => void),
        connect() {},
        start: (t: number) => {
          log.splice(log.length, 0, `${osc.type} ${osc.frequency.value}`);
          tones.push(osc.frequency.value);
          log.push(`start @${at(t)}`);
        },
        stop: (t: number) => {
          log.push(`stop @${at(t)}`);
          osc.onended?.();
        },
      };
      return osc;
    }
    createGain() {
      return {
        connect() {},
        gain: {
          setValueAtTime: (v: number, t: number) => log.push(`set ${v} @${at(t)}`),
          linearRampToValueAtTime: (v: number, t: number) => log.push(`linear ${v} @${at(t)}`),
          exponentialRampToValueAtTime: (v: number, t: number) => log.push(`exponential ${v} @${at(t)}`),
        },
      };
    }
    close() {
      log.push('close');
      return Promise.resolve();
    }
  };
}
