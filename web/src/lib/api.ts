// The clinic server's HTTP API as the pages use it: one request routine, the 401 rule, the calls, and
// the shared instance `api` that reports reachability after each call.

import { isDesktop } from './shell';

export const DEFAULT_TIMEOUT_MS = 20_000;
export const STATUS_TIMEOUT_MS = 8_000;
export const TEST_RECORDING_TIMEOUT_MS = 120_000;
export const UPLOAD_TIMEOUT_MS = 600_000;

const CANNOT_CONNECT = '병원 서버에 연결할 수 없습니다.';
const BAD_ADDRESS = '서버 주소가 올바르지 않습니다.';
const NOT_READY = '앱이 아직 준비되지 않았습니다.';

/** The error of a server call; status 0 is the network class. */
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
  ) {
    super(message);
    this.name = 'ApiError';
  }

  get network(): boolean {
    return this.status === 0;
  }
}

export function isNetworkError(error: unknown): boolean {
  return error instanceof ApiError && error.network;
}

/** The text to show for any failure. */
export function errorText(error: unknown): string {
  if (error instanceof ApiError) return error.message;
  const message = (error as { message?: unknown } | null)?.message;
  if (typeof message === 'string' && message !== '') return message;
  return '알 수 없는 오류가 났습니다.';
}

export function statusText(status: number): string {
  switch (status) {
    case 401:
      return '로그인이 필요합니다.';
    case 403:
      return '권한이 없습니다.';
    case 404:
      return '찾을 수 없습니다.';
    case 409:
      return '지금 상태에서는 할 수 없는 작업입니다.';
    case 410:
      return '이미 삭제된 자료입니다.';
    case 413:
      return '파일이 너무 큽니다.';
    case 429:
      return '요청이 너무 많습니다. 잠시 뒤에 다시 해 주세요.';
  }
  return status >= 500 ? '병원 서버에서 오류가 났습니다.' : `요청을 처리하지 못했습니다 (${status}).`;
}

/** Statuses that, without an error body, mean a proxy in front of a server that is not there. */
function meansUnreachable(status: number): boolean {
  return status === 502 || status === 503 || status === 504 || (status >= 520 && status <= 530);
}

export interface Auth {
  serverUrl: string;
  token: string | null;
}

export interface RequestOptions {
  json?: unknown;
  form?: FormData;
  query?: Record<string, string | undefined>;
  noAuth?: boolean;
  timeoutMs?: number;
  as?: 'none';
}

export function apiBase(serverUrl: string): string {
  return serverUrl.replace(/\/+$/, '') + '/api/v1';
}

const segment = encodeURIComponent;

/** True when the address names a host after its scheme; "https:" alone would read the path as one. */
function hasHost(serverUrl: string): boolean {
  return /^[a-z][a-z0-9+.-]*:\/\/./i.test(serverUrl.replace(/\/+$/, ''));
}

/**
 * Sends one request. The time-out bounds the wait for the reply's status and headers, and again the
 * reading of its body, so a reply that stalls after its head cannot hang the caller.
 */
export async function sendRequest(
  auth: Auth,
  method: string,
  path: string,
  opts: RequestOptions = {},
): Promise<unknown> {
  let url: URL;
  try {
    if (!hasHost(auth.serverUrl)) throw new TypeError('no host');
    url = new URL(apiBase(auth.serverUrl) + path);
  } catch {
    throw new ApiError(0, 'bad_server_url', BAD_ADDRESS);
  }
  for (const [name, value] of Object.entries(opts.query ?? {})) {
    if (value !== undefined) url.searchParams.set(name, value);
  }

  const headers: Record<string, string> = {};
  if (auth.token && !opts.noAuth) headers.Authorization = `Bearer ${auth.token}`;
  let body: BodyInit | undefined;
  if (opts.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(opts.json);
  } else if (opts.form) {
    body = opts.form;
  }

  const timeoutMs = opts.timeoutMs ?? DEFAULT_TIMEOUT_MS;
  const abort = new AbortController();
  let timer = setTimeout(() => abort.abort(), timeoutMs);
  let response: Response;
  try {
    response = await fetch(url, { method, headers, body, signal: abort.signal });
  } catch {
    clearTimeout(timer);
    throw new ApiError(0, 'network', CANNOT_CONNECT);
  }
  clearTimeout(timer);

  /** The body as text; a body that stalls past the time-out aborts the request. */
  const readText = async (): Promise<string> => {
    timer = setTimeout(() => abort.abort(), timeoutMs);
    try {
      return await response.text();
    } finally {
      clearTimeout(timer);
    }
  };

  if (response.status < 200 || response.status > 299) {
    let code = `http_${response.status}`;
    let message = statusText(response.status);
    let errorBodySeen = false;
    try {
      const parsed = JSON.parse(await readText());
      const error = parsed?.error;
      if (error) {
        errorBodySeen = true;
        if (typeof error.code === 'string' && error.code !== '') code = error.code;
        if (typeof error.message === 'string' && error.message !== '') message = error.message;
      }
    } catch {
      // not JSON, or the body broke off: the status alone speaks
    }
    if (!errorBodySeen && meansUnreachable(response.status)) {
      throw new ApiError(0, 'unreachable', CANNOT_CONNECT);
    }
    throw new ApiError(response.status, code, message);
  }

  if (opts.as === 'none' || response.status === 204 || response.status === 202) return undefined;
  let text: string;
  try {
    text = await readText();
  } catch {
    throw new ApiError(0, 'network', CANNOT_CONNECT);
  }
  if (text === '') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    throw new ApiError(response.status, 'bad_response', '서버 응답을 읽지 못했습니다.');
  }
}

