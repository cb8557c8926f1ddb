// Drives the real program inside its own WebKitGTK window through WebKitWebDriver: the test build
// of the program (it accepts "--automation"), its real bridge, permissions and policy header.
// Every program gets its own home and XDG folders; session creation has a time limit, because a
// program that ends before it connects leaves the driver waiting for ever. Needs a display (run
// under tests/env/with-xvfb.sh) and, for the credential store, a D-Bus session.
//
//   const app = await startWindow({ storage: { 'qv.server_url': mock.url } });
//   await app.open('/settings?s=mic');
//   await app.waitFor(() => document.title === '설정 · Quorvel');
//   await app.clickButton('저장');
//   await app.screenshot('settings');
//   await app.stop();

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder, By, type WebDriver } from 'selenium-webdriver';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const repoDir = path.resolve(webDir, '..');

/** The test build of the program: QUORVEL_TEST_BUILD (set by ctest), else the default build. */
export const programPath = process.env.QUORVEL_TEST_BUILD || path.join(repoDir, 'build/src/quorvel-test-build');
/** Screenshots go here: QUORVEL_ARTEFACTS (set by ctest), else under the default build. */
export const artefactDir = process.env.QUORVEL_ARTEFACTS || path.join(repoDir, 'build/artefacts/window');
export const appOrigin = 'quorvel://localhost';
const driverPath = process.env.WEBKIT_WEBDRIVER || '/usr/bin/WebKitWebDriver';

export interface WindowOptions {
  /** Another program (the released one, say); default the test build. */
  program?: string;
  args?: string[];
  /** Extra environment of the program, e.g. QUORVEL_TEST_BUILD_CONFIG. */
  env?: Record<string, string>;
  /** Local storage of the app's origin, set before the first page of the test is opened. */
  storage?: Record<string, string>;
  sessionTimeoutMs?: number;
}

export interface WindowApp {
  driver: WebDriver;
  /** The program's process id, once the session stands. */
  pid: number;
  /** The private home of this program (XDG folders beneath it). */
  home: string;
  /** Opens a path of the app origin, e.g. "/settings?s=mic". */
  open(pathAndQuery: string): Promise<void>;
  /** Runs a function in the page; arguments and result must be JSON. */
  run<T, A extends unknown[]>(fn: (...args: A) => T | Promise<T>, ...args: A): Promise<Awaited<T>>;
  /** Waits until the function returns a truthy value in the page; gives that value. */
  waitFor<T>(fn: () => T, timeoutMs?: number): Promise<T>;
  /** Clicks the button whose text is `text` (a real click event in the page). */
  clickButton(text: string): Promise<void>;
  /** Calls a native command through the page's own bridge. */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Saves a screenshot of the window as {artefactDir}/{name}.png and returns the path. */
  screenshot(name: string): Promise<string>;
  /** Ends the program (SIGTERM, SIGKILL after 5 s) and waits for it; its home stays until stop(). */
  end(): Promise<void>;
  /** Ends the session, the driver and the program (by process id). */
  stop(): Promise<void>;
}

function pidsUnder(pid: number): Proc[] {
  if (!pid) return [];
  try {
    const out = execFileSync('ps', ['-o', 'pid=', '--ppid', String(pid)], { encoding: 'utf8' });
    return out.split(/\s+/).filter(Boolean).map((p) => proc(Number(p)));
  } catch {
    return [];
  }
}

// Process ids come back (a full test run goes round the usual 32768 several times), so a process
// is known by its id and its start time: a signal never reaches a later process with the same id.
interface Proc {
  pid: number;
  start: string;
}

/** The process's start time (field 22 of /proc/PID/stat), or '' when there is none. */
function startTime(pid: number): string {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19] ?? '';
  } catch {
    return '';
  }
}

function proc(pid: number): Proc {
  return { pid, start: pid ? startTime(pid) : '' };
}

function alive(p: Proc): boolean {
  return p.start !== '' && startTime(p.pid) === p.start;
}

async function ended(p: Proc, ms: number): Promise<boolean> {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (!alive(p)) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return !alive(p);
}

