// Drives the built pages in headless Chromium: the pages served as the program serves them, a fake
// native bridge injected before the page's scripts, and the server address pointed at a mock.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { readFile, stat } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = process.env.QUORVEL_WEB_BUILD_DIR || path.join(webDir, 'build');

export interface PageServer {
  url: string;
  close(): Promise<void>;
}

const contentTypes: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
};

/**
 * Serves the built pages on loopback as the program serves them. With QUORVEL_ASSET_SERVER (set by
 * ctest) that is the program's own asset table, fallbacks and policy header; without it, a plain
 * server over the build folder with the same fallbacks and no policy header.
 */
export function startPageServer(): Promise<PageServer> {
  const tool = process.env.QUORVEL_ASSET_SERVER;
  return tool ? startAssetServer(tool) : startFolderServer(buildDir);
}

/** The test tool linked with the embedded asset table; it prints its address, then serves. */
async function startAssetServer(tool: string): Promise<PageServer> {
  const child = spawn(tool, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()));
  const url = await new Promise<string>((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk: Buffer) => {
      out += chunk.toString();
      const line = out.split('\n')[0];
      if (out.includes('\n')) resolve(line.trim().replace(/\/$/, ''));
    });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`${tool} ended with ${code} before serving`)));
  });
  return {
    url,
    async close() {
      child.kill();
      await exited;
    },
  };
}

/** The build folder with the program's lookup: the exact path, then with ".html", then with
 * "/index.html", then "/index.html" itself. */
export async function startFolderServer(folder: string): Promise<PageServer> {
  // Resolved, so that a folder given with ".." still contains the files found below it.
  const root = path.resolve(folder);
  if (!existsSync(path.join(root, 'index.html'))) {
    throw new Error(`no built pages in ${root}: build target quorvel_web_build first`);
  }
  const isFile = async (p: string) => (await stat(p).catch(() => null))?.isFile() ?? false;
  const server = http.createServer(async (req, res) => {
    const requested = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    const base = requested === '/' || requested === '' ? '/index.html' : requested;
    let found: string | null = null;
    for (const candidate of [base, base + '.html', base.replace(/\/$/, '') + '/index.html', '/index.html']) {
      const file = path.join(root, path.normalize(candidate));
      if (file.startsWith(root + path.sep) && (await isFile(file))) {
        found = file;
        break;
      }
    }
    if (!found) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': contentTypes[path.extname(found)] ?? 'application/octet-stream',
    });
    res.end(await readFile(found));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as { port: number };
  return {
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      }),
  };
}

/** Debian's Chromium, or the one named by CHROMIUM; never a downloaded browser. */
export function chromiumPath(): string {
  const candidates = [process.env.CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser'];
  const found = candidates.find((p) => p && existsSync(p));
  if (!found) throw new Error('Chromium not found: install Debian package chromium or set CHROMIUM');
  return found;
}

/** `args` are added to the usual flags, e.g. "--disable-3d-apis" to take WebGL away. */
export function launchChromium(args: string[] = []): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    // This machine has no network beyond loopback; keep Chromium from reaching out.
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...args,
    ],
  });
}

/** Fake timers that stand still from the first load: the page's time moves only with runFor, so
 * a slow test machine cannot run a countdown ahead of the test. */
export async function stillClock(page: Page, time = Date.parse('2026-03-02T09:00:00Z')): Promise<void> {
  await page.clock.install({ time });
  // The installed clock runs until paused, and pausing cannot go back: a minute ahead is always
  // ahead, and no page has a timer yet to fire in the jump.
  await page.clock.pauseAt(time + 60_000);
}

/** A command's scripted answer: a result, or the error text the shell would reject with; given
 * after `delayMs` when set (a page timer, so a test's clock drives it), or with `held` only once the
 * test releases the command. A list answers call by call, its last entry every call after. */
export type FakeAnswer = FakeAnswerStep | FakeAnswerStep[];
type FakeAnswerStep = ({ result: unknown } | { error: unknown }) & { delayMs?: number; held?: boolean };

export interface FakeBridgeCall {
  command: string;
  args: Record<string, unknown>;
}

/**
 * Installed before the page's scripts, like the shell's own bridge: window.__QUORVEL__ with
 * invoke/listen/unlisten, handlers receiving {event, payload}. window.__fakeBridge records the calls
 * and delivers events.
 */
