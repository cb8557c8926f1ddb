import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { closedPortUrl as freePortUrl, silentWav, startMock, type MockServer } from '../../tests/mock';
import {
  ApiClient,
  ApiError,
  api,
  deviceNameFor,
  errorText,
  isNetworkError,
  sendRequest,
  setApiClient,
  setReachabilityHook,
  testServer,
} from './api';

let mock: MockServer;
let closedPortUrl: string;

beforeAll(async () => {
  mock = await startMock();
  closedPortUrl = await freePortUrl();
});
afterAll(() => mock.close());
beforeEach(() => mock.reset());

async function failure(promise: Promise<unknown>): Promise<ApiError> {
  try {
    await promise;
  } catch (error) {
    expect(error).toBeInstanceOf(ApiError);
    return error as ApiError;
  }
  throw new Error('the call did not fail');
}

const get = (path = '/status', opts = {}) =>
  sendRequest({ serverUrl: mock.url, token: null }, 'GET', path, opts);

describe('sendRequest error replies', () => {
  const html = 'text/html';
  const rows: Array<[string, number, string | undefined, unknown, [number, string, string]]> = [
    ['500 with an empty body', 500, undefined, '', [500, 'http_500', '병원 서버에서 오류가 났습니다.']],
    ['503 with an error body', 503, undefined, { error: { code: 'busy', message: '점검 중입니다.' } }, [503, 'busy', '점검 중입니다.']],
    ['503 with an HTML page', 503, html, '<html>down</html>', [0, 'unreachable', '병원 서버에 연결할 수 없습니다.']],
    ['503 with a text error member', 503, undefined, { error: 'x' }, [503, 'http_503', '병원 서버에서 오류가 났습니다.']],
    ['503 with an empty error member', 503, undefined, { error: '' }, [0, 'unreachable', '병원 서버에 연결할 수 없습니다.']],
    ['502 without a body', 502, undefined, '', [0, 'unreachable', '병원 서버에 연결할 수 없습니다.']],
    ['504 without a body', 504, undefined, '', [0, 'unreachable', '병원 서버에 연결할 수 없습니다.']],
    ['520 without a body', 520, undefined, '', [0, 'unreachable', '병원 서버에 연결할 수 없습니다.']],
    ['530 without a body', 530, undefined, '', [0, 'unreachable', '병원 서버에 연결할 수 없습니다.']],
    ['531 without a body', 531, undefined, '', [531, 'http_531', '병원 서버에서 오류가 났습니다.']],
    ['418', 418, undefined, '', [418, 'http_418', '요청을 처리하지 못했습니다 (418).']],
    ['404 with an empty message', 404, undefined, { error: { code: 'gone', message: '' } }, [404, 'gone', '찾을 수 없습니다.']],
    ['403', 403, undefined, '', [403, 'http_403', '권한이 없습니다.']],
    ['409', 409, undefined, '', [409, 'http_409', '지금 상태에서는 할 수 없는 작업입니다.']],
    ['410', 410, undefined, '', [410, 'http_410', '이미 삭제된 자료입니다.']],
    ['413', 413, undefined, '', [413, 'http_413', '파일이 너무 큽니다.']],
    ['429', 429, undefined, '', [429, 'http_429', '요청이 너무 많습니다. 잠시 뒤에 다시 해 주세요.']],
    ['401 with the server message', 401, undefined, { error: { code: 'unauthorized', message: '다시 로그인해 주세요.' } }, [401, 'unauthorized', '다시 로그인해 주세요.']],
    ['200 with the body ok', 200, 'text/plain', 'ok', [200, 'bad_response', '서버 응답을 읽지 못했습니다.']],
  ];
  it.each(rows)('%s', async (_name, status, contentType, body, [wantStatus, code, message]) => {
    await mock.override({ pathRegex: '^/status$', status, contentType, body });
    const error = await failure(get());
    expect([error.status, error.code, error.message]).toEqual([wantStatus, code, message]);
    expect(error.name).toBe('ApiError');
    expect(error.network).toBe(wantStatus === 0);
    expect(isNetworkError(error)).toBe(wantStatus === 0);
  });
});

