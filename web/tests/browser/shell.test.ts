// The frame around every page in Chromium: boot, the login guard and its return path, text size
// and its keys, the update notices, and the shared style sheet.

import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startMock, type MockServer } from '../mock';
import { colourTokens, measureFrameFit, otherTokens, readComputedTokens, tokenDifferences } from '../page_checks';
import { launchChromium, openApp, startPageServer, stillClock, type App, type AppOptions, type FakeAnswer, type PageServer } from './harness';

let pages: PageServer;
let mock: MockServer;
let browser: Browser;
let app: App | null = null;
let token = '';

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
  token = await mock.login();
});

const signedIn = () => ({ 'qv.server_url': mock.url, 'qv.token': token });
const path = () => new URL(app!.page.url()).pathname + new URL(app!.page.url()).search;

async function open(options: AppOptions, at: string) {
  app = await openApp(browser, { desktop: true, ...options });
  await app.page.goto(pages.url + at);
  return app;
}

describe('login guard and return path', () => {
  it('sends a visit without a login to /login and keeps where it was going', async () => {
    await open({ storage: { 'qv.server_url': mock.url } }, '/settings?s=mic');
    await expect.poll(path).toBe('/login');
    expect(await app!.page.evaluate(() => sessionStorage.getItem('qv.return_to'))).toBe('/settings?s=mic');
    expect(await app!.page.title()).toBe('로그인 · Quorvel');
  });

  it.each([
    ['/settings?s=mic', '/settings?s=mic'],
    ['/uploads', '/uploads'],
    ['//x', '/'],
    ['/login?next=/uploads', '/'],
    ['/\\x', '/'],
    ['settings', '/'],
    [null, '/'],
  ])('with a login, /login moves on to the kept path %j → %s', async (kept, landed) => {
    await open({ storage: signedIn(), session: kept === null ? {} : { 'qv.return_to': kept } }, '/login');
    await expect.poll(path).toBe(landed);
    expect(new URL(app!.page.url()).origin).toBe(pages.url);
    expect(await app!.page.evaluate(() => sessionStorage.getItem('qv.return_to'))).toBe(null);
    expect(await app!.page.getByTestId('frame').count()).toBe(1);
  });

  it('a 401 from the server forgets the login and moves to /login, keeping the path', async () => {
    await open({ storage: { 'qv.server_url': mock.url, 'qv.token': 'expired' } }, '/uploads');
    await expect.poll(path).toBe('/login');
    expect(await app!.page.evaluate(() => [localStorage.getItem('qv.token'), sessionStorage.getItem('qv.return_to')])).toEqual([
      null,
      '/uploads',
    ]);
  });

  it('shows the error page inside the layout for an unknown path', async () => {
    await open({ storage: signedIn() }, '/nowhere');
    await expect.poll(() => app!.page.locator('h1').textContent()).toBe('404');
    expect(await app!.page.locator('main p').textContent()).toBe('Not Found');
    expect(await app!.page.getByTestId('frame').locator('h1').count()).toBe(1);
  });
});

