// A stand-in clinic server for tests and first runs: the HTTP API and the live socket that the web
// interface and the native side use, held in memory (and, when given a state file, kept there
// across runs), on loopback only. Routes under /__mock/ inject faults and return a log of every
// request and socket. It never leaves 127.0.0.1.

import { createHash, randomUUID } from 'node:crypto';
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { DEFAULT_CIPHERS } from 'node:tls';
import busboy from 'busboy';
import { WebSocketServer } from 'ws';

export const APP_ORIGIN = 'quorvel://localhost';

// The TLS server's settings, spelled out (Node.js's suites, OpenSSL's groups and its signature
// algorithms but the legacy ones): OpenSSL applies its configuration file (the machine's, or the
// OPENSSL_CONF a test gives the program, which this process may share) to every new context,
// and that must not change what the mock offers.
export const TLS_SETTINGS = {
  minVersion: 'TLSv1.2',
  maxVersion: 'TLSv1.3',
  ciphers: DEFAULT_CIPHERS,
  ecdhCurve: 'X25519:prime256v1:secp384r1:secp521r1',
  sigalgs: 'ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:ed448:rsa_pss_pss_sha256:'
    + 'rsa_pss_pss_sha384:rsa_pss_pss_sha512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:'
    + 'rsa_pss_rsae_sha512:RSA+SHA256:RSA+SHA384:RSA+SHA512',
};
const API = '/api/v1';
const SAMPLE_RATE = 16000;
const MAX_CHUNK_BYTES = 3840;
const UTTERANCE_EVERY_SAMPLES = 1.2 * SAMPLE_RATE;
const MAX_JSON_BYTES = 1 << 20;

export const defaultUsers = [{ username: 'doctor', password: 'password', display_name: '김의사' }];

const defaultConfig = {
  finalizeDelayMs: 1500,
  chartDelayMs: 3000,
  finalizeFails: false, // finish leads to a failed finalize job instead of a transcript
  chartsFail: false,
  chartsError: '차트를 만들지 못했습니다.',
  voiceSilent: false,
  uploadStatus: null, // e.g. 413: every upload is answered with it
  statusNeedsValidToken: true, // /status with a bad token → 401
  keepRecordingOnDrop: false, // an encounter whose socket dropped without stop stays active
  allowOrigins: [],
};

const defaultLive = {
  neverReady: false,
  readyDelayMs: 50,
  silent: false, // no pongs, no frames
  closeAfterChunks: null,
  refuseUpgrade: false,
  sendText: null, // a text sent right after ready
};

function errorBody(code, message) {
  return { error: { code, message } };
}

class HttpError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const unauthorized = () => new HttpError(401, 'unauthorized', '로그인이 필요합니다.');
const notFound = () => new HttpError(404, 'not_found', '찾을 수 없습니다.');
const gone = () => new HttpError(410, 'gone', '이미 삭제된 자료입니다.');
const tooLarge = () => new HttpError(413, 'too_large', '파일이 너무 큽니다.');
const conflict = (message) => new HttpError(409, 'conflict', message);
const badRequest = (message) => new HttpError(400, 'bad_request', message);

function allowedOrigin(origin, config) {
  if (!origin) return APP_ORIGIN;
  if (origin === APP_ORIGIN || config.allowOrigins.includes(origin)) return origin;
  // Pages under test are served from loopback.
  if (/^http:\/\/(127\.0\.0\.1|localhost)(:\d+)?$/.test(origin)) return origin;
  return APP_ORIGIN;
}

/** Checks a 16 kHz mono 16-bit PCM WAV with a 44-byte header; returns the problem or null. */
export function wavProblem(bytes) {
  if (bytes.length < 44) return 'shorter than a WAV header';
  if (bytes.toString('ascii', 0, 4) !== 'RIFF' || bytes.toString('ascii', 8, 12) !== 'WAVE') {
    return 'not RIFF/WAVE';
  }
  if (bytes.toString('ascii', 12, 16) !== 'fmt ') return 'no fmt chunk';
  if (bytes.readUInt16LE(20) !== 1) return 'not PCM';
  if (bytes.readUInt16LE(22) !== 1) return 'not mono';
  if (bytes.readUInt32LE(24) !== SAMPLE_RATE) return 'not 16000 Hz';
  if (bytes.readUInt16LE(34) !== 16) return 'not 16 bit';
  if (bytes.toString('ascii', 36, 40) !== 'data') return 'no data chunk at 36';
  if (bytes.readUInt32LE(40) !== bytes.length - 44) return 'data length is not the file size - 44';
  return null;
}

/**
 * Starts the server. Options: port (0 = any free one), lifetimeMs (it closes itself after that),
 * users, tls ({key, cert} in PEM: the API is served over HTTPS at `url`, and over plain HTTP at
 * `controlUrl` too, so that a test needs no trust in the test root to steer it), stateFile (a JSON
 * file the accounts, logins, encounters and corrections are read from at the start and written to
 * after every change) and any of the config keys above. Resolves to {url, controlUrl, port, close()}.
 */