describe('sendRequest successful replies', () => {
  const rows: Array<[string, number, unknown, unknown]> = [
    ['200 with an empty body', 200, '', undefined],
    ['204', 204, '', undefined],
    ['202 with a body that is not read', 202, 'not json', undefined],
    ['200 null', 200, 'null', null],
    ['200 with an object', 200, { a: 1 }, { a: 1 }],
  ];
  it.each(rows)('%s', async (_name, status, body, want) => {
    await mock.override({ pathRegex: '^/status$', status, body });
    await expect(get()).resolves.toEqual(want);
  });

  it('leaves the body unread with as none', async () => {
    await mock.override({ pathRegex: '^/status$', status: 200, body: 'ok' });
    await expect(get('/status', { as: 'none' })).resolves.toBeUndefined();
  });
});

describe('sendRequest network class', () => {
  // The client's time-outs and the mock's delays share one fake clock, moved on only once the mock
  // holds the request or the client waits for the body: a loaded machine cannot make a timely
  // reply late, nor a late one timely.
  const realSetTimeout = globalThis.setTimeout;
  let timers: ReturnType<typeof vi.spyOn>;
  /** Calls of setTimeout with `ms` so far (the client's time-out, the mock's delays). */
  const timersOf = (ms: number) => timers.mock.calls.filter((c: unknown[]) => c[1] === ms).length;
  /** Real turns until `done` holds; bounded only against a hang. */
  async function until(done: () => boolean) {
    const deadline = Date.now() + 10_000;
    while (!done()) {
      if (Date.now() > deadline) throw new Error('the request never reached that point');
      await new Promise((r) => realSetTimeout(r, 2));
    }
  }
  async function onFakeClock<T>(run: () => Promise<T>): Promise<T> {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    timers = vi.spyOn(globalThis, 'setTimeout');
    try {
      return await run();
    } finally {
      await vi.runOnlyPendingTimersAsync();  // lets the mock finish its answer
      timers.mockRestore();
      vi.useRealTimers();
    }
  }

  it('fails as network when the reply head comes after the time-out', async () => {
    await mock.override({ pathRegex: '^/status$', delayHeadMs: 400, body: {} });
    const error = await onFakeClock(async () => {
      const reply = failure(get('/status', { timeoutMs: 100 }));
      await until(() => timersOf(400) === 1);  // the mock holds the head
      await vi.advanceTimersByTimeAsync(100);
      return reply;
    });
    expect([error.status, error.code, error.message]).toEqual([0, 'network', '병원 서버에 연결할 수 없습니다.']);
  });

  it('gives the body the time-out again after a timely head', async () => {
    // Each wait inside the time-out, both together past it.
    await mock.override({ pathRegex: '^/status$', delayHeadMs: 400, delayBodyMs: 400, body: { late: true } });
    const body = await onFakeClock(async () => {
      const reply = get('/status', { timeoutMs: 700 });
      await until(() => timersOf(400) === 1);
      await vi.advanceTimersByTimeAsync(400);
      await until(() => timersOf(700) === 2);  // the head is in: the body's time-out runs
      await vi.advanceTimersByTimeAsync(400);
      return reply;
    });
    expect(body).toEqual({ late: true });
  });

  it('fails as network when the body stalls past the time-out', async () => {
    await mock.override({ pathRegex: '^/status$', delayBodyMs: 2_000, body: { late: true } });
    const error = await onFakeClock(async () => {
      const reply = failure(get('/status', { timeoutMs: 100 }));
      await until(() => timersOf(100) === 2);
      await vi.advanceTimersByTimeAsync(100);
      return reply;
    });
    expect([error.status, error.code]).toEqual([0, 'network']);
  });

  it('reads the status alone when an error body stalls', async () => {
    await mock.override({ pathRegex: '^/status$', status: 500, delayBodyMs: 2_000, body: { error: { code: 'x' } } });
    const error = await onFakeClock(async () => {
      const reply = failure(get('/status', { timeoutMs: 100 }));
      await until(() => timersOf(100) === 2);
      await vi.advanceTimersByTimeAsync(100);
      return reply;
    });
    expect([error.status, error.code]).toEqual([500, 'http_500']);
  });

  it.each(['before-head', 'after-head'] as const)('fails as network when the connection drops %s', async (drop) => {
    await mock.override({ pathRegex: '^/status$', drop, status: 200 });
    expect((await failure(get())).code).toBe('network');
  });

  it('fails as network when nothing listens', async () => {
    const error = await failure(sendRequest({ serverUrl: closedPortUrl, token: null }, 'GET', '/status'));
    expect(error.code).toBe('network');
  });

  it.each(['https://bad host', 'https:', 'https://', 'HTTPS:///', 'clinic.kr'])(
    'fails as bad_server_url for the address %j, which names no host',
    async (serverUrl) => {
      const error = await failure(sendRequest({ serverUrl, token: 't' }, 'GET', '/status'));
      expect([error.status, error.code, error.message]).toEqual([0, 'bad_server_url', '서버 주소가 올바르지 않습니다.']);
    },
  );
});

