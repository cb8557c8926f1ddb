// The recording controller against the mock clinic server, with a scripted native side.

import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { MockServer } from '../../../tests/mock';
import { deliverRecording, loadPage, mockForEachTest, settle, track, until, type Page } from '../../../tests/page';

vi.mock('../toast', () => ({ toast: vi.fn() }));

let mock: MockServer;
let token: string;
let page: Page;
let wakeRequests: number;
let wakeReleases: number;

const server = mockForEachTest();
beforeEach(async () => {
  ({ mock, token } = server);
  wakeRequests = 0;
  wakeReleases = 0;
  vi.stubGlobal('navigator', {
    wakeLock: {
      request: async () => {
        wakeRequests += 1;
        return { release: async () => void (wakeReleases += 1) };
      },
    },
  });
  page = await loadPage({ serverUrl: mock.url, token });
  page.controller.wireRecorderEvents();
});

const phase = () => get(page.record.controller).phase;
const shown = () => get(page.record.record);
const upload = (state: 'pending' | 'uploading' | 'done' | 'failed', encounterId: string, clientId = 'client-1', error: string | null = null) =>
  page.recorder.emit('upload', { client_id: clientId, encounter_id: encounterId, state, error });
const calls = async (method: string, suffix: string) =>
  (await mock.requests()).filter((r) => r.method === method && r.path.endsWith(suffix));

/** An encounter made on the server by an earlier run of the page. */
async function serverEncounter(): Promise<string> {
  const reply = await fetch(`${mock.url}/api/v1/sessions`, { method: 'POST', headers: { Authorization: `Bearer ${token}` } });
  return (await reply.json()).id;
}

async function recording(): Promise<string> {
  await page.controller.startRecording();
  expect(phase()).toBe('recording');
  return shown().id!;
}

describe('one consultation', () => {
  it('goes from start through live lines, stop, upload and finish to the final transcript', async () => {
    const phases = track(page.record.controller, (c) => c.phase);
    page.settings.setMicId('mic-2');
    const id = await recording();
    expect(page.recorder.calls.find(([n]) => n === 'start')?.[1]).toEqual({ encounterId: id, deviceId: 'mic-2' });
    expect(get(page.record.controller)).toMatchObject({ encounterId: id, clientId: 'client-1' });
    expect(page.storage.getItem('qv.session_id')).toBe(id);
    await until(() => wakeRequests === 1, 'the wake lock');

    page.recorder.emit('message', { type: 'ready' });
    page.recorder.emit('message', { type: 'utterance', utterance: { id: 'u1', kind: 'live', start: 0, text: ' 어디가 ', final: false } });
    page.recorder.emit('message', { type: 'utterance', utterance: { id: 'u1', kind: 'live', start: 0, text: '어디가 불편하세요?', final: true } });
    page.recorder.emit('state', { state: 'recording', elapsed_sec: 12 });
    expect(get(page.record.controller)).toMatchObject({ connected: true, everConnected: true, elapsedSec: 12 });
    expect(shown().liveLines).toEqual([{ id: 'u1', start: 0, text: '어디가 불편하세요?', final: true }]);

    await page.controller.stopRecording();
    expect([phase(), shown().stage, shown().autoEnded]).toEqual(['uploading', 'processing', null]);
    expect(wakeReleases).toBe(1);
    upload('pending', id);
    upload('uploading', id);
    await deliverRecording(mock.url, token, id);
    upload('done', id);
    await until(() => phase() === 'idle', 'the finish');
    expect(phases).toEqual(['idle', 'starting', 'recording', 'stopping', 'uploading', 'finishing', 'idle']);
    expect(await calls('POST', `/encounters/${id}/finish`)).toHaveLength(1);
    expect(page.storage.getItem('qv.pending_finish')).toBeNull();

    // The mock finalises after 1.5 s; the record looks every 2 s.
    expect(shown().stage).toBe('processing');
    await vi.advanceTimersByTimeAsync(2_000);
    await until(() => shown().stage === 'ready', 'the final transcript');
    expect(shown().utterances.map((u) => u.role)).toEqual(['doctor', 'patient']);
    expect(shown().liveLines).toEqual([]);
  });

  it('settles once when pending, uploading and done all come before the stop answers', async () => {
    const id = await recording();
    page.recorder.stopAnswer = async () => {
      upload('pending', id);
      upload('uploading', id);
      await deliverRecording(mock.url, token, id);
      upload('done', id);
      await until(() => phase() === 'idle', 'the finish');
      await vi.advanceTimersByTimeAsync(2_000);
      await until(() => shown().stage === 'ready', 'the final transcript');
      return { clientId: 'client-1', durationSec: 8 };
    };
    await page.controller.stopRecording();
    await settle();
    // The transcript that came first is not sent back to "processing".
    expect([phase(), shown().stage]).toEqual(['idle', 'ready']);
    expect(await calls('POST', `/encounters/${id}/finish`)).toHaveLength(1);
  });

  it('keeps recording when the stop fails, with the wake lock asked for again', async () => {
    await recording();
    page.recorder.stopAnswer = new Error('업로드 대기 목록을 저장할 수 없습니다. (disk full)');
    await expect(page.controller.stopRecording()).rejects.toThrow('업로드 대기 목록');
    expect(phase()).toBe('recording');
    await until(() => wakeRequests === 2, 'the wake lock again');
  });

  const shortStops: Array<[string, number, boolean, string, boolean]> = [
    ['nothing recorded on a new record', 0, false, 'idle', true],
    ['0.49 s on a new record', 0.49, false, 'idle', true],
    ['0.49 s on a reopened record', 0.49, true, 'idle', false],
    ['exactly 0.5 s', 0.5, false, 'uploading', false],
  ];
  it.each(shortStops)('stop after %s', async (_name, durationSec, hadUtterances, wantPhase, emptied) => {
    const id = await recording();
    if (hadUtterances) page.record.patchRecord({ utterances: [{ id: 'f1', kind: 'final', start: 0, text: '앞서 한 말', final: true }] });
    page.recorder.stopAnswer = { clientId: 'client-1', durationSec };
    await page.controller.stopRecording();
    expect(phase()).toBe(wantPhase);
    expect(shown().id).toBe(emptied ? null : id);
    expect(page.storage.getItem('qv.session_id')).toBe(emptied ? null : id);
    const short = durationSec < 0.5;
    expect(page.toast.mock.calls).toEqual(short ? [['녹음된 내용이 없어요.', 'info']] : []);
    if (hadUtterances) expect([shown().stage, shown().utterances.length]).toEqual(['empty', 1]);
  });
});