describe('boot', () => {
  it('shows the splash with the product name and "준비하는 중…" until the boot is done', async () => {
    await open({ storage: signedIn(), answers: { 'event.listen': { result: null, held: true } } }, '/');
    const splash = app!.page.getByRole('status');
    await expect.poll(() => splash.locator('p').allTextContents()).toEqual(['Quorvel', '준비하는 중…']);
    expect(await app!.page.getByTestId('frame').count()).toBe(0);
    await app!.release('event.listen');
    await app!.page.getByTestId('working-screen').waitFor();
    expect(await app!.page.locator('.splash').count()).toBe(0);
  });

  it('a failed boot shows the failure on every path, and "다시 시도" boots again', async () => {
    // The bridge rejects with bare text, which reads as an unknown error.
    const answers = { 'event.listen': { error: '구독할 수 없습니다.' } };
    for (const at of ['/', '/login', '/settings?s=mic']) {
      await app?.close();
      await open({ storage: signedIn(), answers }, at);
      const alert = app!.page.getByRole('alert');
      await expect.poll(() => alert.textContent()).toContain('앱을 시작하지 못했습니다. 알 수 없는 오류가 났습니다.');
    }
    await app!.page.evaluate(() => ((window as unknown as { marker: number }).marker = 1));
    await app!.page.getByRole('button', { name: '다시 시도' }).click();
    await expect.poll(() => app!.page.evaluate(() => (window as unknown as { marker?: number }).marker ?? 0)).toBe(0);
    await expect.poll(() => app!.page.getByRole('alert').textContent()).toContain('앱을 시작하지 못했습니다.');
    expect((await app!.calls()).filter((c) => c.command === 'event.listen').length).toBeGreaterThan(0);
  });

  it('does not wait for the server: the user refresh lands later and keeps the login', async () => {
    // Answered long after any start-up, even on a loaded machine: the frame showing before it is the check.
    await mock.override({ method: 'GET', pathRegex: '^/auth/me$', delayHeadMs: 6_000, body: { username: 'doctor', display_name: '김의사' } });
    await open({ storage: signedIn() }, '/');
    await app!.page.getByTestId('frame').waitFor();
    expect(await app!.page.evaluate(() => localStorage.getItem('qv.user'))).toBe(null);
    await expect.poll(() => app!.page.evaluate(() => JSON.parse(localStorage.getItem('qv.user') ?? 'null')?.username)).toBe('doctor');
    expect(await app!.page.evaluate(() => localStorage.getItem('qv.token'))).toBe(token);
  });

  it('in a plain browser boots with the stand-in recorder and shows the page', async () => {
    app = await openApp(browser, { storage: signedIn() });
    await app.page.goto(pages.url + '/');
    await expect.poll(() => app!.page.getByTestId('frame').count()).toBe(1);
    expect(await app.page.getByRole('alert').count()).toBe(0);
    expect(await app.page.title()).toBe('Quorvel');
  });

  it('applies the stored always-on-top choice at start (absent is on)', async () => {
    for (const [stored, on] of [[undefined, true], ['0', false]] as const) {
      await app?.close();
      await open({ storage: { ...signedIn(), ...(stored ? { 'qv.always_on_top': stored } : {}) } }, '/');
      await expect.poll(async () => (await app!.calls()).find((c) => c.command === 'window_set_always_on_top')?.args).toEqual({ on });
    }
  });
});

describe('text size', () => {
  const zoomOf = () =>
    app!.page.evaluate(() => ({
      factor: document.documentElement.style.getPropertyValue('--zoom'),
      zoom: document.documentElement.style.zoom,
      stored: localStorage.getItem('qv.zoom'),
    }));

  it.each([
    ['150', 'Control+Equal', '1.5', true, '150'],
    ['150', 'Control+Shift+Equal', '1.5', true, '150'],
    ['130', 'Control+NumpadAdd', '1.5', true, '150'],
    ['150', 'Control+Alt+Equal', '1.5', false, '150'],
    ['130', 'Control+Minus', '1.15', true, '115'],
    ['90', 'Control+Minus', '0.9', true, '90'],
    ['90', 'Meta+NumpadSubtract', '0.9', true, '90'],
    ['115', 'Control+Digit0', '1', true, null],
    ['130', 'Control+Numpad0', '1', true, null],
    ['100', 'Equal', '1', false, '100'],
    ['100', 'Control+KeyA', '1', false, '100'],
  ])('stored %s, %s → --zoom %s, default prevented %s', async (stored, keys, factor, prevented, kept) => {
    await open({ storage: { ...signedIn(), 'qv.zoom': stored } }, '/');
    await app!.page.getByTestId('frame').waitFor();
    await app!.page.evaluate(() => {
      const w = window as unknown as { seen: boolean[] };
      w.seen = [];
      window.addEventListener('keydown', (e) => w.seen.push(e.defaultPrevented));
    });
    await app!.page.keyboard.press(keys);
    expect(await app!.page.evaluate(() => (window as unknown as { seen: boolean[] }).seen.at(-1))).toBe(prevented);
    const z = await zoomOf();
    expect(z.factor).toBe(factor);
    expect(z.zoom).toBe(factor === '1' ? '' : factor);
    expect(z.stored).toBe(kept);
  });

  it.each([
    ['120', '1'],
    ['abc', '1'],
    ['130', '1.3'],
  ])('a stored %s reads as --zoom %s', async (stored, factor) => {
    await open({ storage: { ...signedIn(), 'qv.zoom': stored } }, '/');
    await app!.page.getByTestId('frame').waitFor();
    expect((await zoomOf()).factor).toBe(factor);
  });

  it('leaves the keys alone in a plain browser', async () => {
    app = await openApp(browser, { storage: signedIn() });
    await app.page.goto(pages.url + '/');
    await app.page.getByTestId('frame').waitFor();
    await app.page.keyboard.press('Control+Equal');
    expect((await zoomOf()).factor).toBe('1');
  });

  it.each(['90', '100', '150'])('the frame is exactly one window high at %s %%', async (stored) => {
    await open({ storage: { ...signedIn(), 'qv.zoom': stored }, context: { viewport: { width: 520, height: 760 } } }, '/');
    await app!.page.getByTestId('frame').waitFor();
    const fit = await app!.page.evaluate(measureFrameFit);
    expect(fit).toEqual({ top: true, bottom: true, scrolled: 0 });
  });
});

