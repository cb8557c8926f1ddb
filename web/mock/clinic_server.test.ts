// The mock's own behaviour that the native tests rely on: uploads, the encounter states, the live
// socket and its faults; and the state file that development runs keep it in.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import { silentWav, startMock, type MockServer } from '../tests/mock';

let mock: MockServer;
let token: string;

beforeAll(async () => {
  mock = await startMock({ finalizeDelayMs: 50, chartDelayMs: 50 });
});
afterAll(() => mock.close());
beforeEach(async () => {
  await mock.reset();
  await mock.config({ finalizeDelayMs: 50, chartDelayMs: 50 });
  token = await mock.login();
});

async function call(method: string, path: string, body?: unknown | FormData) {
  const init: RequestInit = { method, headers: { Authorization: `Bearer ${token}` } };
  if (body instanceof FormData) init.body = body;
  else if (body !== undefined) {
    init.body = JSON.stringify(body);
    (init.headers as Record<string, string>)['Content-Type'] = 'application/json';
  }
  const response = await fetch(`${mock.url}/api/v1${path}`, init);
  const text = await response.text();
  return { status: response.status, body: text ? JSON.parse(text) : undefined, headers: response.headers };
}

const newEncounter = async () => (await call('POST', '/sessions')).body.id as string;
/** An encounter that has received a recording, so that it can be finished. */
const recordedEncounter = async () => {
  const id = await newEncounter();
  await call('POST', `/encounters/${id}/recordings`, nativeUpload(crypto.randomUUID(), silentWav(0.2)));
  return id;
};
const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** The native uploader's form: duration_sec, client_id, file. */
function nativeUpload(clientId: string, wav: Uint8Array, overrides: { filename?: string; type?: string } = {}) {
  const form = new FormData();
  form.append('duration_sec', (wav.length - 44) / 32000 + '');
  form.append('client_id', clientId);
  form.append(
    'file',
    new Blob([wav as BlobPart], { type: overrides.type ?? 'audio/wav' }),
    overrides.filename ?? `${clientId}.wav`,
  );
  return form;
}

const CLIENT = '7d444840-9dc0-11d1-b245-5ffdce74fad2';

describe('recording uploads', () => {
  it('stores by client id: a repeat is counted and answered the same way', async () => {
    const id = await newEncounter();
    const first = await call('POST', `/encounters/${id}/recordings`, nativeUpload(CLIENT, silentWav(1)));
    const again = await call('POST', `/encounters/${id}/recordings`, nativeUpload(CLIENT, silentWav(1)));
    expect([first.status, again.status]).toEqual([201, 201]);
    expect(again.body.id).toBe(first.body.id);
    const [upload] = (await mock.requests()).filter((r) => r.path.endsWith('/recordings'));
    expect(upload.parts?.map((p) => p.name)).toEqual(['duration_sec', 'client_id', 'file']);
    expect(upload.parts?.[2]).toMatchObject({ filename: `${CLIENT}.wav`, type: 'audio/wav', size: 44 + 32000 });
  });

  const stereo = silentWav(0.1);
  new DataView(stereo.buffer).setUint16(22, 2, true);
  const cut = silentWav(0.1).slice(0, 60);
  const rows: Array<[string, () => FormData]> = [
    ['a stereo file', () => nativeUpload(CLIENT, stereo)],
    ['a data length that is not the file size', () => nativeUpload(CLIENT, cut)],
    ['a file name other than the client id', () => nativeUpload(CLIENT, silentWav(0.1), { filename: 'a.wav' })],
    ['another content type', () => nativeUpload(CLIENT, silentWav(0.1), { type: 'audio/mpeg' })],
    ['a client id that is no UUID', () => nativeUpload('abc', silentWav(0.1), { filename: 'abc.wav' })],
  ];
  it.each(rows)('refuses %s with an error body', async (_name, form) => {
    const id = await newEncounter();
    const reply = await call('POST', `/encounters/${id}/recordings`, form());
    expect(reply.status).toBe(400);
    expect(reply.body.error.code).toBe('bad_request');
  });

  it('answers 410 for a deleted encounter and the configured status when asked', async () => {
    const id = await newEncounter();
    expect((await call('DELETE', `/encounters/${id}`)).status).toBe(204);
    expect((await call('POST', `/encounters/${id}/recordings`, nativeUpload(CLIENT, silentWav(0.1)))).status).toBe(410);
    await mock.config({ uploadStatus: 413 });
    const other = await newEncounter();
    const reply = await call('POST', `/encounters/${other}/recordings`, nativeUpload(CLIENT, silentWav(0.1)));
    expect([reply.status, reply.body.error.message]).toEqual([413, '파일이 너무 큽니다.']);
  });

  it('resets mid-body, delays a real answer, goes away for a while and lists what it kept', async () => {
    const id = await newEncounter();
    const path = `/encounters/${id}/recordings`;
    await mock.override({ method: 'POST', pathRegex: '/recordings$', drop: 'mid-body', afterBytes: 1000 });
    await expect(call('POST', path, nativeUpload(CLIENT, silentWav(1)))).rejects.toThrow();
    await mock.override({ method: 'POST', pathRegex: '/recordings$', serve: true, delayHeadMs: 300 });
    const started = Date.now();
    const served = await call('POST', path, nativeUpload(CLIENT, silentWav(1)));
    expect(served.status).toBe(201);
    expect(Date.now() - started).toBeGreaterThanOrEqual(290);
    const kept = (await (await fetch(`${mock.url}/__mock/recordings/${id}`)).json()) as Array<Record<string, unknown>>;
    expect(kept).toEqual([expect.objectContaining({ client_id: CLIENT, id: served.body.id, count: 1, size: 44 + 32000 })]);
    await mock.post('/outage', { ms: 300 });
    await expect(call('GET', '/auth/me')).rejects.toThrow();
    await wait(350);
    expect((await call('GET', '/auth/me')).status).toBe(200);
    const logged = (await mock.requests()).filter((r) => r.path.endsWith('/recordings'));
    expect(logged.map((r) => (r as { dropped?: string }).dropped ?? r.status)).toEqual(['mid-body', 201]);
  });
});