export interface UserRecord {
  display_name: string;
  username: string;
  [key: string]: unknown;
}

export interface CorrectionPair {
  from: string;
  to: string;
}

export interface ApiClientDeps {
  /** Read afresh for every request, so a changed address or token applies to the next call. */
  getAuth: () => Auth;
  /** Run when an authenticated call is answered with 401, before the caller sees the error. */
  onUnauthorized: () => void;
}

// Server replies are read as they come; only the fields the pages read are named in the types.
type Json = any; // eslint-disable-line @typescript-eslint/no-explicit-any

export class ApiClient {
  constructor(private readonly deps: ApiClientDeps) {}

  private async req(method: string, path: string, opts: RequestOptions = {}): Promise<Json> {
    try {
      return await sendRequest(this.deps.getAuth(), method, path, opts);
    } catch (error) {
      if (error instanceof ApiError && error.status === 401 && !opts.noAuth) {
        this.deps.onUnauthorized();
      }
      throw error;
    }
  }

  login(username: string, password: string, deviceName: string) {
    return this.req('POST', '/auth/login', {
      json: { username, password, device_name: deviceName },
      noAuth: true,
    }) as Promise<{ token: string; user: UserRecord }>;
  }
  logout(): Promise<void> {
    return this.req('POST', '/auth/logout', { as: 'none' });
  }
  changePassword(currentPassword: string, newPassword: string): Promise<void> {
    return this.req('POST', '/auth/password', {
      json: { current_password: currentPassword, new_password: newPassword },
      as: 'none',
    });
  }
  me(): Promise<UserRecord> {
    return this.req('GET', '/auth/me');
  }
  status(): Promise<Json> {
    return this.req('GET', '/status', { timeoutMs: STATUS_TIMEOUT_MS });
  }
  createSession(): Promise<{ id: string }> {
    return this.req('POST', '/sessions');
  }
  getEncounter(id: string): Promise<Json> {
    return this.req('GET', `/encounters/${segment(id)}`);
  }
  finishEncounter(id: string): Promise<Json> {
    return this.req('POST', `/encounters/${segment(id)}/finish`);
  }
  getActiveSession(): Promise<Json> {
    return this.req('GET', '/sessions/active', { timeoutMs: STATUS_TIMEOUT_MS });
  }
  requestStop(id: string): Promise<void> {
    return this.req('POST', `/encounters/${segment(id)}/stop`, { as: 'none' });
  }
  reopenEncounter(id: string): Promise<Json> {
    return this.req('POST', `/encounters/${segment(id)}/reopen`);
  }
  getTranscript(id: string, kind: 'final' | 'live'): Promise<Json> {
    return this.req('GET', `/encounters/${segment(id)}/transcript`, { query: { kind } });
  }
  getCharts(id: string): Promise<Json> {
    return this.req('GET', `/encounters/${segment(id)}/charts`);
  }
  requestCharts(id: string): Promise<void> {
    return this.req('POST', `/encounters/${segment(id)}/charts`, { as: 'none' });
  }
  correct(id: string, pair: CorrectionPair): Promise<Json> {
    return this.req('POST', `/encounters/${segment(id)}/corrections`, {
      json: { from: pair.from, to: pair.to },
    });
  }
  async getCorrections(): Promise<CorrectionPair[]> {
    const reply = await this.req('GET', '/settings');
    return reply?.corrections?.items ?? [];
  }
  putCorrections(items: CorrectionPair[]): Promise<void> {
    return this.req('PUT', '/settings/corrections', { json: { items }, as: 'none' });
  }
  listSessions(offset = 0): Promise<Json[]> {
    return this.req('GET', '/sessions', { query: { offset: String(offset) } });
  }
  renameSession(id: string, title: string): Promise<Json> {
    return this.req('PATCH', `/sessions/${segment(id)}`, { json: { title } });
  }
  deleteSession(id: string): Promise<void> {
    return this.req('DELETE', `/encounters/${segment(id)}`, { as: 'none' });
  }
  testRecording(wav: Blob): Promise<{ text: string }> {
    const form = new FormData();
    form.append('file', wav, 'test.wav');
    return this.req('POST', '/voice/test-recording', {
      form,
      timeoutMs: TEST_RECORDING_TIMEOUT_MS,
    });
  }