describe('updates', () => {
  const HOUR = 3_600_000;
  type Row = {
    name: string;
    tried?: string;
    storageFails?: boolean;
    /** No stored login, so the start-up restore never adopts the native recording. */
    signedOut?: boolean;
    answers: Record<string, FakeAnswer>;
    notice: string | null;
    banner: string | null;
    buttons: string[];
    commands: string[];
    triedAfter?: string | null;
  };
  const offer = { 'updater.check': { result: { version: '0.1.11', current_version: '0.1.10' } } };
  const rows: Row[] = [
    {
      name: 'a new version at start installs it and restarts',
      answers: { ...offer, 'updater.download_and_install': { result: null, delayMs: 60_000 } },
      notice: '새 버전 0.1.11을 설치하고 있어요. 끝나면 앱이 다시 열려요.',
      // The restart that the fake does not make would end the page here.
      banner: '새 버전을 설치하고 있어요 / 끝나면 앱이 다시 열려요.',
      buttons: [],
      commands: ['updater.check', 'updater.download_and_install', 'process.restart'],
      triedAfter: '0.1.11',
    },
    {
      name: 'a version tried before is only offered',
      tried: '0.1.11',
      answers: offer,
      notice: null,
      banner: '새 버전 0.1.11이 나왔어요 / 설치하면 앱이 다시 열려요.',
      buttons: ['나중에', '지금 설치'],
      commands: ['updater.check'],
    },
    {
      name: 'unreadable storage counts as not tried',
      tried: '0.1.11',
      storageFails: true,
      answers: { ...offer, 'updater.download_and_install': { result: null } },
      notice: null,
      banner: '새 버전을 설치하고 있어요 / 끝나면 앱이 다시 열려요.',
      buttons: [],
      commands: ['updater.check', 'updater.download_and_install', 'process.restart'],
    },
    {
      name: 'a failed automatic install offers "다시 설치"',
      answers: { ...offer, 'updater.download_and_install': { error: '서명이 맞지 않습니다' } },
      notice: null,
      banner: '설치하지 못했어요 / 인터넷 연결을 확인하고 다시 눌러 주세요.',
      buttons: ['나중에', '다시 설치'],
      commands: ['updater.check', 'updater.download_and_install'],
      triedAfter: '0.1.11',
    },
    {
      name: 'a recording the page has not adopted keeps the installed update for the next start',
      signedOut: true,
      answers: {
        ...offer,
        'updater.download_and_install': { result: null },
        // The start-up install finds a native recording running; by the time the page looks for
        // one to adopt it has ended, so the page is idle and shows the banner.
        recording_status: [
          { result: { client_id: 'c1', encounter_id: 'e1', state: 'recording', elapsed_sec: 1 } },
          { result: null },
        ],
      },
      notice: null,
      banner: '새 버전 0.1.11을 설치했어요 / 녹음 중이라 다시 열지 않았어요. 다음에 앱을 열면 새 버전이에요.',
      buttons: ['나중에'],
      commands: ['updater.check', 'updater.download_and_install'],
    },
    { name: 'no newer version', answers: { 'updater.check': { result: null } }, notice: null, banner: null, buttons: [], commands: ['updater.check'] },
    {
      name: 'a failed check shows nothing',
      answers: { 'updater.check': { error: 'no network' } },
      notice: null,
      banner: null,
      buttons: [],
      commands: ['updater.check'],
    },
  ];

  async function openWithClock(row: Pick<Row, 'tried' | 'storageFails' | 'signedOut' | 'answers'>) {
    app = await openApp(browser, {
      desktop: true,
      storage: {
        ...(row.signedOut ? {} : signedIn()),
        ...(row.tried ? { 'qv.update_tried': row.tried } : {}),
      },
      answers: row.answers,
    });
    if (row.storageFails) {
      await app.context.addInitScript(() => {
        const get = Storage.prototype.getItem;
        Storage.prototype.getItem = function (key: string) {
          if (key === 'qv.update_tried') throw new Error('storage unavailable');
          return get.call(this, key);
        };
      });
    }
    await stillClock(app.page);
    await app.page.goto(pages.url + '/');
    if (row.signedOut) await app.page.waitForURL(/\/login$/);
    else await app.page.getByTestId('frame').waitFor();
  }
  const updateCommands = async () =>
    (await app!.calls()).map((c) => c.command).filter((c) => /^(updater|process)\./.test(c));
  /** The native recording state was asked for after the install (the page itself asks too). */
  const statusAskedBeforeRestart = async () => {
    const commands = (await app!.calls()).map((c) => c.command);
    const between = commands.slice(commands.indexOf('updater.download_and_install'), commands.indexOf('process.restart'));
    return between.includes('recording_status');
  };
  const bannerText = async () => {
    const banner = app!.page.locator('[role=status]:has(strong)');
    if ((await banner.count()) === 0) return null;
    return [await banner.locator('strong').textContent(), await banner.locator('span').textContent()].join(' / ');
  };
  const buttons = () => app!.page.locator('[role=status] button').allTextContents();

  it.each(rows)('$name', async (row) => {
    await openWithClock(row);
    if (row.notice) {
      await expect.poll(() => app!.page.getByText('업데이트 중이에요').count()).toBe(1);
      expect(await app!.page.getByText(row.notice).count()).toBe(1);
      await app!.page.clock.runFor(60_000);
    }
    await expect.poll(updateCommands).toEqual(row.commands);
    if (row.commands.includes('process.restart')) expect(await statusAskedBeforeRestart()).toBe(true);
    await expect.poll(bannerText).toBe(row.banner);
    expect(await app!.page.getByText('업데이트 중이에요').count()).toBe(0);
    expect(await buttons()).toEqual(row.buttons);
    if (row.triedAfter !== undefined) {
      expect(await app!.page.evaluate(() => localStorage.getItem('qv.update_tried'))).toBe(row.triedAfter);
    }
  });

  it('"나중에" hides the banner until the check six hours later still finds the update', async () => {
    await openWithClock({ tried: '0.1.11', answers: offer });
    await expect.poll(buttons).toEqual(['나중에', '지금 설치']);
    await app!.page.getByRole('button', { name: '나중에' }).click();
    expect(await buttons()).toEqual([]);
    // Hours go by in one jump that fires each due timer once: running every tick of the page's
    // minute-long watches through them takes a loaded machine minutes.
    await app!.page.clock.fastForward(6 * HOUR - 1_000);
    expect(await buttons()).toEqual([]);
    expect((await updateCommands()).filter((c) => c === 'updater.check')).toHaveLength(1);
    await app!.page.clock.runFor(1_000);
    await expect.poll(buttons).toEqual(['나중에', '지금 설치']);
    expect((await updateCommands()).filter((c) => c === 'updater.check')).toHaveLength(2);
  });

  it('"지금 설치" installs once however often it is pressed, and a failure stays through later checks', async () => {
    await openWithClock({
      tried: '0.1.11',
      answers: { ...offer, 'updater.download_and_install': { error: '내려받지 못했습니다', delayMs: 60_000 } },
    });
    await expect.poll(buttons).toEqual(['나중에', '지금 설치']);
    await app!.page.getByRole('button', { name: '지금 설치' }).click();
    await expect.poll(bannerText).toBe('새 버전을 설치하고 있어요 / 끝나면 앱이 다시 열려요.');
    expect(await buttons()).toEqual([]);
    await app!.page.clock.runFor(60_000);
    await expect.poll(bannerText).toBe('설치하지 못했어요 / 인터넷 연결을 확인하고 다시 눌러 주세요.');
    await app!.page.clock.fastForward(6 * HOUR);
    await expect.poll(async () => (await updateCommands()).filter((c) => c === 'updater.check').length).toBe(2);
    expect(await bannerText()).toBe('설치하지 못했어요 / 인터넷 연결을 확인하고 다시 눌러 주세요.');
    // A second press while it installs finds no button, and no second install starts.
    await app!.page.getByRole('button', { name: '다시 설치' }).click();
    await app!.page.getByRole('button', { name: '다시 설치' }).click({ timeout: 500 }).catch(() => {});
    await app!.page.clock.runFor(60_000);
    expect((await updateCommands()).filter((c) => c === 'updater.download_and_install')).toHaveLength(2);
  });

  it('makes no check outside the desktop shell', async () => {
    app = await openApp(browser, { storage: signedIn() });
    await stillClock(app.page);
    await app.page.goto(pages.url + '/');
    await app.page.getByTestId('frame').waitFor();
    await app.page.clock.fastForward(7 * HOUR);
    expect(await app.page.locator('[role=status]').count()).toBe(0);
  });
});