describe('start and reopen failures', () => {
  it('returns to idle when the server cannot create the encounter', async () => {
    await mock.override({ method: 'POST', pathRegex: '^/sessions$', status: 500 });
    await expect(page.controller.startRecording()).rejects.toMatchObject({ status: 500 });
    expect([phase(), shown().id, page.recorder.count('start')]).toEqual(['idle', null, 0]);
  });

  it('keeps the new encounter on screen when the microphone cannot be opened', async () => {
    page.recorder.startAnswer = new Error('마이크를 열 수 없습니다. (busy)');
    await expect(page.controller.startRecording()).rejects.toThrow('마이크를 열 수 없습니다');
    const id = shown().id;
    expect(id).toMatch(/^[0-9a-f-]{36}$/);
    expect([phase(), shown().stage, page.storage.getItem('qv.session_id')]).toEqual(['idle', 'empty', id]);
    expect(wakeRequests).toBe(0);
  });

  it('runs the owed finishes before creating the encounter', async () => {
    const earlier = await serverEncounter();
    await deliverRecording(mock.url, token, earlier);
    page.storage.setItem('qv.pending_finish', JSON.stringify([earlier]));
    await recording();
    const order = (await mock.requests()).map((r) => `${r.method} ${r.path.replace(earlier, 'E')}`);
    expect(order.indexOf('POST /api/v1/encounters/E/finish')).toBeLessThan(order.lastIndexOf('POST /api/v1/sessions'));
    expect(page.storage.getItem('qv.pending_finish')).toBeNull();
  });

  it('waits a few seconds at most for slow owed finishes, which go on beside the recording', async () => {
    const owed = [await serverEncounter(), await serverEncounter(), await serverEncounter()];
    for (const id of owed) await deliverRecording(mock.url, token, id);
    page.storage.setItem('qv.pending_finish', JSON.stringify(owed));
    await mock.override({ method: 'POST', pathRegex: '/finish$', serve: true, delayHeadMs: 15_000 });
    const finishes = async () => (await calls('POST', '/finish')).length;
    const started = page.controller.startRecording();
    await until(async () => (await finishes()) === 1, 'the first owed finish');
    await vi.advanceTimersByTimeAsync(3_000);
    await until(() => phase() === 'recording', 'the recording, 3 s after the press');
    await started;
    expect(page.finishing.owedHere()).toEqual(owed);
    // One after another, each answered 15 s later; the recording is left alone.
    for (let answered = 1; answered <= 3; answered++) {
      await until(async () => (await finishes()) === answered, `finish ${answered}`);
      await vi.advanceTimersByTimeAsync(15_000);
    }
    await until(() => page.finishing.owedHere().length === 0, 'every owed finish made');
    expect([phase(), shown().id]).toEqual(['recording', get(page.record.controller).encounterId]);
  });

  it('reopens a finished record with its utterances and records into it again', async () => {
    const { ids } = (await mock.post('/past-records', { count: 1 })) as { ids: string[] };
    const [id] = ids;
    page.record.newRecord(id);
    await page.finishing.loadFinalTranscript(id);
    await page.controller.reopenRecording();
    expect([phase(), shown().id, shown().stage, shown().utterances.length]).toEqual(['recording', id, 'empty', 2]);
    expect(page.recorder.calls.find(([n]) => n === 'start')?.[1]).toMatchObject({ encounterId: id });
    expect(await calls('POST', `/encounters/${id}/reopen`)).toHaveLength(1);
  });

  it('owes the finish of a reopened encounter whose microphone then fails', async () => {
    const { ids } = (await mock.post('/past-records', { count: 1 })) as { ids: string[] };
    const [id] = ids;
    page.record.newRecord(id);
    await page.finishing.loadFinalTranscript(id);
    page.recorder.startAnswer = new Error('선택한 마이크를 찾을 수 없습니다.');
    await expect(page.controller.reopenRecording()).rejects.toThrow('마이크');
    expect(phase()).toBe('idle');
    expect(page.finishing.owedHere()).toEqual([id]);
    // The next pass finishes it, and the record comes back.
    await page.finishing.completeOwedEncounters();
    expect(page.finishing.owedHere()).toEqual([]);
    expect(await calls('POST', `/encounters/${id}/finish`)).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2_000);
    await until(() => shown().stage === 'ready', 'the transcript again');
  });

  it('does nothing outside idle, and reopens only a ready record', async () => {
    page.record.newRecord('9b2f1c9e-0000-4000-8000-000000000001');
    await page.controller.reopenRecording();
    await recording();
    await page.controller.startRecording();
    await page.controller.reopenRecording();
    expect((await calls('POST', '/sessions')).length).toBe(1);
    expect((await calls('POST', '/reopen')).length).toBe(0);
  });
});