function signal(p: Proc, name: NodeJS.Signals): void {
  if (!alive(p)) return;
  try {
    process.kill(p.pid, name);
  } catch {
    // ended in between
  }
}

async function stopProc(p: Proc): Promise<void> {
  if (!alive(p)) return;
  signal(p, 'SIGTERM');
  if (!(await ended(p, 5_000))) signal(p, 'SIGKILL');
}

/** A text as an XPath literal. */
function xpathText(text: string): string {
  if (!text.includes("'")) return `'${text}'`;
  return `concat(${text.split("'").map((part) => `'${part}'`).join(`, "'", `)})`;
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as net.AddressInfo;
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port: number, ms: number): Promise<void> {
  const until = Date.now() + ms;
  for (;;) {
    const open = await new Promise<boolean>((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => (socket.end(), resolve(true)));
      socket.once('error', () => resolve(false));
    });
    if (open) return;
    if (Date.now() > until) throw new Error(`WebKitWebDriver did not listen on ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function withTimeout<T>(promise: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: NodeJS.Timeout;
  // Selenium's promises are thenables without finally.
  return Promise.race([
    Promise.resolve(promise).finally(() => clearTimeout(timer)),
    new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
    }),
  ]);
}

/** Starts WebKitWebDriver, which starts the program; resolves once the session drives its window. */
export async function startWindow(options: WindowOptions = {}): Promise<WindowApp> {
  const home = mkdtempSync(path.join(tmpdir(), 'quorvel-window-'));
  const env: Record<string, string> = {
    ...(process.env as Record<string, string>),
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_STATE_HOME: path.join(home, 'state'),
    ...options.env,
  };
  for (const dir of ['config', 'data', 'cache', 'state']) mkdirSync(path.join(home, dir), { recursive: true });
  const log = path.join(home, 'program.log');
  writeFileSync(log, '');
  const fd = openSync(log, 'a');

  // The driver is started here rather than by selenium, so that its process id is known; the
  // program it starts inherits its environment and its output.
  const port = await freePort();
  const driverProcess = spawn(driverPath, [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: ['ignore', fd, fd] });
  const driverPid = driverProcess.pid ?? 0;
  let driverRunning = driverPid !== 0;
  const driverEnded = new Promise<void>((resolve) =>
    driverProcess.once('exit', () => {
      driverRunning = false;
      resolve();
    }),
  );
  const url = `http://127.0.0.1:${port}`;
  // Node knows when its own child has ended, so the driver is signalled through it.
  const stopDriver = async () => {
    if (driverRunning) {
      driverProcess.kill('SIGTERM');
      const timer = setTimeout(() => driverRunning && driverProcess.kill('SIGKILL'), 5_000);
      await driverEnded;
      clearTimeout(timer);
    }
  };
  await waitForPort(port, 60_000);

  let driver: WebDriver;
  try {
    driver = await withTimeout(
      new Builder()
        .usingServer(url)
        .withCapabilities({
          browserName: 'quorvel',
          'webkitgtk:browserOptions': { binary: options.program ?? programPath, args: options.args ?? ['--automation'] },
        })
        .build(),
      options.sessionTimeoutMs ?? 120_000,
      'WebDriver session',
    );
  } catch (error) {
    for (const child of pidsUnder(driverPid)) await stopProc(child);
    await stopDriver();
    const output = readFileSync(log, 'utf8');
    rmSync(home, { recursive: true, force: true });
    throw new Error(`${(error as Error).message}\n--- program output\n${output.slice(-4000)}`);
  }
  const program = pidsUnder(driverPid)[0] ?? proc(0);
  const pid = program.pid;

  const app: WindowApp = {
    driver,
    pid,
    home,
    async open(pathAndQuery) {
      await driver.get(appOrigin + pathAndQuery);
    },
    async run<T, A extends unknown[]>(fn: (...args: A) => T | Promise<T>, ...args: A): Promise<Awaited<T>> {
      const answer = await driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         const args = Array.prototype.slice.call(arguments, 0, -1);
         Promise.resolve().then(() => (${fn.toString()})(...args)).then(
           (v) => done({ ok: v === undefined ? null : v }),
           (e) => done({ error: String(e && e.message || e) }));`,
        ...args,
      );
      const result = answer as { ok?: unknown; error?: string };
      if (result.error !== undefined) throw new Error(result.error);
      return result.ok as Awaited<T>;
    },
    async waitFor(fn, timeoutMs = 60_000) {
      const until = Date.now() + timeoutMs;
      let last: unknown;
      for (;;) {
        try {
          last = await driver.executeScript(`return (${fn.toString()})();`);
          if (last) return last as never;
        } catch (error) {
          last = error;
        }
        if (Date.now() > until) {
          const exited = pid && !alive(program) ? ' The program has ended.' : '';
          throw new Error(
            `not reached within ${timeoutMs} ms: ${fn.toString()} (last ${String(last)}).${exited}\n` +
              `--- program output\n${programOutput(app).slice(-3000)}`,
          );
        }
        await new Promise((r) => setTimeout(r, 100));
      }
    },
    async clickButton(text) {
      const buttons = await driver.findElements(By.xpath(`//button[normalize-space(.)=${xpathText(text)}]`));
      if (!buttons.length) throw new Error(`no button "${text}"`);
      await buttons[0].click();
    },
    invoke(command, args = {}) {
      return app.run(
        (c: string, a: Record<string, unknown>) =>
          (window as unknown as { __QUORVEL__: { invoke(c: string, a: unknown): Promise<unknown> } }).__QUORVEL__.invoke(c, a),
        command,
        args,
      );
    },
    async screenshot(name) {
      // A shot can be one frame behind the page: let two frames pass first.
      await app.run(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(null)))));
      mkdirSync(artefactDir, { recursive: true });
      const file = path.join(artefactDir, `${name}.png`);
      // Without accelerated compositing (the program's choice on a software renderer) the
      // driver's shot waits for the page's next paint, which a still page never makes: an
      // outline that draws nothing is switched on and off until the shot is taken.
      await app.run(() => {
        const body = document.body as HTMLElement & { harnessNudge?: { timer: ReturnType<typeof setInterval>; outline: string } };
        const outline = body.style.outline;
        const timer = setInterval(() => (body.style.outline = body.style.outline === outline ? '1px solid transparent' : outline), 50);
        body.harnessNudge = { timer, outline };
      });
      try {
        writeFileSync(file, Buffer.from(await driver.takeScreenshot(), 'base64'));
      } finally {
        await app.run(() => {
          const body = document.body as HTMLElement & { harnessNudge?: { timer: ReturnType<typeof setInterval>; outline: string } };
          if (!body.harnessNudge) return;
          clearInterval(body.harnessNudge.timer);
          body.style.outline = body.harnessNudge.outline;
          delete body.harnessNudge;
        }).catch(() => {});
      }
      return file;
    },
    end() {
      return stopProc(program);
    },
    async stop() {
      // The program's own helpers (its web process) write into the home folder until they end.
      const helpers = pidsUnder(pid);
      await withTimeout(driver.quit(), 10_000, 'ending the session').catch(() => {});
      await app.end();
      for (const helper of [...helpers, ...pidsUnder(pid)]) await ended(helper, 5_000);
      await stopDriver();
      rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };

  if (options.storage && Object.keys(options.storage).length) {
    // A document of the app's origin that runs none of the app: a page of the app left while its
    // modules still load has WebKit fail an import of the page that follows again and again
    // (thousands a second, a core busy for as long as that page stays), and its own start-up
    // work (an update check) would run with the storage not yet set.
    await app.open('/favicon.png');
    // The first document may still be unloading when the driver hands over: a script cut by that
    // unload is run again in the page that follows.
    for (let attempt = 1; ; attempt += 1) {
      try {
        await app.run((items: Record<string, string>) => {
          for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
        }, options.storage);
        break;
      } catch (error) {
        if (attempt === 5 || (error as Error).name !== 'NoSuchFrameError') throw error;
        await new Promise((r) => setTimeout(r, 300));
      }
    }
  }
  return app;
}

/** The program's output so far (standard output and error), for failure messages. */
export function programOutput(app: WindowApp): string {
  const file = path.join(app.home, 'program.log');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
}