describe('requests as sent', () => {
  it('removes every trailing slash before /api/v1 and encodes path identifiers', async () => {
    const client = new ApiClient({ getAuth: () => ({ serverUrl: mock.url + '///', token: 't' }), onUnauthorized() {} });
    await client.getEncounter('a/b').catch(() => {});
    const [request] = await mock.requests();
    expect(request.path).toBe('/api/v1/encounters/a%2Fb');
  });

  it.each([[''], [null]])('sends no Authorization for the token %j', async (token) => {
    await sendRequest({ serverUrl: mock.url, token }, 'GET', '/status');
    const [request] = await mock.requests();
    expect(request.headers.authorization).toBeNull();
  });

  it('skips undefined query values and replaces a pair of the same name', async () => {
    await sendRequest({ serverUrl: mock.url, token: null }, 'GET', '/status?offset=1', {
      query: { offset: '5', kind: undefined },
    });
    const [request] = await mock.requests();
    expect(request.query).toEqual({ offset: '5' });
  });

  it('sends the bearer token, JSON only with a JSON body, and no token on login', async () => {
    const token = await mock.login();
    const client = new ApiClient({ getAuth: () => ({ serverUrl: mock.url, token }), onUnauthorized() {} });
    const session = await client.createSession();
    await client.renameSession(session.id, '감기');
    await client.login('doctor', 'password', '앱 (Linux)');
    const [, create, rename, login] = await mock.requests();
    expect(create.headers).toMatchObject({ authorization: `Bearer ${token}`, content_type: null });
    expect(rename).toMatchObject({ method: 'PATCH', json: { title: '감기' } });
    expect(rename.headers.content_type).toBe('application/json');
    expect(login.headers.authorization).toBeNull();
    expect(login.json).toEqual({ username: 'doctor', password: 'password', device_name: '앱 (Linux)' });
  });
});

describe('the 401 rule', () => {
  const rows: Array<[string, boolean, number, boolean]> = [
    ['noAuth call, 401', true, 401, false],
    ['noAuth call, 403', true, 403, false],
    ['authenticated call, 401', false, 401, true],
    ['authenticated call, 403', false, 403, false],
  ];
  it.each(rows)('%s', async (_name, noAuth, status, loggedOut) => {
    const onUnauthorized = vi.fn();
    const client = new ApiClient({ getAuth: () => ({ serverUrl: mock.url, token: 't' }), onUnauthorized });
    const path = noAuth ? '^/auth/login$' : '^/auth/me$';
    await mock.override({ pathRegex: path, status, body: { error: { code: 'no', message: '안 됩니다.' } } });
    const call = noAuth ? client.login('doctor', 'wrong', 'x') : client.me();
    const error = await failure(call);
    expect(error.status).toBe(status);
    expect(onUnauthorized).toHaveBeenCalledTimes(loggedOut ? 1 : 0);
  });

  it('logs out before the caller sees the error', async () => {
    const order: string[] = [];
    const client = new ApiClient({
      getAuth: () => ({ serverUrl: mock.url, token: 'expired' }),
      onUnauthorized: () => order.push('logged out'),
    });
    await client.me().catch(() => order.push('caller'));
    expect(order).toEqual(['logged out', 'caller']);
  });
});