describe('encounter states', () => {
  it('finishes once, becomes review with a transcript, makes charts and applies corrections', async () => {
    const id = await recordedEncounter();
    // Long enough that a loaded machine still sees the processing state between the calls.
    await mock.config({ finalizeDelayMs: 1_000 });
    expect((await call('POST', `/encounters/${id}/finish`)).status).toBe(200);
    expect((await call('POST', `/encounters/${id}/finish`)).status).toBe(409);
    expect((await call('GET', '/sessions/active')).body).toEqual({ id, status: 'processing' });
    await expect
      .poll(async () => (await call('GET', `/encounters/${id}`)).body.status, { timeout: 10_000 })
      .toBe('review');
    const transcript = (await call('GET', `/encounters/${id}/transcript?kind=final`)).body;
    expect(transcript.utterances.map((u: { role: string }) => u.role)).toEqual(['doctor', 'patient']);

    expect((await call('POST', `/encounters/${id}/charts`)).status).toBe(202);
    await expect.poll(async () => (await call('GET', `/encounters/${id}/charts`)).body.status).toBe('ready');
    const fix = await call('POST', `/encounters/${id}/corrections`, { from: '기침', to: '잔기침' });
    expect(fix.body).toMatchObject({ replaced: 4, soap_changed: true, detail_changed: true });
    expect(fix.body.utterances).toHaveLength(1);
    expect((await call('GET', '/settings')).body).toEqual({ corrections: { items: [{ from: '기침', to: '잔기침' }] } });

    expect((await call('POST', `/encounters/${id}/reopen`)).status).toBe(200);
    expect((await call('POST', `/encounters/${id}/reopen`)).status).toBe(409);
  });

  it('reports a failed finalize as a job', async () => {
    await mock.config({ finalizeFails: true });
    const id = await recordedEncounter();
    await call('POST', `/encounters/${id}/finish`);
    await expect.poll(async () => (await call('GET', `/encounters/${id}`)).body.job?.status).toBe('failed');
    expect((await call('GET', `/encounters/${id}`)).body.status).toBe('processing');
  });

  it('refuses to finish an encounter that never received a recording', async () => {
    const id = await newEncounter();
    const reply = await call('POST', `/encounters/${id}/finish`);
    expect([reply.status, reply.body.error.code]).toEqual([409, 'conflict']);
    expect((await call('GET', `/encounters/${id}`)).body.status).toBe('recording');
  });

  it('answers 410 for a deleted encounter and 404 for one that never was', async () => {
    const id = await newEncounter();
    expect((await call('DELETE', `/encounters/${id}`)).status).toBe(204);
    for (const [method, path, body] of [
      ['GET', `/encounters/${id}`],
      ['DELETE', `/encounters/${id}`],
      ['GET', `/encounters/${id}/transcript?kind=final`],
      ['PATCH', `/sessions/${id}`, { title: 'x' }],
    ] as Array<[string, string, unknown?]>) {
      const reply = await call(method, path, body);
      expect([method, path, reply.status, reply.body.error.message]).toEqual([method, path, 410, '이미 삭제된 자료입니다.']);
    }
    expect((await call('GET', `/encounters/${crypto.randomUUID()}`)).status).toBe(404);
    expect((await call('GET', '/sessions')).body).toEqual([]);
  });

  it('answers a JSON body over its limit with 413, not a reset connection', async () => {
    const items = [{ from: 'x'.repeat(1_200_000), to: 'y' }];
    const reply = await call('PUT', '/settings/corrections', { items });
    expect([reply.status, reply.body.error.code]).toEqual([413, 'too_large']);
    expect((await call('GET', '/auth/me')).status).toBe(200);
  });

  it('seeds many finished records, newest first, paged by 100', async () => {
    const { ids } = (await mock.post('/past-records', { count: 230 })) as { ids: string[] };
    const pages = [];
    for (const offset of [0, 100, 200]) pages.push((await call('GET', `/sessions?offset=${offset}`)).body);
    expect(pages.map((p) => p.length)).toEqual([100, 100, 30]);
    expect(pages.flat().map((r: { id: string }) => r.id)).toEqual(ids);
    expect(pages[0][0]).toMatchObject({ title: '지난 진료 1', duration_sec: 600 });
    expect((await call('GET', `/encounters/${ids[229]}`)).body.status).toBe('review');
    expect((await call('GET', `/encounters/${ids[0]}/transcript?kind=final`)).body.utterances).toHaveLength(2);
  });

  it('lists newest first, renames with "" as no title, and keeps accounts apart', async () => {
    const older = await newEncounter();
    const newer = await newEncounter();
    expect((await call('PATCH', `/sessions/${older}`, { title: '' })).body.title).toBeNull();
    expect((await call('GET', '/sessions?offset=0')).body.map((s: { id: string }) => s.id)).toEqual([newer, older]);
    expect((await call('GET', '/sessions?offset=1')).body).toHaveLength(1);
    await mock.post('/users', { username: 'other', password: 'pw', display_name: '박의사' });
    const login = await fetch(`${mock.url}/api/v1/auth/login`, {
      method: 'POST',
      body: JSON.stringify({ username: 'other', password: 'pw', device_name: 'x' }),
    });
    token = (await login.json()).token;
    expect((await call('GET', `/encounters/${older}`)).status).toBe(404);
  });

  it('invalidates the other tokens of a user on a password change', async () => {
    const first = token;
    const second = await mock.login();
    token = second;
    expect((await call('POST', '/auth/password', { current_password: 'password', new_password: 'changed' })).status).toBe(204);
    expect((await call('GET', '/auth/me')).status).toBe(200);
    token = first;
    const reply = await call('GET', '/auth/me');
    expect([reply.status, reply.headers.get('access-control-allow-origin')]).toEqual([401, 'quorvel://localhost']);
  });
});

