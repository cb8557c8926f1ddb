import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startMock, type MockServer } from '../mock';
import { launchChromium, openApp, startPageServer, type App, type PageServer } from './harness';

let pages: PageServer;
let mock: MockServer;
let browser: Browser;
let app: App | null = null;

beforeAll(async () => {
  [pages, mock, browser] = await Promise.all([startPageServer(), startMock(), launchChromium()]);
});
afterAll(async () => {
  await browser?.close();
  await Promise.all([pages?.close(), mock?.close()]);
});
beforeEach(async () => {
  await app?.close();
  app = null;
  await mock.reset();
});

describe('inside the desktop shell', () => {
  it('joins a command, an event and a server call on the working screen', async () => {
    const token = await mock.login();
    app = await openApp(browser, {
      desktop: true,
      storage: { 'qv.server_url': mock.url + '/', 'qv.token': token },
      answers: {
        recording_status: {
          result: { client_id: 'c1', encounter_id: 'e1', state: 'recording', elapsed_sec: 3.2 },
        },
      },
    });
    await app.page.goto(pages.url + '/');

    // The command: the recording that the native side still runs, taken over by the screen.
    await expect.poll(() => app!.page.getByTestId('clock').textContent()).toBe('00:03');
    expect(await app.page.getByTestId('status').textContent()).toContain('녹음 중');
    // The event: a state change the native side sends.
    await app.waitForListener('recording://state');
    await app.emit('recording://state', { state: 'paused', elapsed_sec: 7.9 });
    await expect.poll(() => app!.page.getByTestId('clock').textContent()).toBe('00:07');

    const commands = (await app.calls()).map((c) => c.command);
    expect(commands.filter((c) => c === 'event.listen')).toHaveLength(6);
    expect(commands).toContain('recording_status');

    const requests = (await mock.requests()).filter((r) => r.path === '/api/v1/status');
    const preflight = requests.find((r) => r.method === 'OPTIONS');
    const call = requests.find((r) => r.method === 'GET');
    expect(preflight?.headers.origin).toBe(pages.url);
    expect(call?.headers).toMatchObject({ authorization: `Bearer ${token}`, origin: pages.url });
  });

  it('logs out on a 401 from the server', async () => {
    app = await openApp(browser, {
      desktop: true,
      storage: { 'qv.server_url': mock.url, 'qv.token': 'expired', 'qv.user': '{"username":"doctor"}' },
    });
    await app.page.goto(pages.url + '/');
    await expect.poll(() => new URL(app!.page.url()).pathname).toBe('/login');
    const stored = await app.page.evaluate(() => [localStorage.getItem('qv.token'), localStorage.getItem('qv.user')]);
    expect(stored).toEqual([null, null]);
  });
});

describe('in a plain browser', () => {
  it('loads a route of its own on reload and boots with the stand-in recorder', async () => {
    const token = await mock.login();
    app = await openApp(browser, { storage: { 'qv.server_url': mock.url, 'qv.token': token } });
    const response = await app.page.goto(pages.url + '/settings');
    if (process.env.QUORVEL_ASSET_SERVER) {
      // The program's own policy header: the start-up script runs only through its hash.
      expect(response?.headers()['content-security-policy']).toMatch(/script-src [^;]*'sha256-/);
    }
    await expect.poll(() => app!.page.locator('h1').textContent()).toBe('설정');
    await app.page.reload();
    await expect.poll(() => app!.page.locator('h1').textContent()).toBe('설정');
    expect(await app.page.title()).toBe('설정 · Quorvel');
    expect(await app.page.getByRole('alert').count()).toBe(0);
    expect(await app.page.evaluate(() => '__QUORVEL__' in window)).toBe(false);
  });
});