describe('the calls against the mock server', () => {
  let client: ApiClient;
  beforeEach(async () => {
    const token = await mock.login();
    client = new ApiClient({ getAuth: () => ({ serverUrl: mock.url, token }), onUnauthorized() {} });
  });

  it('reads the account, the status and an empty list of corrections', async () => {
    await expect(client.me()).resolves.toMatchObject({ username: 'doctor', display_name: '김의사' });
    await expect(client.status()).resolves.toMatchObject({ clinic_name: '테스트 의원' });
    await expect(client.getCorrections()).resolves.toEqual([]);
    await mock.override({ pathRegex: '^/settings$', status: 200, body: {} });
    await expect(client.getCorrections()).resolves.toEqual([]);
  });

  it('sends the browser-mode upload parts in order and is answered for each repeat', async () => {
    const { id } = await client.createSession();
    const clientId = '0f8fad5b-d9cb-469f-a165-70867728950e';
    const file = new Blob([silentWav(0.5) as BlobPart], { type: 'audio/wav' });
    const first = await client.uploadRecording(id, { file, clientId, durationSec: 0.5 });
    const again = await client.uploadRecording(id, { file, clientId, durationSec: 0.5 });
    expect(again.id).toBe(first.id);
    const uploads = (await mock.requests()).filter((r) => r.path.endsWith('/recordings'));
    expect(uploads.map((r) => r.status)).toEqual([201, 201]);
    expect(uploads[0].parts?.map((p) => [p.name, p.filename ?? null])).toEqual([
      ['file', `${clientId}.wav`],
      ['duration_sec', null],
      ['client_id', null],
    ]);
  });

  it('sends the voice test as one file part named test.wav', async () => {
    const wav = new Blob([silentWav(0.2) as BlobPart], { type: 'audio/wav' });
    await expect(client.testRecording(wav)).resolves.toEqual({ text: '테스트 문장' });
  });

  it('gives the live socket address with the matching scheme', () => {
    expect(client.liveSocketUrl('https://h/', 'e 1')).toBe('wss://h/api/v1/encounters/e%201/live');
    expect(client.liveSocketUrl('http://127.0.0.1:9', 'e')).toBe('ws://127.0.0.1:9/api/v1/encounters/e/live');
  });
});

describe('the shared instance', () => {
  it('refuses to be used before it is set', () => {
    setApiClient(null);
    expect(() => api.me).toThrow('앱이 아직 준비되지 않았습니다.');
  });

  it('reports reachability after each call', async () => {
    const hook = vi.fn();
    setReachabilityHook(hook);
    let serverUrl = mock.url;
    setApiClient(new ApiClient({ getAuth: () => ({ serverUrl, token: null }), onUnauthorized() {} }));
    await api.status();
    await mock.override({ pathRegex: '^/auth/me$', status: 404 });
    await api.me().catch(() => {});
    serverUrl = 'https://bad host';
    await api.status().catch(() => {});
    serverUrl = closedPortUrl;
    await api.status().catch(() => {});
    expect(hook.mock.calls).toEqual([[true], [true], [false], [false]]);
    setReachabilityHook(null);
    setApiClient(null);
  });
});

describe('testServer', () => {
  const rows: Array<[string, () => Promise<unknown>, string | null, unknown]> = [
    ['a server that answers', async () => {}, null, { ok: true, needsLogin: false }],
    ['a 401', async () => {}, 'bad-token', { ok: true, needsLogin: true, status: null }],
    ['a 404', () => mock.override({ pathRegex: '^/status$', status: 404 }), null, { ok: false, message: '이 주소에서 Quorvel 서버를 찾지 못했습니다.' }],
    ['a 503 page', () => mock.override({ pathRegex: '^/status$', status: 503, contentType: 'text/html', body: '<p>' }), null, { ok: false, message: '이 주소의 서버에 연결할 수 없습니다.' }],
    ['a 500 with a message', () => mock.override({ pathRegex: '^/status$', status: 500, body: { error: { message: '고장' } } }), null, { ok: false, message: '고장' }],
  ];
  it.each(rows)('%s', async (_name, arrange, token, want) => {
    await arrange();
    expect(await testServer(mock.url, token)).toMatchObject(want as object);
  });

  it('tells a malformed address from an unreachable one', async () => {
    expect(await testServer('https://bad host', null)).toEqual({ ok: false, message: '서버 주소가 올바르지 않습니다.' });
    expect(await testServer(closedPortUrl, null)).toEqual({ ok: false, message: '이 주소의 서버에 연결할 수 없습니다.' });
  });
});

