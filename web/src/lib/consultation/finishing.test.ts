// Finishing, the owed-finish list across reloads, the wait for the final transcript and the
// restore at start, against the mock clinic server.

import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { startMock, type MockServer } from '../../../tests/mock';
import { deliverRecording, loadPage, mockForEachTest, settle, until, type Page } from '../../../tests/page';

vi.mock('../toast', () => ({ toast: vi.fn() }));

let mock: MockServer;
let token: string;
let page: Page;

const server = mockForEachTest({ finalizeDelayMs: 1_000 });
beforeEach(async () => {
  ({ mock, token } = server);
  page = await loadPage({ serverUrl: mock.url, token });
});

const shown = () => get(page.record.record);
const phase = () => get(page.record.controller).phase;
const call = (method: string, path: string) =>
  fetch(`${mock.url}/api/v1${path}`, { method, headers: { Authorization: `Bearer ${token}` } });
const finishes = async (id: string) =>
  (await mock.requests()).filter((r) => r.method === 'POST' && r.path === `/api/v1/encounters/${id}/finish`).length;

/** An encounter on the server with a delivered recording, ready to be finished. */
async function uploaded(): Promise<string> {
  const id = (await (await call('POST', '/sessions')).json()).id;
  await deliverRecording(mock.url, token, id);
  return id;
}

