// Test-side handle on a mock clinic server of one test file.

import { createServer } from 'node:net';
import { startClinicServer } from '../mock/clinic_server.js';

export interface MockOverride {
  method?: string;
  pathRegex?: string;
  times?: number | null;
  status?: number;
  headers?: Record<string, string>;
  body?: unknown;
  contentType?: string;
  delayHeadMs?: number;
  delayBodyMs?: number;
  /** 'mid-body': the connection is reset after `afterBytes` of the request body. */
  drop?: 'before-head' | 'after-head' | 'mid-body';
  afterBytes?: number;
  /** The real answer, its head held back by delayHeadMs and its body by delayBodyMs. */
  serve?: boolean;
}

export interface LoggedRequest {
  method: string;
  path: string;
  query: Record<string, string>;
  headers: {
    authorization: string | null;
    content_type: string | null;
    origin: string | null;
    user_agent: string | null;
  };
  json?: unknown;
  parts?: Array<{ name: string; filename?: string; type?: string; size: number; sha256?: string }>;
  status?: number;
}

export interface MockServer {
  url: string;
  /** The same server over plain HTTP (differs from url when it serves TLS). */
  controlUrl: string;
  close(): Promise<void>;
  reset(): Promise<void>;
  override(o: MockOverride): Promise<void>;
  config(c: Record<string, unknown>): Promise<void>;
  live(c: Record<string, unknown>): Promise<void>;
  post(path: string, body?: unknown): Promise<unknown>;
  requests(): Promise<LoggedRequest[]>;
  sockets(): Promise<Array<Record<string, unknown>>>;
  /** Logs the seeded user in and returns the token. */
  login(): Promise<string>;
}

export async function startMock(options: Record<string, unknown> = {}): Promise<MockServer> {
  const server = await startClinicServer({ lifetimeMs: 10 * 60 * 1000, ...options });
  const post = async (path: string, body: unknown = {}) => {
    const response = await fetch(`${server.controlUrl}/__mock${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`mock ${path}: ${response.status} ${await response.text()}`);
    const text = await response.text();
    return text ? JSON.parse(text) : undefined;
  };
  const log = async () => (await fetch(`${server.controlUrl}/__mock/log`)).json();
  return {
    url: server.url,
    controlUrl: server.controlUrl,
    close: server.close,
    reset: async () => void (await post('/reset')),
    override: async (o) => void (await post('/override', o)),
    config: async (c) => void (await post('/config', c)),
    live: async (c) => void (await post('/live', c)),
    post,
    requests: async () => (await log()).requests,
    sockets: async () => (await log()).sockets,
    async login() {
      const response = await fetch(`${server.controlUrl}/api/v1/auth/login`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ username: 'doctor', password: 'password', device_name: 'test' }),
      });
      return (await response.json()).token;
    },
  };
}

/** A WAV file of `seconds` of silence in the format the server accepts. */
export function silentWav(seconds: number): Uint8Array {
  const samples = Math.round(seconds * 16000);
  const bytes = new Uint8Array(44 + samples * 2);
  const view = new DataView(bytes.buffer);
  const ascii = (offset: number, text: string) =>
    [...text].forEach((c, i) => view.setUint8(offset + i, c.charCodeAt(0)));
  ascii(0, 'RIFF');
  view.setUint32(4, 36 + samples * 2, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, 16000, true);
  view.setUint32(28, 32000, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, 'data');
  view.setUint32(40, samples * 2, true);
  return bytes;
}

/**
 * An address where nothing listens. A port freed after use can be handed straight to another test's
 * server (they all take ephemeral ports), so this one lies below the ephemeral range and is only
 * checked to be free.
 */
export async function closedPortUrl(): Promise<string> {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const free = await new Promise<boolean>((resolve) => {
      const probe = createServer();
      probe.once('error', () => resolve(false));
      probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
    });
    if (free) return `http://127.0.0.1:${port}`;
  }
}