describe('errorText and deviceName', () => {
  it.each([
    [new ApiError(404, 'x', '찾을 수 없습니다.'), '찾을 수 없습니다.'],
    [new Error('그냥 오류'), '그냥 오류'],
    [new Error(''), '알 수 없는 오류가 났습니다.'],
    ['text', '알 수 없는 오류가 났습니다.'],
    [null, '알 수 없는 오류가 났습니다.'],
  ])('errorText(%s)', (error, want) => {
    expect(errorText(error)).toBe(want);
  });

  const webkitGtk =
    'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
  it.each([
    [true, webkitGtk, '앱 (Linux)'],
    [false, 'Mozilla/5.0 (Linux; Android 14; Pixel 8) Chrome/120', '브라우저 (Android)'],
    [false, 'Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', '브라우저 (iOS)'],
    [true, 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', '앱 (Windows)'],
    [false, 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', '브라우저 (macOS)'],
    [false, 'curl/8', '브라우저 (기타)'],
  ])('deviceName(%s, %s)', (desktop, ua, want) => {
    expect(deviceNameFor(desktop, ua)).toBe(want);
  });
});

describe('every call as sent and as read', () => {
  type Row = {
    call: (c: ApiClient) => Promise<unknown>;
    method: string;
    path: string;
    query?: Record<string, string>;
    json?: unknown;
    parts?: string[];
    timeoutMs: number;
    auth?: boolean;
    /** The call reads the reply; otherwise it yields nothing whatever the body holds. */
    reads: boolean;
  };
  const wav = () => new Blob([silentWav(0.1) as BlobPart], { type: 'audio/wav' });
  const E = 'e/1';
  const P = '/api/v1';
  const rows: Array<[string, Row]> = [
    ['login', { call: (c) => c.login('doctor', 'pw', '앱 (Linux)'), method: 'POST', path: '/auth/login', json: { username: 'doctor', password: 'pw', device_name: '앱 (Linux)' }, timeoutMs: 20_000, auth: false, reads: true }],
    ['logout', { call: (c) => c.logout(), method: 'POST', path: '/auth/logout', timeoutMs: 20_000, reads: false }],
    ['changePassword', { call: (c) => c.changePassword('a', 'b'), method: 'POST', path: '/auth/password', json: { current_password: 'a', new_password: 'b' }, timeoutMs: 20_000, reads: false }],
    ['me', { call: (c) => c.me(), method: 'GET', path: '/auth/me', timeoutMs: 20_000, reads: true }],
    ['status', { call: (c) => c.status(), method: 'GET', path: '/status', timeoutMs: 8_000, reads: true }],
    ['createSession', { call: (c) => c.createSession(), method: 'POST', path: '/sessions', timeoutMs: 20_000, reads: true }],
    ['getEncounter', { call: (c) => c.getEncounter(E), method: 'GET', path: '/encounters/e%2F1', timeoutMs: 20_000, reads: true }],
    ['finishEncounter', { call: (c) => c.finishEncounter(E), method: 'POST', path: '/encounters/e%2F1/finish', timeoutMs: 20_000, reads: true }],
    ['getActiveSession', { call: (c) => c.getActiveSession(), method: 'GET', path: '/sessions/active', timeoutMs: 8_000, reads: true }],
    ['requestStop', { call: (c) => c.requestStop(E), method: 'POST', path: '/encounters/e%2F1/stop', timeoutMs: 20_000, reads: false }],
    ['reopenEncounter', { call: (c) => c.reopenEncounter(E), method: 'POST', path: '/encounters/e%2F1/reopen', timeoutMs: 20_000, reads: true }],
    ['getTranscript final', { call: (c) => c.getTranscript(E, 'final'), method: 'GET', path: '/encounters/e%2F1/transcript', query: { kind: 'final' }, timeoutMs: 20_000, reads: true }],
    ['getTranscript live', { call: (c) => c.getTranscript(E, 'live'), method: 'GET', path: '/encounters/e%2F1/transcript', query: { kind: 'live' }, timeoutMs: 20_000, reads: true }],
    ['getCharts', { call: (c) => c.getCharts(E), method: 'GET', path: '/encounters/e%2F1/charts', timeoutMs: 20_000, reads: true }],
    ['requestCharts', { call: (c) => c.requestCharts(E), method: 'POST', path: '/encounters/e%2F1/charts', timeoutMs: 20_000, reads: false }],
    ['correct', { call: (c) => c.correct(E, { from: '기첨', to: '기침' }), method: 'POST', path: '/encounters/e%2F1/corrections', json: { from: '기첨', to: '기침' }, timeoutMs: 20_000, reads: true }],
    ['getCorrections', { call: (c) => c.getCorrections(), method: 'GET', path: '/settings', timeoutMs: 20_000, reads: true }],
    ['putCorrections', { call: (c) => c.putCorrections([{ from: 'a', to: 'b' }]), method: 'PUT', path: '/settings/corrections', json: { items: [{ from: 'a', to: 'b' }] }, timeoutMs: 20_000, reads: false }],
    ['listSessions', { call: (c) => c.listSessions(), method: 'GET', path: '/sessions', query: { offset: '0' }, timeoutMs: 20_000, reads: true }],
    ['listSessions at 200', { call: (c) => c.listSessions(200), method: 'GET', path: '/sessions', query: { offset: '200' }, timeoutMs: 20_000, reads: true }],
    ['renameSession', { call: (c) => c.renameSession(E, ''), method: 'PATCH', path: '/sessions/e%2F1', json: { title: '' }, timeoutMs: 20_000, reads: true }],
    ['deleteSession', { call: (c) => c.deleteSession(E), method: 'DELETE', path: '/encounters/e%2F1', timeoutMs: 20_000, reads: false }],
    ['testRecording', { call: (c) => c.testRecording(wav()), method: 'POST', path: '/voice/test-recording', parts: ['file:test.wav'], timeoutMs: 120_000, reads: true }],
    ['uploadRecording', { call: (c) => c.uploadRecording(E, { file: wav(), clientId: 'c1', durationSec: 0.1 }), method: 'POST', path: '/encounters/e%2F1/recordings', parts: ['file:c1.wav', 'duration_sec', 'client_id'], timeoutMs: 600_000, reads: true }],
  ];

  it.each(rows)('%s', async (_name, row) => {
    // Every path answers 200 with a body that is no JSON: a call that reads it must fail, one that
    // does not must yield nothing.
    await mock.override({ pathRegex: '.*', status: 200, contentType: 'text/plain', body: 'no json' });
    const timeouts: number[] = [];
    const realSetTimeout = globalThis.setTimeout;
    const spy = vi.spyOn(globalThis, 'setTimeout').mockImplementation(((fn: () => void, ms?: number) => {
      timeouts.push(ms ?? 0);
      return realSetTimeout(fn, ms);
    }) as typeof setTimeout);
    const client = new ApiClient({ getAuth: () => ({ serverUrl: mock.url + '/', token: 'tok' }), onUnauthorized() {} });
    let outcome: unknown;
    try {
      outcome = await row.call(client);
    } catch (error) {
      outcome = error;
    } finally {
      spy.mockRestore();
    }
    if (row.reads) {
      expect(outcome).toBeInstanceOf(ApiError);
      expect([(outcome as ApiError).status, (outcome as ApiError).code]).toEqual([200, 'bad_response']);
    } else {
      expect(outcome).toBeUndefined();
    }
    // One timer for the head, and one more for the body when it is read (other timers of the
    // process run beside them).
    expect(timeouts.filter((ms) => ms === row.timeoutMs)).toHaveLength(row.reads ? 2 : 1);

    const requests = await mock.requests();
    expect(requests).toHaveLength(1);
    const [sent] = requests;
    expect([sent.method, sent.path, sent.query]).toEqual([row.method, P + row.path, row.query ?? {}]);
    expect(sent.headers.authorization).toBe(row.auth === false ? null : 'Bearer tok');
    expect(sent.json).toEqual(row.json);
    if (row.json !== undefined) expect(sent.headers.content_type).toBe('application/json');
    else if (row.parts) expect(sent.headers.content_type).toMatch(/^multipart\/form-data; boundary=/);
    else expect(sent.headers.content_type).toBeNull();
    const parts = sent.parts?.map((p) => (p.filename ? `${p.name}:${p.filename}` : p.name));
    expect(parts).toEqual(row.parts);
  });

  it('reads the fields the pages use from real replies', async () => {
    const token = await mock.login();
    const client = new ApiClient({ getAuth: () => ({ serverUrl: mock.url, token }), onUnauthorized() {} });
    const { id } = await client.createSession();
    expect(id).toMatch(/^[0-9a-f-]{36}$/);
    await client.putCorrections([{ from: '기첨', to: '기침' }]);
    expect(await client.getCorrections()).toEqual([{ from: '기첨', to: '기침' }]);
    expect(await client.renameSession(id, '감기')).toMatchObject({ id, title: '감기' });
    expect((await client.listSessions()).map((s) => s.id)).toEqual([id]);
    expect(await client.getActiveSession()).toBeNull();
    expect(await client.getEncounter(id)).toMatchObject({ id, status: 'recording', job: null });
    await expect(client.deleteSession(id)).resolves.toBeUndefined();
    expect((await failure(client.getEncounter(id))).status).toBe(410);
  });
});