describe('reactions to the native side', () => {
  it.each(['idle', 'recording', 'uploading'] as const)('takes a stop requested elsewhere only while recording (%s)', async (at) => {
    if (at !== 'idle') await recording();
    if (at === 'uploading') await page.controller.stopRecording();
    page.recorder.calls.length = 0;
    page.recorder.emit('message', { type: 'stop_requested' });
    await settle(5);
    expect(page.recorder.count('stop')).toBe(at === 'recording' ? 1 : 0);
    const told = page.toast.mock.calls.filter(([text]) => text === '다른 기기에서 녹음을 끝냈어요.');
    expect([phase(), told.length]).toEqual(at === 'recording' ? ['uploading', 1] : [at, 0]);
    if (at === 'recording') {
      expect(page.toast).toHaveBeenCalledWith('다른 기기에서 녹음을 끝냈어요.', 'info');
      expect(shown().autoEnded).toBeNull();
    }
  });

  it('shows a failed stop requested elsewhere as an error toast', async () => {
    await recording();
    page.recorder.stopAnswer = new Error('진행 중인 녹음이 없습니다.');
    page.recorder.emit('message', { type: 'stop_requested' });
    await settle(5);
    expect(page.toast).toHaveBeenLastCalledWith('진행 중인 녹음이 없습니다.', 'error');
  });

  it('keeps a recording error as the problem until the recording has run on for more than a second', async () => {
    await recording();
    page.recorder.emit('state', { state: 'recording', elapsed_sec: 10 });
    page.recorder.emit('error', { code: 'device_lost', message: '마이크 소리가 들어오지 않습니다.' });
    expect(page.toast).toHaveBeenCalledWith('마이크 소리가 들어오지 않습니다.', 'error');
    const problem = () => get(page.record.controller).problem;
    for (const [state, sec, kept] of [
      ['recording', 11, true],
      ['paused', 12, true],
      ['recording', 11.1, false],
    ] as const) {
      page.recorder.emit('state', { state, elapsed_sec: sec });
      expect([state, sec, problem() !== null]).toEqual([state, sec, kept]);
    }
  });

  it('ignores state, connection, messages and errors in idle', () => {
    page.recorder.emit('state', { state: 'recording', elapsed_sec: 5 });
    page.recorder.emit('connection', { connected: true });
    page.recorder.emit('message', { type: 'error', message: 'x' });
    page.recorder.emit('error', { code: 'audio', message: 'x' });
    expect(get(page.record.controller)).toMatchObject({ phase: 'idle', elapsedSec: 0, connected: false, error: null, problem: null });
    expect(page.toast).not.toHaveBeenCalled();
  });

  it('keeps every live line across a live reconnect, also those the lost connection never passed on', async () => {
    const id = await recording();
    const line = (k: number) => ({ id: `u${k}`, kind: 'live', start: (k - 1) * 1.2, text: `말씀 ${k} 입니다.`, final: true });
    const say = (k: number) => page.recorder.emit('message', { type: 'utterance', utterance: line(k) });
    const lines = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => line(from + i));
    // The native side forwards the server's "ready", then reports the connection.
    const connect = () => {
      page.recorder.emit('message', { type: 'ready' });
      page.recorder.emit('connection', { connected: true });
    };
    connect();
    for (let k = 1; k <= 16; k++) say(k);
    // The server made lines 17 and 18 and sent them on the connection as it went down.
    await mock.post(`/encounters/${id}`, { live_utterances: lines(1, 18) });
    page.recorder.emit('connection', { connected: false });
    connect();
    say(16); // the server may send a line again after the reconnect
    say(19);
    await until(() => shown().liveLines.length >= 19, 'the lines the old connection lost');
    await settle();
    expect(shown().liveLines.map((l) => l.text)).toEqual(lines(1, 19).map((l) => l.text));
    // Only the reconnect asks: the first connection had nothing to catch up on.
    expect((await calls('GET', `/encounters/${id}/transcript`)).map((r) => r.query.kind)).toEqual(['live']);
  });

  it('lets no stale reconnect snapshot take a line back to an older or interim text', async () => {
    const id = await recording();
    const live = (lineId: string, text: string, final: boolean) => ({ id: lineId, kind: 'live', start: Number(lineId.slice(1)), text, final });
    const say = (lineId: string, text: string, final: boolean) =>
      page.recorder.emit('message', { type: 'utterance', utterance: live(lineId, text, final) });
    page.recorder.emit('message', { type: 'ready' });
    say('u2', '말씀 이', false);
    say('u3', '말씀 셋입니다.', true);
    say('u5', '말씀 오', false);
    page.recorder.emit('connection', { connected: false });
    // The snapshot the reconnect asks for was made before the lines that come while it is on its way.
    const snapshot = [
      live('u2', '말씀 둘입니다.', true), // newer than what came live before the ask: taken
      live('u3', '말씀 삼', false), // a final line stays final
      live('u5', '말씀 오', false), // came final while the reply was on its way
      live('u6', '말씀 육', false), // came with a newer text while the reply was on its way
      live('u7', '말씀 일곱', true), // lost with the old connection: added
    ];
    await mock.override({ method: 'GET', pathRegex: `^/encounters/${id}/transcript$`, times: 1, delayHeadMs: 1_000, body: { utterances: snapshot, duration_sec: 8 } });
    page.recorder.emit('message', { type: 'ready' });
    await until(async () => (await calls('GET', `/encounters/${id}/transcript`)).length === 1, 'the snapshot asked for');
    say('u5', '말씀 다섯 마지막', true);
    say('u6', '말씀 여섯', false);
    await vi.advanceTimersByTimeAsync(1_000);
    await until(() => shown().liveLines.length === 5, 'the snapshot merged');
    expect(shown().liveLines.map((l) => [l.id, l.text, l.final])).toEqual([
      ['u2', '말씀 둘입니다.', true],
      ['u3', '말씀 셋입니다.', true],
      ['u5', '말씀 다섯 마지막', true],
      ['u6', '말씀 여섯', false],
      ['u7', '말씀 일곱', true],
    ]);
  });

  it('follows the live connection and takes a live error as the card text', async () => {
    await recording();
    page.recorder.emit('connection', { connected: true });
    page.recorder.emit('connection', { connected: false });
    page.recorder.emit('message', { type: 'error', message: '서버 점검 중' });
    page.recorder.emit('message', { type: 'unknown' });
    expect(get(page.record.controller)).toMatchObject({ connected: false, everConnected: true, error: '서버 점검 중' });
  });

  it('moves to upload_failed for its own recording, and only checks the server for another', async () => {
    const id = await recording();
    await page.controller.stopRecording();
    upload('failed', 'other-encounter', 'other-client', '서버 오류');
    await settle();
    expect(phase()).toBe('uploading');
    expect(await calls('GET', '/status')).toHaveLength(1);
    upload('failed', id, 'client-1', '병원 서버에 연결할 수 없습니다.');
    expect(get(page.record.controller)).toMatchObject({ phase: 'upload_failed', error: '병원 서버에 연결할 수 없습니다.' });
    upload('uploading', id);
    expect(get(page.record.controller)).toMatchObject({ phase: 'uploading', error: null });
    upload('failed', id, 'client-1', null);
    page.controller.dismissFailure();
    expect([phase(), shown().stage, shown().id]).toEqual(['idle', 'processing', id]);
  });

  it('finishes the encounter of a "done" that is not the current one, leaving the phase alone', async () => {
    const other = await serverEncounter();
    await deliverRecording(mock.url, token, other);
    await recording();
    upload('done', other, 'earlier-client');
    await until(async () => (await calls('POST', `/encounters/${other}/finish`)).length === 1, 'the finish');
    await settle();
    expect(phase()).toBe('recording');
    expect(get(page.uploads.uploadList).active).toEqual({ 'earlier-client': 'done' });
  });

  it('counts a voice level and a non-empty utterance of any kind as voice', async () => {
    await recording();
    const marks = page.record.recordingMarks;
    page.recorder.emit('state', { state: 'recording', elapsed_sec: 20 });
    page.recorder.emit('level', { rms: 0.011, peak: 0.2 });
    expect([marks.lastVoiceSec, get(page.record.inputLevel).rms]).toEqual([0, 0.011]);
    page.recorder.emit('level', { rms: 0.012, peak: 0.2 });
    expect(marks.lastVoiceSec).toBe(20);
    page.recorder.emit('state', { state: 'recording', elapsed_sec: 30 });
    page.recorder.emit('message', { type: 'utterance', utterance: { id: 'f9', kind: 'final', start: 3, text: '네', final: true } });
    expect([marks.lastVoiceSec, shown().liveLines]).toEqual([30, []]);
  });
});