/** A live client as the native side speaks it. */
async function openLive(id: string) {
  const ws = new WebSocket(`${mock.url.replace('http:', 'ws:')}/api/v1/encounters/${id}/live`);
  const texts: Array<Record<string, unknown>> = [];
  const raw: string[] = [];
  ws.on('message', (data, binary) => {
    if (binary) return;
    raw.push(data.toString());
    try {
      texts.push(JSON.parse(data.toString()));
    } catch {
      // kept in raw only
    }
  });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const next = async (type: string) => {
    await expect.poll(() => texts.some((t) => t.type === type), { timeout: 3000 }).toBe(true);
    return texts.find((t) => t.type === type)!;
  };
  return { ws, texts, raw, next };
}

describe('the live socket', () => {
  it('authenticates, gets ready, sends scripted utterances, answers pings and drains after stop', async () => {
    const id = await newEncounter();
    const live = await openLive(id);
    live.ws.send(JSON.stringify({ token, type: 'auth' }));
    live.ws.send(JSON.stringify({ position_sec: 0, sample_rate: 16000, type: 'start' }));
    await live.next('ready');
    const pong = new Promise((resolve) => live.ws.once('pong', resolve));
    live.ws.ping();
    await pong;
    for (let i = 0; i < 10; i++) live.ws.send(Buffer.alloc(3840)); // 1.2 s
    await expect.poll(() => live.texts.filter((t) => t.type === 'utterance').length).toBe(2);
    const [partial, final] = live.texts.filter((t) => t.type === 'utterance').map((t) => t.utterance as Record<string, unknown>);
    expect([partial.id, partial.final, final.id, final.final, final.kind]).toEqual(['u1', false, 'u1', true, 'live']);

    const active = (await call('GET', '/sessions/active')).body;
    expect(active).toEqual({ id, status: 'recording', elapsed_sec: 1.2 });
    live.ws.send(JSON.stringify({ type: 'pause' }));
    live.ws.send(JSON.stringify({ type: 'stop' }));
    await expect.poll(() => live.texts.filter((t) => t.type === 'utterance').length).toBe(3);
    live.ws.close();
    await expect.poll(async () => (await mock.sockets())[0]?.closed).toBe(true);
    const [socket] = await mock.sockets();
    expect(socket).toMatchObject({
      token,
      authed: true,
      starts: [{ position_sec: 0, sample_rate: 16000 }],
      chunks: 10,
      bytes: 38400,
      bad_frames: [],
      pings: 1,
      controls: [{ type: 'pause' }, { type: 'stop' }],
      upgrade: { authorization: null },
    });
    expect((await call('GET', `/encounters/${id}/transcript?kind=live`)).body.utterances).toHaveLength(2);
  });

  it('records a gap between connections and frames that break the rules', async () => {
    const id = await newEncounter();
    await mock.live({ readyDelayMs: 0 });
    const first = await openLive(id);
    first.ws.send(JSON.stringify({ token, type: 'auth' }));
    first.ws.send(JSON.stringify({ position_sec: 0, sample_rate: 16000, type: 'start' }));
    await first.next('ready');
    first.ws.send(Buffer.alloc(3840));
    first.ws.send(Buffer.alloc(3841));
    first.ws.terminate();
    const second = await openLive(id);
    second.ws.send(JSON.stringify({ token, type: 'auth' }));
    second.ws.send(JSON.stringify({ position_sec: 1, sample_rate: 16000, type: 'start' }));
    await second.next('ready');
    second.ws.close();
    await expect.poll(async () => (await mock.sockets()).every((s) => s.closed)).toBe(true);
    const [a, b] = await mock.sockets();
    expect(a.bad_frames).toEqual([{ reason: 'size', size: 3841 }]);
    expect(b.gaps).toEqual([{ from: 3840, to: 16000 }]);
  });

  it('refuses a bad token with an error message and a close', async () => {
    const id = await newEncounter();
    const live = await openLive(id);
    const closed = new Promise((resolve) => live.ws.once('close', resolve));
    live.ws.send(JSON.stringify({ token: 'wrong', type: 'auth' }));
    expect(await live.next('error')).toEqual({ type: 'error', message: '로그인이 필요합니다.' });
    await closed;
  });

  it('never gets ready or refuses the upgrade when asked', async () => {
    const id = await newEncounter();
    await mock.live({ neverReady: true });
    const live = await openLive(id);
    live.ws.send(JSON.stringify({ token, type: 'auth' }));
    live.ws.send(JSON.stringify({ position_sec: 0, sample_rate: 16000, type: 'start' }));
    await wait(300);
    expect(live.texts).toEqual([]);
    live.ws.terminate();

    await mock.live({ refuseUpgrade: true });
    const refused = new WebSocket(`${mock.url.replace('http:', 'ws:')}/api/v1/encounters/${id}/live`);
    const status = await new Promise((resolve) => refused.once('unexpected-response', (_req, res) => resolve(res.statusCode)));
    expect(status).toBe(503);
  });

  it('goes silent or drops the connection after some chunks when asked', async () => {
    const id = await newEncounter();
    await mock.live({ silent: true });
    const silent = await openLive(id);
    let pongs = 0;
    silent.ws.on('pong', () => (pongs += 1));
    silent.ws.send(JSON.stringify({ token, type: 'auth' }));
    silent.ws.send(JSON.stringify({ position_sec: 0, sample_rate: 16000, type: 'start' }));
    silent.ws.ping();
    await wait(300);
    expect([silent.texts, pongs]).toEqual([[], 0]);
    silent.ws.terminate();

    await mock.live({ silent: false, closeAfterChunks: 2, sendText: 'not json' });
    const dropped = await openLive(id);
    const closed = new Promise((resolve) => dropped.ws.once('close', resolve));
    dropped.ws.send(JSON.stringify({ token, type: 'auth' }));
    dropped.ws.send(JSON.stringify({ position_sec: 0, sample_rate: 16000, type: 'start' }));
    await expect.poll(() => dropped.raw).toContain('not json');
    dropped.ws.send(Buffer.alloc(3840));
    dropped.ws.send(Buffer.alloc(3840));
    await closed;
  });

  it('passes a stop from another device to the open socket and pushes texts on request', async () => {
    const id = await newEncounter();
    expect((await call('POST', `/encounters/${id}/stop`)).status).toBe(409);
    const live = await openLive(id);
    live.ws.send(JSON.stringify({ token, type: 'auth' }));
    live.ws.send(JSON.stringify({ position_sec: 0, sample_rate: 16000, type: 'start' }));
    await live.next('ready');
    expect((await call('POST', `/encounters/${id}/stop`)).status).toBe(204);
    await live.next('stop_requested');
    await mock.post(`/live/${id}/send`, { json: { type: 'error', message: '서버 점검' } });
    expect(await live.next('error')).toEqual({ type: 'error', message: '서버 점검' });
    live.ws.terminate();
  });

  it('shows another device of the same account recording until it is asked to stop', async () => {
    const { id } = (await mock.post('/other-device', { elapsedSec: 30 })) as { id: string };
    const active = (await call('GET', '/sessions/active')).body;
    expect(active).toMatchObject({ id, status: 'recording' });
    expect(active.elapsed_sec).toBeGreaterThanOrEqual(30);
    expect((await call('POST', `/encounters/${id}/stop`)).status).toBe(204);
    await expect.poll(async () => (await call('GET', `/encounters/${id}`)).body.status).toBe('review');
  });

  it('lets the other device lose its socket, which leaves its encounter recording but not active', async () => {
    const { id } = (await mock.post('/other-device', { elapsedSec: 30 })) as { id: string };
    await mock.post(`/other-device/${id}/drop`);
    expect((await call('GET', '/sessions/active')).body).toBeNull();
    expect((await call('GET', `/encounters/${id}`)).body.status).toBe('recording');
    expect((await call('POST', `/encounters/${id}/stop`)).status).toBe(409);
    await mock.post(`/other-device/${id}/resume`);
    const active = (await call('GET', '/sessions/active')).body;
    expect(active).toMatchObject({ id, status: 'recording' });
    expect(active.elapsed_sec).toBeGreaterThanOrEqual(30);
  });
});

