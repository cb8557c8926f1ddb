// What a live line costs the page while a few hundred are listed: the JavaScript it allocates for
// each update of the record, counted by Chromium's sampling heap profiler (collected objects
// included). An update that walks every listed line again shows as kilobytes a line; where the page
// is painted on the processor, that garbage is what the web process grows by over a consultation.

import type { Browser, CDPSession } from 'playwright-core';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { startMock, type MockServer } from '../mock';
import { launchChromium, openApp, startPageServer, type App, type PageServer } from './harness';

// About 9 KB with 400-500 lines listed; every line set again at each update made it about 42 KB.
const KB_PER_UPDATE_LIMIT = 20;

let pages: PageServer;
let mock: MockServer;
let browser: Browser;

beforeAll(async () => {
  [pages, mock, browser] = await Promise.all([startPageServer(), startMock(), launchChromium()]);
});
afterAll(async () => {
  await browser?.close();
  await Promise.all([pages?.close(), mock?.close()]);
});

/** Lines `from` up to `to`, each as the server sends it: a partial, then the final with the same id. */
async function sendLines(app: App, from: number, to: number) {
  for (let first = from; first < to; first += 10) {
    await app.page.evaluate(
      ([f, t]) => {
        const bridge = (window as unknown as { __fakeBridge: { emit(e: string, p: unknown): void } }).__fakeBridge;
        for (let k = f; k < t; k++) {
          const line = { id: `u${k}`, kind: 'live', start: k * 1.2 };
          bridge.emit('live://message', JSON.stringify({ type: 'utterance', utterance: { ...line, text: `말씀 ${k}`, final: false } }));
          bridge.emit('live://message', JSON.stringify({ type: 'utterance', utterance: { ...line, text: `말씀 ${k} 입니다.`, final: true } }));
        }
      },
      [first, Math.min(to, first + 10)],
    );
    // The screen's updates and a frame between batches, as between messages.
    await app.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  }
}

function totalSampled(node: { selfSize: number; children: unknown[] }): number {
  return node.selfSize + node.children.reduce<number>((sum, child) => sum + totalSampled(child as typeof node), 0);
}

it('allocates a few kilobytes for each live line, however many are listed', async () => {
  const token = await mock.login();
  const app = await openApp(browser, {
    desktop: true,
    answers: { recording_start: { result: { client_id: 'c1' } }, recording_status: { result: null }, uploads_pending: { result: [] } },
    storage: { 'qv.server_url': mock.url, 'qv.token': token },
    context: { viewport: { width: 520, height: 760 } },
  });
  try {
    await app.page.goto(pages.url + '/');
    await app.page.getByTestId('working-screen').waitFor();
    await app.page.getByRole('button', { name: '녹음 시작' }).click();
    await app.page.waitForFunction(() => document.querySelector('[data-testid=big-button]')?.textContent?.trim() === '녹음 끝');
    await app.emit('live://connection', { connected: true });
    await sendLines(app, 0, 400);

    const cdp: CDPSession = await app.context.newCDPSession(app.page);
    await cdp.send('HeapProfiler.enable');
    await cdp.send('HeapProfiler.startSampling', {
      samplingInterval: 1024,
      includeObjectsCollectedByMajorGC: true,
      includeObjectsCollectedByMinorGC: true,
    });
    await sendLines(app, 400, 500);
    const { profile } = await cdp.send('HeapProfiler.stopSampling');

    expect(await app.page.getByTestId('live-list').locator('p').count()).toBe(500);
    const kbPerUpdate = totalSampled(profile.head) / 200 / 1024;
    expect(kbPerUpdate, 'KB allocated for each update of a line').toBeLessThanOrEqual(KB_PER_UPDATE_LIMIT);
  } finally {
    await app.close();
  }
});