describe('a queued recording deleted from the uploads page', () => {
  const queued = (clientId: string, encounterId: string) => ({
    client_id: clientId,
    encounter_id: encounterId,
    duration_sec: 12,
    created_at: '2026-03-02T09:00:00Z',
    attempts: 1,
    last_error: null,
  });

  /** Records (into a reopened past record when asked), stops, and lets the upload fail. */
  async function failedUpload(reopened: boolean): Promise<string> {
    let id: string;
    if (reopened) {
      [id] = ((await mock.post('/past-records', { count: 1 })) as { ids: string[] }).ids;
      page.record.newRecord(id);
      await page.finishing.loadFinalTranscript(id);
      await page.controller.reopenRecording();
    } else {
      id = await recording();
    }
    page.recorder.emit('message', { type: 'utterance', utterance: { id: 'l1', kind: 'live', start: 0, text: '기침이 나요', final: true } });
    await page.controller.stopRecording();
    page.recorder.pending = [queued('client-1', id), queued('other-client', 'other-encounter')];
    await page.uploads.refreshPendingUploads();
    upload('failed', id);
    expect(phase()).toBe('upload_failed');
    return id;
  }

  it.each([
    // case, reopened, "나중에 하기" first, client deleted, then: phase, record kept, stage, utterances, live lines
    ['put off, then deleted', false, true, 'client-1', 'idle', false, 'empty', 0, 0],
    ['deleted with its failure card still up', false, false, 'client-1', 'idle', false, 'empty', 0, 0],
    ['of a reopened record, put off', true, true, 'client-1', 'idle', true, 'empty', 2, 0],
    ['of another recording', false, true, 'other-client', 'idle', true, 'processing', 0, 1],
    ['of another recording, the failure card up', false, false, 'other-client', 'upload_failed', true, 'processing', 0, 1],
  ] as const)('%s', async (_, reopened, putOff, deleted, phaseAfter, kept, stage, utterances, liveLines) => {
    const id = await failedUpload(reopened);
    if (putOff) page.controller.dismissFailure();
    page.recorder.pending = [queued('client-1', id), queued('other-client', 'other-encounter')].filter((q) => q.client_id !== deleted);
    await page.uploads.discardPendingUpload(deleted);
    expect([phase(), shown().id, shown().stage, shown().utterances.length, shown().liveLines.length]).toEqual([
      phaseAfter,
      kept ? id : null,
      stage,
      utterances,
      liveLines,
    ]);
    expect(page.storage.getItem('qv.session_id')).toBe(kept ? id : null);
    const changes = async () =>
      (await mock.requests()).filter((r) => r.path.includes(id) && r.method !== 'GET' && !r.path.endsWith('/reopen'));
    if (!reopened || deleted !== 'client-1') {
      // Nothing is asked of the server about the encounter: it stays there as it was.
      await settle();
      expect(await changes()).toEqual([]);
      return;
    }
    // The reopened encounter would stay open on the server: its finish is owed and made at once,
    // and the record comes back with what it held before.
    await until(async () => (await changes()).length === 1, 'the finish of the reopened encounter');
    expect((await changes()).map((r) => r.path)).toEqual([`/api/v1/encounters/${id}/finish`]);
    await until(() => page.finishing.owedHere().length === 0, 'the owed finish crossed off');
    await vi.advanceTimersByTimeAsync(2_000);
    await until(() => shown().stage === 'ready', 'the transcript again');
    expect(shown().utterances.length).toBe(2);
  });

  it('owes the finish of a reopened encounter whose recording is deleted after it left the screen', async () => {
    const id = await failedUpload(true);
    page.controller.dismissFailure();
    page.record.newRecord(null);
    page.recorder.pending = [queued('other-client', 'other-encounter')];
    await page.uploads.discardPendingUpload('client-1');
    await until(async () => (await calls('POST', `/encounters/${id}/finish`)).length === 1, 'the owed finish');
    await until(() => page.finishing.owedHere().length === 0, 'the owed finish crossed off');
    const encounter = (await (await fetch(`${mock.url}/api/v1/encounters/${id}`, { headers: { Authorization: `Bearer ${token}` } })).json()) as { status: string };
    expect(encounter.status).not.toBe('recording');
  });

  it('a refused deletion leaves the waiting record as it was', async () => {
    const id = await failedUpload(false);
    page.controller.dismissFailure();
    page.recorder.discardAnswer = new Error('지금 서버로 올리고 있는 녹음은 지울 수 없습니다. 올리기가 끝난 뒤에 다시 시도해 주세요.');
    await expect(page.uploads.discardPendingUpload('client-1')).rejects.toThrow('지울 수 없습니다');
    expect([phase(), shown().id, shown().stage]).toEqual(['idle', id, 'processing']);
  });
});