  /** Browser mode only: the recorder there uploads itself. */
  uploadRecording(
    id: string,
    rec: { file: Blob; clientId: string; durationSec: number },
  ): Promise<Json> {
    const form = new FormData();
    form.append('file', rec.file, `${rec.clientId}.wav`);
    form.append('duration_sec', String(rec.durationSec));
    form.append('client_id', rec.clientId);
    return this.req('POST', `/encounters/${segment(id)}/recordings`, {
      form,
      timeoutMs: UPLOAD_TIMEOUT_MS,
    });
  }

  /** Browser mode only: the live socket's address. */
  liveSocketUrl(serverUrl: string, id: string): string {
    const http = apiBase(serverUrl) + `/encounters/${segment(id)}/live`;
    return http.replace(/^[a-z][a-z0-9+.-]*:/i, (scheme) =>
      scheme.toLowerCase() === 'https:' ? 'wss:' : 'ws:',
    );
  }
}

let client: ApiClient | null = null;
let reachabilityHook: ((reachable: boolean) => void) | null = null;

export function setApiClient(next: ApiClient | null): void {
  client = next;
}

export function setReachabilityHook(hook: ((reachable: boolean) => void) | null): void {
  reachabilityHook = hook;
}

/**
 * The page's one server client. Every method reports to the reachability hook: false for a failure
 * of the network class, true for anything else.
 */
export const api: ApiClient = new Proxy({} as ApiClient, {
  get(_target, key) {
    if (!client) throw new Error(NOT_READY);
    const target = client;
    const value = Reflect.get(target, key, target);
    if (typeof value !== 'function') return value;
    return (...args: unknown[]) => {
      const result = value.apply(target, args);
      if (!(result instanceof Promise)) return result;
      return result.then(
        (reply) => {
          reachabilityHook?.(true);
          return reply;
        },
        (error) => {
          reachabilityHook?.(!isNetworkError(error));
          throw error;
        },
      );
    };
  },
});

export type ServerTest =
  | { ok: true; needsLogin: boolean; status: Json }
  | { ok: false; message: string };

/** Tries an address: is a Quorvel server there, and does it want a login? */
export async function testServer(address: string, token: string | null): Promise<ServerTest> {
  try {
    const status = await sendRequest({ serverUrl: address, token }, 'GET', '/status', {
      timeoutMs: STATUS_TIMEOUT_MS,
    });
    return { ok: true, needsLogin: false, status };
  } catch (error) {
    if (!(error instanceof ApiError)) return { ok: false, message: errorText(error) };
    if (error.status === 401) return { ok: true, needsLogin: true, status: null };
    if (error.code === 'bad_server_url') return { ok: false, message: BAD_ADDRESS };
    if (error.network) return { ok: false, message: '이 주소의 서버에 연결할 수 없습니다.' };
    if (error.status === 404) {
      return { ok: false, message: '이 주소에서 Quorvel 서버를 찾지 못했습니다.' };
    }
    return { ok: false, message: errorText(error) };
  }
}

/** The login's device name: the kind of client and the system from the user-agent text. */
export function deviceNameFor(desktop: boolean, userAgent: string): string {
  const ua = userAgent.toLowerCase();
  let system = '기타';
  if (ua.includes('android')) system = 'Android';
  else if (/iphone|ipad|ipod/.test(ua)) system = 'iOS';
  else if (ua.includes('windows')) system = 'Windows';
  else if (ua.includes('mac os x') || ua.includes('macintosh')) system = 'macOS';
  else if (ua.includes('linux')) system = 'Linux';
  return `${desktop ? '앱' : '브라우저'} (${system})`;
}

export function deviceName(): string {
  return deviceNameFor(isDesktop, globalThis.navigator?.userAgent ?? '');
}