describe('finishing an encounter', () => {
  // name, the finish's fault, stays owed, phase after (when current), toast
  const rows: Array<[string, Record<string, unknown> | null, boolean, string, string | null]> = [
    ['accepted', null, false, 'idle', null],
    ['cut off', { drop: 'before-head' }, true, 'finish_failed', null],
    ['answered 409', { status: 409 }, false, 'idle', null],
    ['answered 500', { status: 500 }, true, 'idle', '병원 서버에서 오류가 났습니다.'],
    ['answered 429', { status: 429 }, true, 'idle', '요청이 너무 많습니다. 잠시 뒤에 다시 해 주세요.'],
    ['answered 401', { status: 401 }, true, 'idle', '로그인이 필요합니다.'],
    ['answered 404', { status: 404 }, false, 'idle', '찾을 수 없습니다.'],
  ];
  for (const current of [true, false]) {
    it.each(rows)(`${current ? 'current' : 'not current'}: %s`, async (_name, fault, owed, phaseAfter, toastText) => {
      const id = await uploaded();
      if (fault) await mock.override({ method: 'POST', pathRegex: '/finish$', ...fault });
      if (current) {
        page.record.newRecord(id);
        page.record.patchController({ phase: 'uploading', encounterId: id, clientId: 'c1' });
      }
      await page.finishing.completeEncounter(id);
      expect(page.finishing.owedHere()).toEqual(owed ? [id] : []);
      expect(phase()).toBe(current ? phaseAfter : 'idle');
      if (current && phaseAfter === 'finish_failed') {
        expect(get(page.record.controller).error).toBe(
          '녹음은 올렸지만 병원 서버에 연결이 끊겼어요. 다시 연결되면 대화 내용을 정리해요.',
        );
      }
      expect(page.toast.mock.calls).toEqual(toastText ? [[toastText, 'error']] : []);
      // Only a record on screen is followed to its transcript, and not after a cut-off finish.
      expect(shown().stage).toBe(current && phaseAfter !== 'finish_failed' ? 'processing' : 'empty');
    });
  }

  it('makes a refused finish again after 15, 30, 60, 120 s and then every 240 s, shows the refusal once, and waits for the transcript only once taken', async () => {
    const id = await uploaded();
    await mock.override({ method: 'POST', pathRegex: '/finish$', status: 500, times: 6 });
    page.record.newRecord(id);
    page.record.patchController({ phase: 'uploading', encounterId: id, clientId: 'c1' });
    await page.finishing.completeEncounter(id);
    const steps: Array<[number, number]> = [
      [15_000, 2],
      [30_000, 3],
      [60_000, 4],
      [120_000, 5],
      [240_000, 6],
      [240_000, 7],
    ];
    for (const [wait, made] of steps) {
      await vi.advanceTimersByTimeAsync(wait - 1);
      await settle();
      expect(await finishes(id)).toBe(made - 1);
      await vi.advanceTimersByTimeAsync(1);
      await until(async () => (await finishes(id)) === made, `attempt ${made}`);
    }
    await until(() => page.finishing.owedHere().length === 0, 'the finish taken');
    expect(page.toast.mock.calls).toEqual([['병원 서버에서 오류가 났습니다.', 'error']]);
    const looks = (await mock.requests()).filter((r) => r.method === 'GET' && r.path === `/api/v1/encounters/${id}`);
    expect([phase(), shown().stage, looks.length]).toEqual(['idle', 'processing', 0]);
    await vi.advanceTimersByTimeAsync(2_000);
    await until(() => shown().stage === 'ready', 'the final transcript');
  });

  it('makes no refused finish again while nobody is logged in, and again after the next login', async () => {
    const id = await uploaded();
    await mock.override({ method: 'POST', pathRegex: '/finish$', status: 500, times: 1 });
    await page.finishing.completeEncounter(id);
    page.settings.setAuth(null, null);
    await vi.advanceTimersByTimeAsync(15_000);
    await settle();
    expect(await finishes(id)).toBe(1);
    page.settings.setAuth(token, null);
    await page.finishing.completeOwedEncounters();
    expect([await finishes(id), page.finishing.owedHere()]).toEqual([2, []]);
  });

  it('stops the wait for the transcript while a refused finish is owed, and lets a new recording start', async () => {
    const screen = await import('../pages/working_screen');
    const start = () => {
      const view = get(screen.screenConditions);
      return [view.card, screen.bigButtonState(view, phase(), false, false).disabled];
    };
    const id = await uploaded();
    page.record.newRecord(id);
    page.finishing.pollUntilFinal(id); // a wait already running, as after a reload
    await mock.override({ method: 'POST', pathRegex: '/finish$', status: 500, times: 1 });
    await page.finishing.completeEncounter(id);
    expect([shown().stage, page.finishing.owedHere()]).toEqual(['processing', [id]]);
    expect(start()).toEqual(['processing', false]);
    await vi.advanceTimersByTimeAsync(10_000);
    await settle();
    const looks = (await mock.requests()).filter((r) => r.method === 'GET' && r.path === `/api/v1/encounters/${id}`);
    expect(looks).toHaveLength(0);

    // The start makes the owed finish first, then records the next patient.
    await page.controller.startRecording();
    expect(await finishes(id)).toBe(2);
    expect([phase(), page.finishing.owedHere(), shown().id === id]).toEqual(['recording', [], false]);
  });

  it('makes an owed finish once when two passes overlap', async () => {
    const id = await uploaded();
    page.storage.setItem('qv.pending_finish', JSON.stringify([id]));
    await mock.override({ method: 'POST', pathRegex: '/finish$', serve: true, delayHeadMs: 5_000, times: 1 });
    const first = page.finishing.completeOwedEncounters();
    await until(async () => (await finishes(id)) === 1, 'the first pass');
    const second = page.finishing.completeOwedEncounters();
    await vi.advanceTimersByTimeAsync(5_000);
    await Promise.all([first, second]);
    expect([await finishes(id), page.finishing.owedHere()]).toEqual([1, []]);
  });

  it('makes an owed finish after a reload once the server is back, exactly once', async () => {
    const storage = page.storage;
    const id = await uploaded();
    await mock.override({ method: 'POST', pathRegex: '/finish$', drop: 'before-head' });
    page.record.newRecord(id);
    page.record.patchController({ phase: 'uploading', encounterId: id, clientId: 'c1' });
    await page.finishing.completeEncounter(id);
    expect([phase(), page.finishing.owedHere()]).toEqual(['finish_failed', [id]]);

    // The page is reloaded; the list comes back from storage. The stored record is still
    // "recording" on the server when it is looked at, as its finish is made only after that look:
    // it stays on screen, waiting for its final transcript.
    page = await loadPage({ serverUrl: mock.url, storage });
    page.controller.wireRecorderEvents();
    page.reachability.startReachabilityWatch();
    await page.restore.restoreAtStart();
    expect(page.finishing.owedHere()).toEqual([]);
    expect(await finishes(id)).toBe(2); // the one cut off, then the one made now
    expect([shown().id, shown().stage, page.storage.getItem('qv.session_id')]).toEqual([id, 'processing', id]);
    await vi.advanceTimersByTimeAsync(2_000);
    expect((await (await call('GET', `/encounters/${id}`)).json()).status).toBe('review');
    await until(() => shown().stage === 'ready', 'the final transcript');
    expect(shown().id).toBe(id);
    // Coming back online later has nothing left to finish.
    page.reachability.setReachable(false);
    page.reachability.setReachable(true);
    await settle();
    expect(await finishes(id)).toBe(2);
  });

  it('goes from finish_failed to finishing again when the server comes back', async () => {
    page.controller.wireRecorderEvents();
    page.reachability.startReachabilityWatch();
    const id = await uploaded();
    await mock.override({ method: 'POST', pathRegex: '/finish$', drop: 'before-head' });
    page.record.newRecord(id);
    page.record.patchController({ phase: 'uploading', encounterId: id, clientId: 'c1' });
    page.recorder.emit('upload', { client_id: 'c1', encounter_id: id, state: 'done', error: null });
    await until(() => phase() === 'finish_failed', 'the cut-off finish');
    expect(get(page.reachability.reachability).reachable).toBe(false);
    page.reachability.setReachable(true);
    await until(() => phase() === 'idle' && page.finishing.owedHere().length === 0, 'the finish made');
    expect(await finishes(id)).toBe(2);
  });

  it('leaves an owed encounter whose recording is still queued, and one when the queue cannot be read', async () => {
    const queued = await uploaded();
    const delivered = await uploaded();
    page.storage.setItem('qv.pending_finish', JSON.stringify([queued, delivered]));
    page.recorder.pending = new Error('앱에서 오류가 났습니다.');
    await page.finishing.completeOwedEncounters();
    expect([await finishes(queued), await finishes(delivered)]).toEqual([0, 0]);

    page.recorder.pending = [
      { client_id: 'c1', encounter_id: queued, duration_sec: 1, created_at: '', attempts: 2, last_error: null },
    ];
    await page.finishing.completeOwedEncounters();
    expect([await finishes(queued), await finishes(delivered)]).toEqual([0, 1]);
    expect(page.finishing.owedHere()).toEqual([queued]);
  });
});