describe('live lines', () => {
  const u = (id: string, start: number, text: string, kind = 'live') => ({ id, kind, start, text, final: false });
  const rows: Array<[string, Array<ReturnType<typeof u>>, string[]]> = [
    ['appends in start order', [u('a', 1, 'x'), u('b', 2, 'y'), u('c', 0.5, 'z')], ['c', 'a', 'b']],
    ['keeps arrival order for equal starts', [u('a', 1, 'x'), u('b', 1, 'y'), u('c', 1, 'z')], ['a', 'b', 'c']],
    ['replaces a line in place', [u('a', 1, 'x'), u('b', 2, 'y'), u('a', 5, 'x2')], ['a:x2', 'b']],
    ['removes a line whose text empties', [u('a', 1, 'x'), u('b', 2, 'y'), u('a', 1, '  ')], ['b']],
    ['ignores an empty text with an unknown id', [u('a', 1, 'x'), u('q', 0, '')], ['a']],
    ['shows no line of another kind', [u('a', 1, 'x', 'final')], []],
  ];
  it.each(rows)('%s', async (_name, utterances, want) => {
    await recording();
    for (const one of utterances) page.liveLines.mergeLiveUtterance(one);
    const lines = shown().liveLines.map((l) => (want.some((w) => w.includes(':')) && l.id === 'a' ? `a:${l.text}` : l.id));
    expect(lines).toEqual(want);
  });

  it('drops lines of a recording whose record is no longer on screen', async () => {
    await recording();
    page.record.newRecord(null);
    page.liveLines.mergeLiveUtterance(u('a', 1, 'x'));
    expect(shown().liveLines).toEqual([]);
  });
});