describe('a state file', () => {
  let folder: string;
  beforeEach(() => {
    folder = mkdtempSync(join(tmpdir(), 'mock-state-'));
  });
  afterEach(() => rmSync(folder, { recursive: true, force: true }));

  async function callOn(server: MockServer, login: string, method: string, path: string, body?: FormData) {
    const reply = await fetch(`${server.url}/api/v1${path}`, { method, headers: { Authorization: `Bearer ${login}` }, body });
    const text = await reply.text();
    return { status: reply.status, body: text ? JSON.parse(text) : undefined };
  }

  it('lets a later run take the recording, the finish and the login of an earlier one', async () => {
    const stateFile = join(folder, 'state.json');
    const first = await startMock({ stateFile, finalizeDelayMs: 50 });
    const login = await first.login();
    const waiting = (await callOn(first, login, 'POST', '/sessions')).body.id as string;
    // Finished just before the stop: its transcript is made by the next run.
    const finishing = (await callOn(first, login, 'POST', '/sessions')).body.id as string;
    await callOn(first, login, 'POST', `/encounters/${finishing}/recordings`, nativeUpload(crypto.randomUUID(), silentWav(0.2)));
    await first.config({ finalizeDelayMs: 60_000 });
    expect((await callOn(first, login, 'POST', `/encounters/${finishing}/finish`)).status).toBe(200);
    await first.close();

    const second = await startMock({ stateFile, finalizeDelayMs: 50 });
    try {
      const upload = await callOn(second, login, 'POST', `/encounters/${waiting}/recordings`, nativeUpload(CLIENT, silentWav(0.2)));
      expect(upload.status).toBe(201);
      expect((await callOn(second, login, 'POST', `/encounters/${waiting}/finish`)).status).toBe(200);
      for (const id of [waiting, finishing]) {
        await expect.poll(async () => (await callOn(second, login, 'GET', `/encounters/${id}`)).body.status).toBe('review');
      }
      const listed = (await callOn(second, login, 'GET', '/sessions')).body as Array<{ id: string }>;
      expect(listed.map((e) => e.id).sort()).toEqual([waiting, finishing].sort());
    } finally {
      await second.close();
    }
  });
});