function installFakeBridge(answers: Record<string, FakeAnswer>) {
  const calls: FakeBridgeCall[] = [];
  const held = new Map<string, Array<() => void>>();
  const listeners = new Map<string, Set<(d: { event: string; payload: unknown }) => void>>();
  async function invoke(command: string, args: Record<string, unknown> = {}) {
    calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) });
    const scripted = answers[command];
    const answer = Array.isArray(scripted) ? (scripted.length > 1 ? scripted.shift() : scripted[0]) : scripted;
    if (!answer) return null;
    if (answer.delayMs) await new Promise((resolve) => setTimeout(resolve, answer.delayMs));
    if (answer.held) await new Promise<void>((resolve) => held.set(command, [...(held.get(command) ?? []), resolve]));
    if ('error' in answer) throw answer.error;
    return answer.result;
  }
  async function listen(event: string, handler: (d: { event: string; payload: unknown }) => void) {
    if (!listeners.has(event)) {
      listeners.set(event, new Set());
      await invoke('event.listen', { event });
    }
    listeners.get(event)!.add(handler);
    return () => unlisten(event, handler);
  }
  async function unlisten(event: string, handler: (d: { event: string; payload: unknown }) => void) {
    listeners.get(event)?.delete(handler);
  }
  Object.defineProperty(window, '__QUORVEL__', { value: Object.freeze({ invoke, listen, unlisten }) });
  Object.defineProperty(window, '__fakeBridge', {
    value: {
      calls,
      answers,
      emit(event: string, payload: unknown) {
        const text = JSON.stringify(payload);
        for (const handler of [...(listeners.get(event) ?? [])]) {
          handler({ event, payload: JSON.parse(text) });
        }
      },
      listening: (event: string) => (listeners.get(event)?.size ?? 0) > 0,
      held: (command: string) => (held.get(command)?.length ?? 0) > 0,
      async release(command: string) {
        const waiting = held.get(command) ?? [];
        held.delete(command);
        for (const resolve of waiting) resolve();
        // Lets the page's continuations of those answers run before the test looks.
        await new Promise((resolve) => setTimeout(resolve, 50));
      },
    },
  });
}

function seedStorage([items, sessionItems]: [Record<string, string>, Record<string, string>]) {
  // Once per context: a reload keeps what the page itself stored meanwhile.
  if (localStorage.getItem('__harness_seeded') !== null) return;
  for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
  for (const [key, value] of Object.entries(sessionItems)) sessionStorage.setItem(key, value);
  localStorage.setItem('__harness_seeded', '1');
}

export interface AppOptions {
  /** Inject the fake native bridge (the page runs "inside the shell"). */
  desktop?: boolean;
  answers?: Record<string, FakeAnswer>;
  /** Local storage before the first load, e.g. the server address and token. */
  storage?: Record<string, string>;
  /** Session storage before the first load, e.g. a return path. */
  session?: Record<string, string>;
  /** Options of the browser context (viewport, reduced motion). */
  context?: Parameters<Browser['newContext']>[0];
}

export interface App {
  context: BrowserContext;
  page: Page;
  /** Commands the page called, in order. */
  calls(): Promise<FakeBridgeCall[]>;
  /** Delivers a native event to the page's listeners. */
  emit(event: string, payload: unknown): Promise<void>;
  /** Resolves once the page listens to the event. */
  waitForListener(event: string): Promise<void>;
  /** Answers the held calls of a command once one has come, and gives the page a moment to take them. */
  release(command: string): Promise<void>;
  close(): Promise<void>;
}

/** A fresh context with its own storage, the bridge and storage installed before any script. */
export async function openApp(browser: Browser, options: AppOptions = {}): Promise<App> {
  const context = await browser.newContext(options.context);
  await context.addInitScript(seedStorage, [options.storage ?? {}, options.session ?? {}] as [
    Record<string, string>,
    Record<string, string>,
  ]);
  if (options.desktop) await context.addInitScript(installFakeBridge, options.answers ?? {});
  const page = await context.newPage();
  type FakeWindow = {
    __fakeBridge: {
      calls: FakeBridgeCall[];
      emit(e: string, p: unknown): void;
      listening(e: string): boolean;
      held(c: string): boolean;
      release(c: string): Promise<void>;
    };
  };
  return {
    context,
    page,
    calls: () => page.evaluate(() => (window as unknown as FakeWindow).__fakeBridge.calls),
    emit: (event, payload) =>
      page.evaluate(([e, p]) => (window as unknown as FakeWindow).__fakeBridge.emit(e as string, p), [event, payload]),
    waitForListener: async (event) => {
      await page.waitForFunction((e) => (window as unknown as FakeWindow).__fakeBridge.listening(e), event);
    },
    release: async (command) => {
      await page.waitForFunction((c) => (window as unknown as FakeWindow).__fakeBridge.held(c), command);
      await page.evaluate((c) => (window as unknown as FakeWindow).__fakeBridge.release(c), command);
    },
    close: () => context.close(),
  };
}