describe('waiting for the final transcript', () => {
  async function polled(id: string) {
    page.record.newRecord(id);
    page.finishing.pollUntilFinal(id);
  }
  const looks = async (id: string) =>
    (await mock.requests()).filter((r) => r.method === 'GET' && r.path === `/api/v1/encounters/${id}`).length;

  it('looks every 2 s until the encounter is final', async () => {
    const id = await uploaded();
    await mock.config({ finalizeDelayMs: 7_000 });
    await call('POST', `/encounters/${id}/finish`);
    await polled(id);
    for (let n = 1; n <= 3; n++) {
      await vi.advanceTimersByTimeAsync(2_000);
      await until(async () => (await looks(id)) === n, `look ${n}`);
      expect(shown().stage).toBe('processing');
    }
    await vi.advanceTimersByTimeAsync(2_000);
    await until(() => shown().stage === 'ready', 'the transcript');
    expect(await looks(id)).toBe(4);
  });

  it.each([
    ['with its error', '받아 적기에 실패했습니다.', '받아 적기에 실패했습니다.'],
    ['without an error text', null, '대화 내용을 정리하지 못했어요.'],
  ])('shows a failed finalisation %s', async (_name, error, text) => {
    const id = await uploaded();
    await mock.post(`/encounters/${id}`, { status: 'processing', job: { kind: 'finalize', status: 'failed', error } });
    await polled(id);
    await vi.advanceTimersByTimeAsync(2_000);
    await until(() => shown().stage === 'failed', 'the failed stage');
    expect(shown().error).toBe(text);
  });

  it.each([[404], [410]])('empties the record when the encounter answers %i', async (status) => {
    const id = await uploaded();
    await mock.override({ pathRegex: `^/encounters/${id}$`, status });
    await polled(id);
    expect(page.storage.getItem('qv.session_id')).toBe(id);
    await vi.advanceTimersByTimeAsync(2_000);
    await until(() => shown().id === null, 'the emptied record');
    expect(page.storage.getItem('qv.session_id')).toBeNull();
  });

  it('goes on looking after other failures, and stops for good when a newer poll starts', async () => {
    const id = await uploaded();
    await mock.override({ pathRegex: `^/encounters/${id}$`, status: 503, times: 1 });
    await polled(id);
    await vi.advanceTimersByTimeAsync(2_000);
    await until(async () => (await looks(id)) === 1, 'the failed look');
    page.finishing.pollUntilFinal(id); // supersedes the first
    await vi.advanceTimersByTimeAsync(2_000);
    await settle();
    expect(await looks(id)).toBe(2); // one look per 2 s, from the newer poll only
    page.record.newRecord(null);
    await vi.advanceTimersByTimeAsync(10_000);
    await settle();
    expect(await looks(id)).toBe(2);
  });

  it('finishes again from the failed card, and shows a refusal as a toast', async () => {
    const id = await uploaded();
    await polled(id);
    await page.finishing.finishAgain();
    expect(await finishes(id)).toBe(1);
    await vi.advanceTimersByTimeAsync(2_000);
    await until(() => shown().stage === 'ready', 'the transcript');
    await page.finishing.finishAgain();
    expect(page.toast).toHaveBeenCalledWith('이미 마무리된 진료입니다.', 'error');
    expect(page.finishing.owedHere()).toEqual([]);
  });
});

