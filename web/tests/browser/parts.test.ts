// The frame's parts on a page of their own (tests/browser/fixture), where the test sets the
// consultation's state: toast lifetimes, the update notices while something records, the leave
// guard. Chromium with Playwright's clock.

import { rmSync } from 'node:fs';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { buildFixture } from './fixture';
import { launchChromium, openApp, startFolderServer, type App, type AppOptions, type PageServer } from './harness';

let dir: string;
let pages: PageServer;
let browser: Browser;
let app: App | null = null;

type Fixture = {
  fixture: {
    toast(text: string, kind?: 'info' | 'error'): void;
    patchController(change: { phase: string }): void;
    startUpdates(): void;
  };
};

beforeAll(async () => {
  dir = await buildFixture();
  [pages, browser] = await Promise.all([startFolderServer(dir), launchChromium()]);
});
afterAll(async () => {
  await browser?.close();
  await pages?.close();
  rmSync(dir, { recursive: true, force: true });
});
beforeEach(async () => {
  await app?.close();
  app = null;
});

async function open(options: AppOptions = {}) {
  app = await openApp(browser, options);
  const start = Date.parse('2026-03-02T09:00:00Z');
  await app.page.clock.install({ time: start });
  await app.page.goto(pages.url + '/');
  await app.page.waitForFunction(() => 'fixture' in window);
  // From here the page's time moves only with runFor.
  await app.page.clock.pauseAt(start + 10_000);
  return app.page;
}

describe('toasts', () => {
  const shown = () => app!.page.locator('.toast').allTextContents();

  it('each lives its own time: errors 6 s, info 3 s, as alert and status regions', async () => {
    const page = await open();
    await page.evaluate(() => (window as unknown as Fixture).fixture.toast('첫 오류', 'error'));
    await page.clock.runFor(1_000);
    await page.evaluate(() => {
      (window as unknown as Fixture).fixture.toast('둘째 오류', 'error');
      (window as unknown as Fixture).fixture.toast('저장했습니다');
    });
    expect((await shown()).map((t) => t.trim())).toEqual(['첫 오류', '둘째 오류', '저장했습니다']);
    expect(await page.locator('.toast[role=alert]').count()).toBe(2);
    expect(await page.locator('.toast[role=status]').count()).toBe(1);
    await page.clock.runFor(2_999);
    expect(await shown()).toHaveLength(3);
    await page.clock.runFor(2);
    expect((await shown()).map((t) => t.trim())).toEqual(['첫 오류', '둘째 오류']);
    await page.clock.runFor(1_998);
    expect(await shown()).toHaveLength(2);
    await page.clock.runFor(2);
    expect((await shown()).map((t) => t.trim())).toEqual(['둘째 오류']);
    await page.clock.runFor(1_000);
    expect(await shown()).toEqual([]);
  });

  it('sits 64 px above the bottom, lets clicks through and is read politely', async () => {
    const page = await open({ context: { viewport: { width: 520, height: 760 } } });
    await page.evaluate(() => (window as unknown as Fixture).fixture.toast('알림'));
    const area = await page.evaluate(() => {
      const toasts = document.querySelector('.toasts')!;
      const style = getComputedStyle(toasts);
      return { bottom: Math.round(innerHeight - toasts.getBoundingClientRect().bottom), pointer: style.pointerEvents, live: toasts.getAttribute('aria-live') };
    });
    expect(area).toEqual({ bottom: 64, pointer: 'none', live: 'polite' });
  });
});

describe('updates while a consultation runs', () => {
  const offer = { 'updater.check': { result: { version: '0.1.11' } }, 'updater.download_and_install': { result: null } };
  const commands = async () => (await app!.calls()).map((c) => c.command);

  it('a recording when the start-up check answers: no automatic install, no banner until idle', async () => {
    const page = await open({ desktop: true, answers: offer });
    await page.evaluate(() => {
      const { fixture } = window as unknown as Fixture;
      fixture.patchController({ phase: 'recording' });
      fixture.startUpdates();
    });
    await expect.poll(commands).toEqual(['updater.check']);
    expect(await page.locator('[role=status]').count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem('qv.update_tried'))).toBe(null);
    await page.evaluate(() => (window as unknown as Fixture).fixture.patchController({ phase: 'idle' }));
    await expect.poll(() => page.locator('[role=status] strong').textContent()).toBe('새 버전 0.1.11이 나왔어요');
    expect(await commands()).toEqual(['updater.check']);
  });

  it('a consultation started during a manual install keeps the update for the next start', async () => {
    const page = await open({
      desktop: true,
      storage: { 'qv.update_tried': '0.1.11' },
      answers: { ...offer, 'updater.download_and_install': { result: null, delayMs: 60_000 } },
    });
    await page.evaluate(() => (window as unknown as Fixture).fixture.startUpdates());
    await page.getByRole('button', { name: '지금 설치' }).click();
    await page.evaluate(() => (window as unknown as Fixture).fixture.patchController({ phase: 'recording' }));
    await page.clock.runFor(60_000);
    await page.evaluate(() => (window as unknown as Fixture).fixture.patchController({ phase: 'idle' }));
    await expect.poll(() => page.locator('[role=status] strong').textContent()).toBe('새 버전 0.1.11을 설치했어요');
    expect(await commands()).not.toContain('process.restart');
  });
});

describe('leave guard', () => {
  it.each([
    ['recording', true],
    ['finishing', true],
    ['idle', false],
  ])('a reload in phase %s asks first: %s', async (phase, asks) => {
    const page = await open();
    await page.evaluate((p) => (window as unknown as Fixture).fixture.patchController({ phase: p }), phase);
    await page.click('#gesture'); // browsers ask only after the user has touched the page
    const dialogs: string[] = [];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.type());
      void dialog.dismiss();
    });
    await page.evaluate(() => ((window as unknown as { marker: number }).marker = 1));
    await page.reload({ timeout: 3_000 }).catch(() => {});
    expect(dialogs).toEqual(asks ? ['beforeunload'] : []);
    const reloaded = await page.evaluate(() => !(window as unknown as { marker?: number }).marker);
    expect(reloaded).toBe(!asks);
  });
});