describe('shared style sheet', () => {
  it('computes every token as the design fixes it', async () => {
    await open({ storage: signedIn() }, '/');
    await app!.page.getByTestId('frame').waitFor();
    const read = await app!.page.evaluate(readComputedTokens, {
      colours: Object.keys(colourTokens),
      lengths: Object.keys(otherTokens),
    });
    expect(tokenDifferences(read)).toEqual([]);
    expect(read.fontMono).toBe(read.fontSans);
  });

  it('loads the carried fonts, greys out disabled buttons and stops motion when asked', async () => {
    await open({ storage: signedIn(), context: { reducedMotion: 'reduce' } }, '/');
    await app!.page.getByTestId('frame').waitFor();
    const look = await app!.page.evaluate(async () => {
      await Promise.all([document.fonts.load('500 17px "Funnel Sans"'), document.fonts.load('500 20px "Funnel Display"')]);
      const button = document.createElement('button');
      button.className = 'btn btn-primary';
      button.disabled = true;
      const spinner = document.createElement('div');
      spinner.style.animation = 'spin 1s linear infinite';
      spinner.style.transition = 'opacity 1s';
      document.body.append(button, spinner);
      const b = getComputedStyle(button);
      const s = getComputedStyle(spinner);
      return {
        sans: document.fonts.check('500 17px "Funnel Sans"'),
        display: document.fonts.check('500 20px "Funnel Display"'),
        opacity: b.opacity,
        cursor: b.cursor,
        animation: s.animationName,
        transition: s.transitionDuration,
      };
    });
    expect(look).toEqual({ sans: true, display: true, opacity: '0.5', cursor: 'not-allowed', animation: 'none', transition: '0s' });
  });

  it('outlines whatever the keyboard focuses', async () => {
    await open({ storage: signedIn() }, '/');
    await app!.page.getByTestId('frame').waitFor();
    await app!.page.evaluate(() => {
      const link = document.createElement('a');
      link.href = '#x';
      link.textContent = '링크';
      document.body.prepend(link);
    });
    await app!.page.keyboard.press('Tab');
    const outline = await app!.page.evaluate(() => {
      const s = getComputedStyle(document.activeElement!);
      return [document.activeElement!.tagName, s.outlineStyle, s.outlineWidth, s.outlineOffset];
    });
    expect(outline).toEqual(['A', 'solid', '3px', '2px']);
  });
});