export async function startClinicServer(options = {}) {
  const {
    port = 0,
    lifetimeMs = 60 * 60 * 1000,
    users = defaultUsers,
    tls = null,
    stateFile = null,
    ...configOverrides
  } = options;
  let state;
  const reset = () => {
    for (const timer of state?.timers ?? []) clearTimeout(timer);
    for (const encounter of state?.encounters.values() ?? []) {
      for (const conn of encounter.live.connections) conn.close?.();
    }
    state = {
      users: new Map(users.map((u) => [u.username, { ...u }])),
      tokens: new Map(),
      encounters: new Map(),
      corrections: new Map(),
      config: { ...defaultConfig, ...configOverrides },
      live: { ...defaultLive },
      overrides: [],
      outageUntil: 0, // until then every API request and live upgrade is cut off
      requests: [],
      sockets: [],
      timers: new Set(),
    };
  };
  reset();

  const later = (ms, fn) => {
    const timer = setTimeout(() => {
      state.timers.delete(timer);
      fn();
      saveState();
    }, ms);
    state.timers.add(timer);
  };

  // ---- The state file ------------------------------------------------------------------------

  // What a client may come back for on a later run; the live sockets, timers, faults and logs are
  // this run's own.
  function saveState() {
    if (!stateFile) return;
    const encounters = [...state.encounters.values()].map((e) => ({
      ...e,
      recordings: [...e.recordings],
      live: { utterances: e.live.utterances, samplesEnd: e.live.samplesEnd },
    }));
    const data = {
      users: [...state.users.values()],
      tokens: [...state.tokens],
      corrections: [...state.corrections],
      encounters,
    };
    // A stop halfway leaves the old file whole.
    const next = `${stateFile}.next`;
    writeFileSync(next, JSON.stringify(data), { mode: 0o600 });
    renameSync(next, stateFile);
  }

  function loadState() {
    if (!stateFile || !existsSync(stateFile)) return;
    const data = JSON.parse(readFileSync(stateFile, 'utf8'));
    for (const u of data.users ?? []) state.users.set(u.username, u);
    state.tokens = new Map(data.tokens ?? []);
    state.corrections = new Map(data.corrections ?? []);
    for (const e of data.encounters ?? []) {
      const encounter = {
        ...e,
        recordings: new Map(e.recordings ?? []),
        live: { connections: new Set(), utterances: e.live?.utterances ?? [], samplesEnd: e.live?.samplesEnd ?? 0, droppedWithoutStop: false },
      };
      state.encounters.set(encounter.id, encounter);
      // Work the last run left unfinished is done in this one.
      if (encounter.job?.kind === 'finalize' && encounter.job.status === 'running') {
        later(state.config.finalizeDelayMs, () => finalize(encounter));
      }
      if (encounter.charts?.status === 'generating') later(state.config.chartDelayMs, () => makeCharts(encounter));
    }
  }

  // ---- HTTP plumbing -------------------------------------------------------------------------

  function baseHeaders(req) {
    return {
      'Access-Control-Allow-Origin': allowedOrigin(req.headers.origin, state.config),
      'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE',
      'Access-Control-Allow-Headers': 'Authorization, Content-Type',
      'Access-Control-Max-Age': '600',
      Vary: 'Origin',
    };
  }

  function send(req, res, status, body, extra = {}) {
    if (res.headersSent || res.destroyed) return;
    const headers = { ...baseHeaders(req), ...extra };
    if (body === undefined) {
      res.writeHead(status, headers);
      res.end();
      return;
    }
    headers['Content-Type'] ??= 'application/json; charset=utf-8';
    res.writeHead(status, headers);
    res.end(typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body));
  }

  // A body over the limit is read to its end and dropped, so the client gets the 413 instead of a
  // reset connection.
  function readBody(req) {
    return new Promise((resolve, reject) => {
      const chunks = [];
      let size = 0;
      req.on('data', (chunk) => {
        size += chunk.length;
        if (size > MAX_JSON_BYTES) {
          chunks.length = 0;
          reject(tooLarge());
          return;
        }
        chunks.push(chunk);
      });
      req.on('end', () => resolve(Buffer.concat(chunks)));
      req.on('error', reject);
    });
  }

  async function readJson(req, entry) {
    const raw = await readBody(req);
    if (raw.length === 0) return undefined;
    try {
      const value = JSON.parse(raw.toString('utf8'));
      entry.json = value;
      return value;
    } catch {
      throw badRequest('JSON 본문이 올바르지 않습니다.');
    }
  }

  /** Reads a multipart body: parts in order, files whole. */
  function readMultipart(req, entry) {
    return new Promise((resolve, reject) => {
      let parser;
      try {
        parser = busboy({ headers: req.headers, limits: { fileSize: 512 * 1024 * 1024 } });
      } catch {
        reject(badRequest('multipart 본문이 아닙니다.'));
        return;
      }
      const parts = [];
      entry.parts = [];
      parser.on('field', (name, value) => {
        parts.push({ name, value });
        entry.parts.push({ name, size: Buffer.byteLength(value), value });
      });
      parser.on('file', (name, stream, info) => {
        const chunks = [];
        const part = { name, filename: info.filename, type: info.mimeType };
        const logged = { name, filename: info.filename, type: info.mimeType, size: 0, sha256: null };
        parts.push(part);
        entry.parts.push(logged);
        stream.on('data', (c) => chunks.push(c));
        stream.on('end', () => {
          part.bytes = Buffer.concat(chunks);
          logged.size = part.bytes.length;
          logged.sha256 = createHash('sha256').update(part.bytes).digest('hex');
        });
      });
      parser.on('close', () => resolve(parts));
      parser.on('error', () => reject(badRequest('multipart 본문을 읽지 못했습니다.')));
      req.pipe(parser);
    });
  }

  function bearer(req) {
    const header = req.headers.authorization ?? '';
    return header.startsWith('Bearer ') ? header.slice(7) : null;
  }

  function authenticate(req) {
    const token = bearer(req);
    const entry = token && state.tokens.get(token);
    if (!entry || !entry.valid) throw unauthorized();
    return { token, user: state.users.get(entry.username) };
  }

  // ---- Encounters ----------------------------------------------------------------------------

  function newEncounter(owner) {
    const encounter = {
      id: randomUUID(),
      owner,
      status: 'recording',
      title: null,
      started_at: new Date().toISOString(),
      ended_at: null,
      created: state.encounters.size,
      recordings: new Map(),
      live: { connections: new Set(), utterances: [], samplesEnd: 0, droppedWithoutStop: false },
      final_utterances: [],
      job: null,
      charts: { status: 'none', soap_text: null, detail_text: null, error: null },
      deleted: false,
    };
    state.encounters.set(encounter.id, encounter);
    return encounter;
  }

  function ownEncounter(user, id) {
    const encounter = state.encounters.get(id);
    if (!encounter || encounter.owner !== user.username) throw notFound();
    if (encounter.deleted) throw gone();
    return encounter;
  }

  function durationSec(encounter) {
    let recorded = 0;
    for (const r of encounter.recordings.values()) recorded += r.duration_sec;
    return recorded || encounter.live.samplesEnd / SAMPLE_RATE;
  }

  function encounterView(e) {
    return {
      id: e.id,
      status: e.status,
      title: e.title,
      started_at: e.started_at,
      ended_at: e.ended_at,
      duration_sec: durationSec(e),
      has_charts: e.charts.status === 'ready',
      job: e.job,
    };
  }

  function listView(e) {
    const { id, title, started_at, ended_at, duration_sec, has_charts } = encounterView(e);
    return { id, title, started_at, ended_at, duration_sec, has_charts };
  }

  function isLive(e) {
    return e.live.connections.size > 0 || (state.config.keepRecordingOnDrop && e.live.droppedWithoutStop);
  }

  function finalize(e) {
    if (state.config.finalizeFails) {
      e.job = { kind: 'finalize', status: 'failed', error: '받아 적기에 실패했습니다.' };
      return;
    }
    const source = e.live.utterances.length
      ? e.live.utterances
      : [
          { text: '어디가 불편해서 오셨어요?', start: 0 },
          { text: '며칠 전부터 기침이 나요.', start: 2.5 },
        ];
    e.final_utterances = source.map((u, i) => ({
      id: `f${i + 1}`,
      kind: 'final',
      start: u.start,
      text: u.text,
      final: true,
      role: i % 2 === 0 ? 'doctor' : 'patient',
    }));
    e.status = 'review';
    e.job = { kind: 'finalize', status: 'done', error: null };
  }

  function makeCharts(e) {
    if (state.config.chartsFail) {
      e.charts = { status: 'failed', soap_text: null, detail_text: null, error: state.config.chartsError };
      return;
    }
    const said = e.final_utterances.map((u) => u.text).join(' ');
    e.charts = {
      status: 'ready',
      soap_text: `S: ${said}\nO: 특이 소견 없음\nA: 상기도 감염 의심\nP: 대증 치료, 3일 뒤 재진`,
      detail_text: `CC: 기침\nPI: ${said}\nPMH: 없음\nPlan: 대증 치료`,
      error: null,
    };
  }

  // ---- The API -------------------------------------------------------------------------------

  async function api(req, res, entry, path, query) {
    const method = req.method;
    const m = (pattern) => path.match(pattern);
    let match;

    if (method === 'POST' && path === '/auth/login') {
      const body = (await readJson(req, entry)) ?? {};
      const user = state.users.get(body.username);
      if (!user || user.password !== body.password) {
        throw new HttpError(401, 'invalid_credentials', '아이디 또는 비밀번호가 맞지 않습니다.');
      }
      const token = randomUUID().replace(/-/g, '');
      state.tokens.set(token, { username: user.username, device_name: body.device_name ?? null, valid: true });
      entry.deviceName = body.device_name ?? null;
      return [200, { token, user: { username: user.username, display_name: user.display_name } }];
    }
    if (method === 'GET' && path === '/status') {
      if (req.headers.authorization && state.config.statusNeedsValidToken) authenticate(req);
      return [
        200,
        {
          clinic_name: '테스트 의원',
          stt: { engine: 'mock-stt' },
          worker: { reachable: true, models_loaded: true },
          llm: { configured: true },
        },
      ];
    }

    const { token, user } = authenticate(req);

    if (method === 'POST' && path === '/auth/logout') {
      state.tokens.get(token).valid = false;
      return [204];
    }
    if (method === 'POST' && path === '/auth/password') {
      const body = (await readJson(req, entry)) ?? {};
      if (body.current_password !== user.password) {
        throw new HttpError(400, 'wrong_password', '지금 비밀번호가 맞지 않습니다.');
      }
      if (typeof body.new_password !== 'string' || body.new_password.length < 4) {
        throw badRequest('새 비밀번호가 너무 짧습니다.');
      }
      user.password = body.new_password;
      for (const [t, e] of state.tokens) if (e.username === user.username && t !== token) e.valid = false;
      return [204];
    }
    if (method === 'GET' && path === '/auth/me') {
      return [200, { username: user.username, display_name: user.display_name }];
    }
    if (method === 'GET' && path === '/settings') {
      return [200, { corrections: { items: state.corrections.get(user.username) ?? [] } }];
    }
    if (method === 'PUT' && path === '/settings/corrections') {
      const body = (await readJson(req, entry)) ?? {};
      const items = body.items;
      if (!Array.isArray(items) || !items.every((i) => typeof i?.from === 'string' && typeof i?.to === 'string')) {
        throw badRequest('items 목록이 올바르지 않습니다.');
      }
      state.corrections.set(user.username, items.map(({ from, to }) => ({ from, to })));
      return [204];
    }
    if (method === 'POST' && path === '/voice/test-recording') {
      const parts = await readMultipart(req, entry);
      const file = parts.find((p) => p.name === 'file' && p.bytes);
      if (!file || parts.length !== 1 || file.filename !== 'test.wav') {
        throw badRequest('test.wav 파일 하나만 보내 주세요.');
      }
      const problem = wavProblem(file.bytes);
      if (problem) throw badRequest(`WAV 파일이 올바르지 않습니다: ${problem}`);
      return [200, { text: state.config.voiceSilent ? '' : '테스트 문장' }];
    }

    if (method === 'POST' && path === '/sessions') {
      const e = newEncounter(user.username);
      return [201, { ...encounterView(e) }];
    }
    if (method === 'GET' && path === '/sessions/active') {
      const mine = [...state.encounters.values()]
        .filter((e) => e.owner === user.username && !e.deleted)
        .sort((a, b) => b.created - a.created);
      const live = mine.find((e) => e.status === 'recording' && isLive(e));
      if (live) {
        return [200, { id: live.id, status: 'recording', elapsed_sec: liveElapsedSec(live) }];
      }
      const processing = mine.find((e) => e.status === 'processing');
      if (processing) return [200, { id: processing.id, status: 'processing' }];
      return [200, null];
    }
    if (method === 'GET' && path === '/sessions') {
      const offset = /^\d+$/.test(query.get('offset') ?? '') ? Number(query.get('offset')) : 0;
      const mine = [...state.encounters.values()]
        .filter((e) => e.owner === user.username && !e.deleted)
        .sort((a, b) => b.created - a.created);
      return [200, mine.slice(offset, offset + 100).map(listView)];
    }
    if ((match = m(/^\/sessions\/([^/]+)$/)) && method === 'PATCH') {
      const e = ownEncounter(user, decodeURIComponent(match[1]));
      const body = (await readJson(req, entry)) ?? {};
      if (typeof body.title !== 'string') throw badRequest('title이 필요합니다.');
      e.title = body.title.trim() === '' ? null : body.title;
      return [200, listView(e)];
    }

    if (!(match = m(/^\/encounters\/([^/]+)(\/[a-z]+)?$/))) throw notFound();
    const e = ownEncounter(user, decodeURIComponent(match[1]));
    const action = match[2] ?? '';

    if (action === '' && method === 'GET') return [200, encounterView(e)];
    if (action === '' && method === 'DELETE') {
      e.deleted = true;
      for (const conn of e.live.connections) conn.close?.();
      return [204];
    }
    if (action === '/finish' && method === 'POST') {
      if (e.status !== 'recording') throw conflict('이미 마무리된 진료입니다.');
      if (e.recordings.size === 0) throw conflict('받은 녹음이 없는 진료입니다.');
      e.status = 'processing';
      e.ended_at = new Date().toISOString();
      e.job = { kind: 'finalize', status: 'running', error: null };
      later(state.config.finalizeDelayMs, () => finalize(e));
      return [200, {}];
    }
    if (action === '/reopen' && method === 'POST') {
      if (e.status !== 'review' && e.status !== 'finalized') throw conflict('다시 녹음할 수 없는 상태입니다.');
      e.status = 'recording';
      e.ended_at = null;
      e.job = null;
      return [200, {}];
    }
    if (action === '/stop' && method === 'POST') {
      if (e.live.connections.size === 0) throw conflict('녹음 중인 기기가 없습니다.');
      for (const conn of e.live.connections) conn.sendJson({ type: 'stop_requested' });
      return [204];
    }
    if (action === '/transcript' && method === 'GET') {
      const kind = query.get('kind');
      if (kind === 'live') return [200, { utterances: e.live.utterances, duration_sec: durationSec(e) }];
      if (kind !== 'final') throw badRequest('kind는 final 또는 live여야 합니다.');
      if (e.status !== 'review' && e.status !== 'finalized') throw conflict('아직 받아 적는 중입니다.');
      return [200, { utterances: e.final_utterances, duration_sec: durationSec(e) }];
    }
    if (action === '/charts' && method === 'GET') return [200, e.charts];
    if (action === '/charts' && method === 'POST') {
      if (e.status !== 'review' && e.status !== 'finalized') throw conflict('아직 차트를 만들 수 없습니다.');
      e.charts = { status: 'generating', soap_text: null, detail_text: null, error: null };
      later(state.config.chartDelayMs, () => makeCharts(e));
      return [202];
    }
    if (action === '/corrections' && method === 'POST') {
      const body = (await readJson(req, entry)) ?? {};
      if (typeof body.from !== 'string' || body.from === '' || typeof body.to !== 'string') {
        throw badRequest('from과 to가 필요합니다.');
      }
      const { from, to } = body;
      let replaced = 0;
      const swap = (text) => {
        if (typeof text !== 'string' || !text.includes(from)) return text;
        replaced += text.split(from).length - 1;
        return text.split(from).join(to);
      };
      const changed = [];
      for (const u of e.final_utterances) {
        const text = swap(u.text);
        if (text !== u.text) {
          u.text = text;
          changed.push(u);
        }
      }
      const before = { soap: e.charts.soap_text, detail: e.charts.detail_text };
      e.charts.soap_text = swap(e.charts.soap_text);
      e.charts.detail_text = swap(e.charts.detail_text);
      const list = (state.corrections.get(user.username) ?? []).filter((p) => p.from !== from);
      state.corrections.set(user.username, [...list, { from, to }]);
      return [
        200,
        {
          utterances: changed,
          replaced,
          soap_changed: before.soap !== e.charts.soap_text,
          detail_changed: before.detail !== e.charts.detail_text,
        },
      ];
    }
    if (action === '/recordings' && method === 'POST') {
      if (state.config.uploadStatus) {
        const status = state.config.uploadStatus;
        throw new HttpError(status, `http_${status}`, status === 413 ? '파일이 너무 큽니다.' : '녹음을 받지 못했습니다.');
      }
      const parts = await readMultipart(req, entry);
      const field = (name) => parts.find((p) => p.name === name && p.value !== undefined)?.value;
      const clientId = field('client_id');
      const duration = Number(field('duration_sec'));
      const file = parts.find((p) => p.name === 'file' && p.bytes);
      if (!clientId || !/^[0-9a-f-]{36}$/i.test(clientId)) throw badRequest('client_id가 올바르지 않습니다.');
      if (!Number.isFinite(duration) || duration < 0) throw badRequest('duration_sec가 올바르지 않습니다.');
      if (!file) throw badRequest('file 부분이 없습니다.');
      if (file.filename !== `${clientId}.wav`) throw badRequest('파일 이름이 client_id와 맞지 않습니다.');
      if (file.type !== 'audio/wav') throw badRequest('파일 형식이 audio/wav가 아닙니다.');
      const problem = wavProblem(file.bytes);
      if (problem) throw badRequest(`WAV 파일이 올바르지 않습니다: ${problem}`);
      const sha256 = createHash('sha256').update(file.bytes).digest('hex');
      const known = e.recordings.get(clientId);
      if (known) known.count += 1;
      else e.recordings.set(clientId, { id: randomUUID(), size: file.bytes.length, duration_sec: duration, sha256, count: 1 });
      return [201, { id: e.recordings.get(clientId).id }];
    }
    throw notFound();
  }

  // ---- Test-only routes ----------------------------------------------------------------------

  async function mock(req, res, entry, path) {
    const body = req.method === 'POST' ? ((await readJson(req, entry)) ?? {}) : {};
    let match;
    if (req.method === 'GET' && path === '/log') {
      return [200, { requests: state.requests, sockets: state.sockets.map(socketView) }];
    }
    if (req.method === 'GET' && (match = path.match(/^\/recordings\/([^/]+)$/))) {
      // What the server has kept of an encounter's recordings, by client_id.
      const e = state.encounters.get(decodeURIComponent(match[1]));
      if (!e) throw notFound();
      return [200, [...e.recordings].map(([client_id, r]) => ({ client_id, ...r }))];
    }
    if (req.method !== 'POST') throw notFound();
    if (path === '/reset') {
      reset();
      return [204];
    }
    if (path === '/users') {
      for (const u of Array.isArray(body) ? body : [body]) state.users.set(u.username, { ...u });
      return [204];
    }
    if (path === '/config') {
      Object.assign(state.config, body);
      return [204];
    }
    if (path === '/override') {
      state.overrides.push({ times: 1, ...body, regex: new RegExp(body.pathRegex ?? '.*') });
      return [204];
    }
    if (path === '/outage') {
      // The server goes away for `ms`: live sockets are cut now, and until then every API request
      // and live upgrade has its connection reset.
      const ms = Number(body.ms);
      if (!Number.isFinite(ms) || ms < 0 || ms > 10 * 60 * 1000) throw badRequest('ms가 올바르지 않습니다.');
      state.outageUntil = Date.now() + ms;
      for (const e of state.encounters.values()) {
        for (const conn of [...e.live.connections]) if (!conn.internal) conn.close?.();
      }
      return [204];
    }
    if (path === '/live') {
      Object.assign(state.live, body);
      return [204];
    }
    if ((match = path.match(/^\/live\/([^/]+)\/send$/))) {
      const e = state.encounters.get(decodeURIComponent(match[1]));
      if (!e) throw notFound();
      for (const conn of e.live.connections) {
        if (body.json !== undefined) conn.sendJson(body.json);
        else conn.sendText(String(body.text ?? ''));
      }
      return [200, { sent: e.live.connections.size }];
    }
    if ((match = path.match(/^\/encounters\/([^/]+)$/))) {
      const e = state.encounters.get(decodeURIComponent(match[1]));
      if (!e) throw notFound();
      if (body.status) e.status = body.status;
      if ('job' in body) e.job = body.job;
      if (body.charts) e.charts = { ...e.charts, ...body.charts };
      if (body.final_utterances) e.final_utterances = body.final_utterances;
      if (body.live_utterances) e.live.utterances = body.live_utterances;
      return [200, encounterView(e)];
    }
    if (path === '/other-device') {
      const username = body.username ?? [...state.users.keys()][0];
      if (!state.users.has(username)) throw badRequest('알 수 없는 사용자입니다.');
      const e = newEncounter(username);
      holdInternalSocket(e, Number(body.elapsedSec ?? 0));
      return [201, { id: e.id }];
    }
    if ((match = path.match(/^\/other-device\/([^/]+)\/(drop|resume)$/))) {
      // The other device loses its socket without a stop (its encounter stays "recording" but is no
      // longer active), or connects again and goes on from where it was.
      const e = state.encounters.get(decodeURIComponent(match[1]));
      if (!e) throw notFound();
      const internal = [...e.live.connections].find((c) => c.internal);
      if (match[2] === 'drop') {
        if (!internal) throw conflict('그 기기는 연결되어 있지 않습니다.');
        e.live.heldElapsedSec = internal.elapsedSec();
        e.live.connections.delete(internal);
        e.live.droppedWithoutStop = true;
      } else {
        if (internal) throw conflict('그 기기는 이미 연결되어 있습니다.');
        holdInternalSocket(e, e.live.heldElapsedSec ?? 0);
        e.live.droppedWithoutStop = false;
      }
      return [200, encounterView(e)];
    }
    if (path === '/past-records') {
      // Finished records of one account, the first of them the newest, as a long history would be.
      const username = body.username ?? [...state.users.keys()][0];
      if (!state.users.has(username)) throw badRequest('알 수 없는 사용자입니다.');
      const count = Number(body.count ?? 0);
      if (!Number.isInteger(count) || count < 0 || count > 10_000) throw badRequest('count가 올바르지 않습니다.');
      const ids = [];
      const now = Date.now();
      for (let i = count; i >= 1; i--) {
        const e = newEncounter(username);
        const started = new Date(now - i * 15 * 60 * 1000);
        e.started_at = started.toISOString();
        e.ended_at = new Date(started.getTime() + 10 * 60 * 1000).toISOString();
        e.title = body.titled === false ? null : `지난 진료 ${i}`;
        e.recordings.set(randomUUID(), { id: randomUUID(), size: 44, duration_sec: 600, sha256: null, count: 1 });
        finalize(e);
        ids.unshift(e.id);
      }
      return [201, { ids }];
    }
    throw notFound();
  }

  // ---- The live socket -----------------------------------------------------------------------

  function liveElapsedSec(e) {
    let sec = e.live.samplesEnd / SAMPLE_RATE;
    for (const conn of e.live.connections) if (conn.elapsedSec) sec = Math.max(sec, conn.elapsedSec());
    return sec;
  }

  /** Another device of the same account, recording into `e` until someone asks it to stop. */
  function holdInternalSocket(e, elapsedSec) {
    const since = Date.now();
    const conn = {
      internal: true,
      elapsedSec: () => elapsedSec + (Date.now() - since) / 1000,
      sendText() {},
      sendJson(message) {
        if (message.type !== 'stop_requested') return;
        // That device stops, uploads and finishes.
        e.live.samplesEnd = Math.round(conn.elapsedSec() * SAMPLE_RATE);
        e.live.connections.delete(conn);
        later(100, () => {
          if (e.status !== 'recording') return;
          e.status = 'processing';
          e.ended_at = new Date().toISOString();
          later(state.config.finalizeDelayMs, () => finalize(e));
        });
      },
      close() {
        e.live.connections.delete(conn);
      },
    };
    e.live.connections.add(conn);
  }

  function socketView(s) {
    const { ws, ...view } = s; // eslint-disable-line no-unused-vars
    return view;
  }

  const sockets = new WebSocketServer({ noServer: true });
  const silentSockets = new WebSocketServer({ noServer: true, autoPong: false });

  function onUpgrade(req, socket, head) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const match = url.pathname.match(/^\/api\/v1\/encounters\/([^/]+)\/live$/);
    const log = {
      seq: state.sockets.length + 1,
      path: url.pathname,
      encounter_id: match ? decodeURIComponent(match[1]) : null,
      upgrade: {
        authorization: req.headers.authorization ?? null,
        origin: req.headers.origin ?? null,
        protocol: req.headers['sec-websocket-protocol'] ?? null,
        extensions: req.headers['sec-websocket-extensions'] ?? null,
      },
      accepted: false,
      token: null,
      authed: false,
      starts: [],
      chunks: 0,
      bytes: 0,
      bad_frames: [],
      gaps: [],
      overlaps: [],
      controls: [],
      texts_sent: [],
      pings: 0,
      close_received: null,
      closed: false,
    };
    state.sockets.push(log);
    if (Date.now() < state.outageUntil) {
      log.outage = true;
      socket.destroy();
      return;
    }
    const encounter = log.encounter_id && state.encounters.get(log.encounter_id);
    if (state.live.refuseUpgrade || !encounter || encounter.deleted) {
      const status = state.live.refuseUpgrade ? '503 Service Unavailable' : '404 Not Found';
      socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      return;
    }
    const silent = state.live.silent;
    (silent ? silentSockets : sockets).handleUpgrade(req, socket, head, (ws) => {
      log.accepted = true;
      runLive(ws, encounter, log, { ...state.live });
    });
  }

  function runLive(ws, e, log, live) {
    let position = 0; // samples of the encounter where the next chunk goes
    let ready = false;
    let stopped = false;
    const conn = {
      sendJson(message) {
        conn.sendText(JSON.stringify(message));
      },
      sendText(text) {
        if (live.silent || ws.readyState !== ws.OPEN) return;
        log.texts_sent.push(text);
        ws.send(text);
      },
      close() {
        ws.terminate();
      },
    };
    ws.on('ping', () => (log.pings += 1));
    ws.on('close', (code) => {
      log.closed = true;
      if (log.close_received === null) log.close_received = code ?? null;
      if (e.live.connections.delete(conn) && !stopped) e.live.droppedWithoutStop = true;
    });
    ws.on('error', () => {});
    ws.on('message', (data, isBinary) => {
      if (isBinary) return onAudio(data);
      let message;
      try {
        message = JSON.parse(data.toString('utf8'));
      } catch {
        log.controls.push({ type: 'not_json' });
        return;
      }
      if (!log.authed) {
        const entry = message?.type === 'auth' && state.tokens.get(message.token);
        log.token = message?.token ?? null;
        if (!entry || !entry.valid || entry.username !== e.owner) {
          ws.send(JSON.stringify({ type: 'error', message: '로그인이 필요합니다.' }));
          ws.close(1008);
          return;
        }
        log.authed = true;
        return;
      }
      if (message.type === 'start') {
        const sec = Number(message.position_sec);
        log.starts.push({ position_sec: message.position_sec, sample_rate: message.sample_rate });
        position = Math.round((Number.isFinite(sec) ? sec : 0) * SAMPLE_RATE);
        if (position > e.live.samplesEnd) log.gaps.push({ from: e.live.samplesEnd, to: position });
        if (position < e.live.samplesEnd) log.overlaps.push({ from: position, to: e.live.samplesEnd });
        e.live.connections.add(conn);
        e.live.droppedWithoutStop = false;
        if (!live.neverReady) {
          later(live.readyDelayMs, () => {
            ready = true;
            conn.sendJson({ type: 'ready' });
            if (live.sendText !== null) conn.sendText(live.sendText);
          });
        }
        return;
      }
      if (message.type === 'pause' || message.type === 'resume') {
        log.controls.push({ type: message.type });
        return;
      }
      if (message.type === 'stop') {
        log.controls.push({ type: 'stop' });
        stopped = true;
        later(200, () => {
          const u = {
            id: `u${e.live.utterances.length + 1}`,
            kind: 'live',
            start: position / SAMPLE_RATE,
            text: '마지막 말씀입니다.',
            final: true,
          };
          e.live.utterances.push(u);
          conn.sendJson({ type: 'utterance', utterance: u });
        });
        return;
      }
      log.controls.push({ type: String(message.type) });
    });

    function onAudio(data) {
      if (!ready) log.bad_frames.push({ reason: 'before ready', size: data.length });
      if (data.length % 2 !== 0 || data.length > MAX_CHUNK_BYTES) {
        log.bad_frames.push({ reason: 'size', size: data.length });
      }
      log.chunks += 1;
      log.bytes += data.length;
      const before = position;
      position += Math.floor(data.length / 2);
      e.live.samplesEnd = Math.max(e.live.samplesEnd, position);
      // One partial, then the final with the same id, every 1.2 s of received audio.
      for (let k = Math.floor(before / UTTERANCE_EVERY_SAMPLES) + 1; k * UTTERANCE_EVERY_SAMPLES <= position; k++) {
        const id = `u${e.live.utterances.length + 1}`;
        const start = ((k - 1) * UTTERANCE_EVERY_SAMPLES) / SAMPLE_RATE;
        conn.sendJson({ type: 'utterance', utterance: { id, kind: 'live', start, text: `말씀 ${k}`, final: false } });
        const u = { id, kind: 'live', start, text: `말씀 ${k} 입니다.`, final: true };
        e.live.utterances.push(u);
        conn.sendJson({ type: 'utterance', utterance: u });
      }
      if (live.closeAfterChunks !== null && log.chunks >= live.closeAfterChunks) ws.terminate();
    }
  }

  // ---- Dispatch ------------------------------------------------------------------------------

  async function applyOverride(req, res, entry, override, path, query) {
    entry.override = true;
    const wait = (ms) => new Promise((r) => setTimeout(r, ms));
    if (override.drop === 'mid-body') {
      // The connection is reset while the request body is still coming in.
      await new Promise((resolve) => {
        let seen = 0;
        req.on('data', (chunk) => {
          seen += chunk.length;
          if (seen >= (override.afterBytes ?? 65536)) resolve();
        });
        req.on('end', resolve);
      });
      entry.dropped = 'mid-body';
      req.socket.destroy();
      return;
    }
    if (override.serve) {
      // The real answer, with its head and its body held back.
      if (override.delayHeadMs) await wait(override.delayHeadMs);
      let status;
      let body;
      try {
        [status, body] = await api(req, res, entry, path, query);
      } catch (error) {
        if (!(error instanceof HttpError)) throw error;
        [status, body] = [error.status, errorBody(error.code, error.message)];
      }
      const text = body === undefined ? '' : JSON.stringify(body);
      res.writeHead(status, { ...baseHeaders(req), 'Content-Type': 'application/json; charset=utf-8' });
      entry.status = status;
      res.flushHeaders();
      if (override.delayBodyMs) await wait(override.delayBodyMs);
      res.end(text);
      return;
    }
    // The request is logged as sent, body included, whatever the answer is made to be.
    const type = req.headers['content-type'] ?? '';
    if (type.startsWith('application/json')) await readJson(req, entry).catch(() => {});
    else if (type.startsWith('multipart/form-data')) await readMultipart(req, entry).catch(() => {});
    if (override.delayHeadMs) await wait(override.delayHeadMs);
    if (override.drop === 'before-head') {
      req.socket.destroy();
      return;
    }
    const headers = { ...baseHeaders(req), ...(override.headers ?? {}) };
    if (override.contentType) headers['Content-Type'] = override.contentType;
    const body = override.body === undefined ? '' : typeof override.body === 'string' ? override.body : JSON.stringify(override.body);
    if (body !== '' && !headers['Content-Type']) headers['Content-Type'] = 'application/json; charset=utf-8';
    res.writeHead(override.status ?? 200, headers);
    entry.status = override.status ?? 200;
    res.flushHeaders();
    if (override.drop === 'after-head') {
      await wait(20);
      req.socket.destroy();
      return;
    }
    if (override.delayBodyMs) await wait(override.delayBodyMs);
    res.end(body);
  }

  async function handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const entry = {
      seq: state.requests.length + 1,
      time: new Date().toISOString(),
      method: req.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      headers: {
        authorization: req.headers.authorization ?? null,
        content_type: req.headers['content-type'] ?? null,
        origin: req.headers.origin ?? null,
        user_agent: req.headers['user-agent'] ?? null,
      },
    };
    const isMock = url.pathname.startsWith('/__mock/');
    if (!isMock) state.requests.push(entry);
    res.on('finish', () => (entry.status ??= res.statusCode));

    if (!isMock && Date.now() < state.outageUntil) {
      entry.outage = true;
      req.socket.destroy();
      return;
    }
    if (req.method === 'OPTIONS') return send(req, res, 204);
    try {
      if (isMock) {
        const [status, body] = await mock(req, res, entry, url.pathname.slice('/__mock'.length));
        return send(req, res, status, body);
      }
      if (!url.pathname.startsWith(API + '/')) throw notFound();
      const path = url.pathname.slice(API.length);
      const index = state.overrides.findIndex(
        (o) => (!o.method || o.method.toUpperCase() === req.method) && o.regex.test(path) && o.times !== 0,
      );
      if (index >= 0) {
        const override = state.overrides[index];
        if (override.times !== null && override.times !== undefined) override.times -= 1;
        if (override.times === 0) state.overrides.splice(index, 1);
        return await applyOverride(req, res, entry, override, path, url.searchParams);
      }
      const [status, body] = await api(req, res, entry, path, url.searchParams);
      if (req.method !== 'GET') saveState();
      send(req, res, status, body);
    } catch (error) {
      if (error instanceof HttpError) {
        send(req, res, error.status, errorBody(error.code, error.message));
      } else {
        send(req, res, 500, errorBody('internal', '병원 서버에서 오류가 났습니다.'));
        console.error(error);
      }
    }
  }

  loadState();

  const listen = async (server, at) => {
    server.on('upgrade', onUpgrade);
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(at, '127.0.0.1', resolve);
    });
    return server.address().port;
  };
  const serve = (req, res) => void handle(req, res);
  const servers = [http.createServer(serve)];
  if (tls) servers.unshift(https.createServer({ ...TLS_SETTINGS, key: tls.key, cert: tls.cert }, serve));
  const actualPort = await listen(servers[0], port);
  const controlPort = tls ? await listen(servers[1], 0) : actualPort;

  let closing = null;
  const close = () => {
    closing ??= new Promise((resolve) => {
      clearTimeout(lifetime);
      for (const timer of state.timers) clearTimeout(timer);
      saveState(); // the live lines that came since the last change
      for (const ws of [...sockets.clients, ...silentSockets.clients]) ws.terminate();
      let open = servers.length;
      for (const server of servers) {
        server.close(() => --open === 0 && resolve());
        server.closeAllConnections();
      }
    });
    return closing;
  };
  // It stops by itself, so a forgotten server never outlives the run that started it.
  const lifetime = setTimeout(close, lifetimeMs);
  lifetime.unref();

  return {
    url: `${tls ? 'https' : 'http'}://127.0.0.1:${actualPort}`,
    controlUrl: `http://127.0.0.1:${controlPort}`,
    port: actualPort,
    close,
  };
}
