// The frame inside the real program's window: boot, the route fallback on reload, the frame's
// height at each text size, the shared look, and the update banner over a release served on TLS.

import { execFileSync } from 'node:child_process';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startMock, type MockServer } from '../mock';
import { colourTokens, measureFrameFit, otherTokens, readComputedTokens, tokenDifferences } from '../page_checks';
import { startWindow, type WindowApp } from './harness';

let mock: MockServer;
let app: WindowApp | null = null;

beforeAll(async () => {
  mock = await startMock();
});
afterAll(async () => {
  await mock?.close();
});
afterEach(async () => {
  await app?.stop();
  app = null;
});

describe('in the program window', () => {
  it('boots to the login page', async () => {
    app = await startWindow({ storage: { 'qv.server_url': mock.url } });
    await app.open('/');
    await app.waitFor(() => location.pathname === '/login' && document.title === '로그인 · Quorvel');
    expect(await app.run(() => sessionStorage.getItem('qv.return_to'))).toBe('/');
    const head = await app.run(async () => {
      const meta = (name: string) => document.querySelector(`meta[name=${name}]`)?.getAttribute('content');
      const icon = document.querySelector('link[rel=icon]')?.getAttribute('href') ?? '';
      const image = new Image();
      image.src = icon;
      await image.decode();
      return {
        lang: document.documentElement.lang,
        viewport: meta('viewport'),
        theme: meta('theme-color'),
        robots: meta('robots'),
        icon: [new URL(icon, location.href).href, image.naturalWidth, image.naturalHeight],
      };
    });
    expect(head).toEqual({
      lang: 'ko',
      viewport: 'width=device-width, initial-scale=1, viewport-fit=cover',
      theme: '#FFFFFF',
      robots: 'noindex',
      icon: ['quorvel://localhost/favicon.png', 128, 128],
    });
    await app.screenshot('boot-login');
  });

  it('answers a reload on /settings?s=mic with the same document and stays there', async () => {
    app = await startWindow({ storage: { 'qv.server_url': mock.url, 'qv.token': await mock.login() } });
    await app.open('/settings?s=mic');
    await app.waitFor(() => document.title === '마이크 · Quorvel');
    await app.driver.navigate().refresh();
    await app.waitFor(() => document.title === '마이크 · Quorvel' && location.pathname + location.search === '/settings?s=mic');
    const same = await app.run(async () => {
      const [route, index] = await Promise.all(['/settings?s=mic', '/index.html'].map((p) => fetch(p).then((r) => r.text())));
      return route === index && index.includes('<meta name="robots" content="noindex"');
    });
    expect(same).toBe(true);
  });

  it.each(['90', '100', '150'])('fills exactly the window at %s %%', async (zoom) => {
    app = await startWindow({ storage: { 'qv.server_url': mock.url, 'qv.token': await mock.login(), 'qv.zoom': zoom } });
    await app.open('/');
    await app.waitFor(() => document.querySelector('[data-testid=frame]'));
    const fit = await app.run(measureFrameFit);
    const factor = await app.run(() => getComputedStyle(document.documentElement).getPropertyValue('--zoom').trim());
    // The frame's edge drawn inside it, so the shot shows whether it meets the window's edges.
    await app.run(() => {
      (document.querySelector('[data-testid=frame]') as HTMLElement).style.boxShadow = 'inset 0 0 0 3px red';
    });
    await app.screenshot(`frame-${zoom}`);
    expect({ ...fit, factor }).toEqual({ top: true, bottom: true, scrolled: 0, factor: String(Number(zoom) / 100) });
  });

  it('Ctrl with +, − and 0 typed on the keyboard changes the text size, and nothing else zooms', async () => {
    app = await startWindow({ storage: { 'qv.server_url': mock.url, 'qv.token': await mock.login(), 'qv.zoom': '100' } });
    await app.open('/');
    await app.waitFor(() => document.querySelector('[data-testid=working-screen]'));
    const programWindow = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Quorvel$'], { encoding: 'utf8' }).trim().split('\n')[0];
    execFileSync('xdotool', ['windowactivate', '--sync', programWindow]);
    const state = () =>
      app!.run(() => [getComputedStyle(document.documentElement).getPropertyValue('--zoom').trim(), localStorage.getItem('qv.zoom'), window.devicePixelRatio]);
    for (const [keys, factor, stored] of [
      ['ctrl+equal', '1.15', '115'],
      ['ctrl+plus', '1.3', '130'],
      ['ctrl+minus', '1.15', '115'],
      ['ctrl+0', '1', null],
      ['ctrl+minus', '0.9', '90'],
      ['ctrl+KP_0', '1', null],
    ] as const) {
      execFileSync('xdotool', ['key', '--clearmodifiers', keys]);
      await expect.poll(state, { timeout: 5_000 }).toEqual([factor, stored, 1]);
    }
  });

  it('computes every token of the shared style sheet as designed, with the carried fonts', async () => {
    app = await startWindow({ storage: { 'qv.server_url': mock.url } });
    await app.open('/login');
    await app.waitFor(() => document.title === '로그인 · Quorvel');
    const read = await app.run(readComputedTokens, { colours: Object.keys(colourTokens), lengths: Object.keys(otherTokens) });
    expect(tokenDifferences(read)).toEqual([]);
    const fonts = await app.run(async () => {
      await Promise.all([document.fonts.load('500 17px "Funnel Sans"'), document.fonts.load('500 20px "Funnel Display"')]);
      return [document.fonts.check('500 17px "Funnel Sans"'), document.fonts.check('500 20px "Funnel Display"')];
    });
    expect(fonts).toEqual([true, true]);
  });
});