describe('the restore at start', () => {
  it('takes over a native recording, which wins over the stored record', async () => {
    const id = (await (await call('POST', '/sessions')).json()).id;
    const stored = await uploaded();
    page.settings.setSessionId(stored);
    page.recorder.statusAnswer = { clientId: 'c9', encounterId: id, state: 'paused', elapsedSec: 950 };
    page.controller.wireRecorderEvents();
    await page.restore.restoreAtStart();
    expect(get(page.record.controller)).toMatchObject({
      phase: 'recording',
      encounterId: id,
      clientId: 'c9',
      elapsedSec: 950,
      connected: true,
      everConnected: true,
    });
    expect([shown().id, page.record.ownEncounters.has(id), page.record.recordingMarks.chimePlayed]).toEqual([id, true, true]);
    expect(page.recorder.count('retryUploads')).toBe(1);
    const gets = (await mock.requests()).filter((r) => r.path === `/api/v1/encounters/${stored}`);
    expect(gets).toHaveLength(0);
    expect((await mock.requests()).some((r) => r.path.endsWith(`${id}/transcript`) && r.query.kind === 'live')).toBe(true);
  });

  // name, what the stored encounter is made to answer, stage after, stored id kept
  const rows: Array<[string, Record<string, unknown> | 'finished' | 'processing' | 'recording' | 'owed', string, boolean]> = [
    ['processing', 'processing', 'processing', true],
    ['review', 'finished', 'ready', true],
    ['still recording', 'recording', 'empty', false],
    ['still recording, its finish owed', 'owed', 'processing', true],
    ['gone (404)', { status: 404 }, 'empty', false],
    ['deleted (410)', { status: 410 }, 'empty', false],
    ['unreachable', { drop: 'before-head' }, 'empty', true],
  ];
  it.each(rows)('shows the stored record again when it is %s', async (_name, answer, stage, kept) => {
    const id = await uploaded();
    if (answer === 'finished' || answer === 'processing') await call('POST', `/encounters/${id}/finish`);
    if (answer === 'finished') await vi.advanceTimersByTimeAsync(1_000);
    if (answer === 'owed') page.storage.setItem('qv.pending_finish', JSON.stringify([id]));
    if (typeof answer === 'object') await mock.override({ pathRegex: `^/encounters/${id}$`, ...answer });
    if (answer === 'finished') await mock.post(`/encounters/${id}`, { charts: { status: 'ready', soap_text: 'S: 기침', detail_text: 'CC: 기침' } });
    page.settings.setSessionId(id);
    await page.restore.restoreAtStart();
    expect(shown().stage).toBe(stage);
    expect(shown().id).toBe(stage === 'empty' ? null : id);
    expect(page.storage.getItem('qv.session_id')).toBe(kept ? id : null);
    expect(page.recorder.count('retryUploads')).toBe(1);
    if (answer === 'finished') expect(shown().charts).toEqual({ status: 'ready', soap: 'S: 기침', detail: 'CC: 기침', error: null });
  });

  it.each([
    ['another record is opened', (other: string) => page.record.newRecord(other), 'other'],
    ['a recording is starting', () => page.record.patchController({ phase: 'starting' }), null],
  ] as const)('leaves the stored record unshown when %s while it is looked up', async (_name, meanwhile, want) => {
    const id = await uploaded();
    const other = await uploaded();
    await call('POST', `/encounters/${id}/finish`);
    page.settings.setSessionId(id);
    await mock.override({ pathRegex: `^/encounters/${id}$`, serve: true, delayHeadMs: 150, times: 1 });
    const reload = page.restore.reloadLastRecord();
    await until(async () => (await mock.requests()).some((r) => r.path === `/api/v1/encounters/${id}`), 'the look sent');
    meanwhile(other);
    await vi.advanceTimersByTimeAsync(150);
    await reload;
    await vi.advanceTimersByTimeAsync(4_000);
    await settle();
    expect([shown().id, shown().stage]).toEqual([want === 'other' ? other : null, 'empty']);
  });

  it('restores again after a logout and a new login', async () => {
    const { id } = (await mock.post('/other-device', {})) as { id: string };
    await page.restore.restoreAtStart();
    await until(() => get(page.watchers.otherDevice).id === id, 'the watch');
    page.restore.clearOnLogout();
    page.settings.setAuth(null, null);
    expect([get(page.watchers.otherDevice).id, shown().id]).toEqual([null, null]);
    await vi.advanceTimersByTimeAsync(5_000);
    await settle();
    const polls = (await mock.requests()).filter((r) => r.path === '/api/v1/sessions/active').length;
    expect(polls).toBe(1);

    // A new login: the page's own list of encounters keeps the one already watched out.
    page.settings.setAuth(await mock.login(), null);
    const { id: next } = (await mock.post('/other-device', {})) as { id: string };
    await page.restore.restoreAtStart();
    await until(() => get(page.watchers.otherDevice).id === next, 'the watch after login');
    expect(page.recorder.count('retryUploads')).toBe(2);
  });
});

describe('another login after a 401', () => {
  const NURSE = { username: 'nurse', password: 'nurse-password', display_name: '박간호' };
  async function loginAs(server: MockServer, who: { username: string; password: string }) {
    const reply = await fetch(`${server.url}/api/v1/auth/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ ...who, device_name: 'test' }),
    });
    return (await reply.json()).token as string;
  }
  const doctor = { username: 'doctor', password: 'password' };
  const looks = async (id: string) =>
    (await mock.requests()).filter((r) => r.method === 'GET' && r.path === `/api/v1/encounters/${id}`).length;

  /** The 401 rule, as any call the server no longer takes the token for sets it off. */
  async function loginRunsOut() {
    await mock.override({ pathRegex: '^/status$', status: 401, times: 1 });
    await page.reachability.checkServer();
    expect(get(page.settings.appSettings).token).toBeNull();
  }

  // name, the next login, the record and the list stay
  const rows: Array<[string, 'same' | 'another user' | 'another server', boolean]> = [
    ['the same user on the same server', 'same', true],
    ['another user on the same server', 'another user', false],
    ['the same user name on another server', 'another server', false],
  ];
  it.each(rows)('%s', async (_name, next, kept) => {
    await mock.post('/users', NURSE);
    const { ids } = (await mock.post('/past-records', { count: 2 })) as { ids: string[] };
    page.settings.setAuth(token, { username: 'doctor' });
    page.settings.setSessionId(ids[0]);
    await page.restore.restoreAtStart();
    await page.past.openPastRecords();
    expect([shown().stage, get(page.past.pastRecords).items.length]).toEqual(['ready', 2]);
    page.past.closePastRecords();
    await loginRunsOut();

    const other = next === 'another server' ? await startMock() : null;
    try {
      if (other) page.settings.setServerUrl(other.url);
      const nextToken = await loginAs(other ?? mock, next === 'another user' ? NURSE : doctor);
      page.settings.setAuth(nextToken, { username: next === 'another user' ? 'nurse' : 'doctor' });
      await page.restore.restoreAtStart();
      const held = [shown().id, shown().utterances.length > 0, get(page.past.pastRecords).items.length];
      expect(held).toEqual(kept ? [ids[0], true, 2] : [null, false, 0]);
      expect(page.storage.getItem('qv.session_id')).toBe(kept ? ids[0] : null);
    } finally {
      await other?.close();
    }
  });

  it.each([
    ['uploading', false],
    ['finish_failed', false],
    ['recording', true],
  ] as const)("another user's login in phase %s keeps the earlier record: %s", async (phaseThen, recordKept) => {
    await mock.post('/users', NURSE);
    page.settings.setAuth(token, { username: 'doctor' });
    await page.restore.restoreAtStart();
    const id = await uploaded();
    page.record.newRecord(id);
    page.record.patchController({ phase: phaseThen, encounterId: id, clientId: 'c1' });
    await loginRunsOut();
    page.settings.setAuth(await loginAs(mock, NURSE), { username: 'nurse' });
    await page.restore.restoreAtStart();
    // The upload goes on for its own account; a failure card of the earlier account goes.
    const phaseAfter = phaseThen === 'finish_failed' ? 'idle' : phaseThen;
    expect([phase(), shown().id]).toEqual([phaseAfter, recordKept ? id : null]);
  });

  it('ends the wait for the transcript at a 401, and waits again after the same user logs in', async () => {
    const id = await uploaded();
    await call('POST', `/encounters/${id}/finish`);
    await mock.config({ finalizeDelayMs: 60_000 });
    page.settings.setAuth(token, { username: 'doctor' });
    await page.restore.restoreAtStart();
    page.record.newRecord(id);
    page.finishing.pollUntilFinal(id);
    await mock.override({ pathRegex: `^/encounters/${id}$`, status: 401, times: 1 });
    await vi.advanceTimersByTimeAsync(2_000);
    await until(() => get(page.settings.appSettings).token === null, 'the login gone');
    const seen = await looks(id);
    await vi.advanceTimersByTimeAsync(20_000);
    await settle();
    expect(await looks(id)).toBe(seen);

    page.settings.setAuth(await loginAs(mock, doctor), { username: 'doctor' });
    await page.restore.restoreAtStart();
    await mock.config({ finalizeDelayMs: 0 });
    await vi.advanceTimersByTimeAsync(60_000);
    await until(() => shown().stage === 'ready', 'the transcript after the login');
    expect(shown().id).toBe(id);
  });
});

describe('owed finishes belong to their server and account', () => {
  it('makes an owed finish only on the server it was owed to, bare stored ids included', async () => {
    const other = await startMock();
    try {
      const cutOff = await uploaded();
      const stored = await uploaded();
      await mock.override({ method: 'POST', pathRegex: '/finish$', drop: 'before-head', times: 1 });
      await page.finishing.completeEncounter(cutOff);
      const list = JSON.parse(page.storage.getItem('qv.pending_finish')!);
      page.storage.setItem('qv.pending_finish', JSON.stringify([...list, stored]));
      expect(page.finishing.owedHere()).toEqual([cutOff, stored]);

      page.settings.setServerUrl(other.url);
      page.settings.setAuth(await other.login(), null);
      expect(page.finishing.owedHere()).toEqual([]);
      await page.finishing.completeOwedEncounters();
      expect((await other.requests()).filter((r) => r.path.endsWith('/finish'))).toHaveLength(0);

      page.settings.setServerUrl(mock.url);
      page.settings.setAuth(token, null);
      await page.finishing.completeOwedEncounters();
      expect([await finishes(cutOff), await finishes(stored), page.finishing.owedHere()]).toEqual([2, 1, []]);
      for (const id of [cutOff, stored]) {
        expect((await (await call('GET', `/encounters/${id}`)).json()).status).not.toBe('recording');
      }
    } finally {
      await other.close();
    }
  });

  it("leaves one user's owed finish to that user on the same server", async () => {
    await mock.post('/users', { username: 'nurse', password: 'nurse-password', display_name: '박간호' });
    const id = await uploaded();
    page.settings.setAuth(token, { username: 'doctor' });
    await mock.override({ method: 'POST', pathRegex: '/finish$', status: 503, body: { error: { code: 'busy', message: '바빠요' } }, times: 1 });
    await page.finishing.completeEncounter(id);
    expect(page.finishing.owedHere()).toEqual([id]);

    const reply = await fetch(`${mock.url}/api/v1/auth/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: 'nurse', password: 'nurse-password', device_name: 'test' }),
    });
    page.settings.setAuth((await reply.json()).token, { username: 'nurse' });
    await page.finishing.completeOwedEncounters();
    await vi.advanceTimersByTimeAsync(15_000);
    await settle();
    expect([await finishes(id), page.finishing.owedHere()]).toEqual([1, []]);
    expect(page.toast.mock.calls).toEqual([['바빠요', 'error']]);

    page.settings.setAuth(token, { username: 'doctor' });
    await page.finishing.completeOwedEncounters();
    expect([await finishes(id), page.finishing.owedHere()]).toEqual([2, []]);
  });
});
