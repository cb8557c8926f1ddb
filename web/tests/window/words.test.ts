// The pages in the real window at the largest text size and the narrowest window: no word broken
// inside. A screenshot of each page is kept (and copied to QUORVEL_NOTES_DIR when set).

import { copyFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startMock, type MockServer } from '../mock';
import { brokenWords } from '../page_checks';
import { startWindow, type WindowApp } from './harness';

let mock: MockServer;
let app: WindowApp | null = null;
let token = '';
const notes = process.env.QUORVEL_NOTES_DIR;

beforeAll(async () => {
  mock = await startMock();
});
afterAll(async () => {
  await mock?.close();
});
beforeEach(async () => {
  await mock.reset();
  token = await mock.login();
});
afterEach(async () => {
  await app?.stop();
  app = null;
});

async function shot(name: string) {
  const file = await app!.screenshot(name);
  if (notes) {
    mkdirSync(notes, { recursive: true });
    copyFileSync(file, path.join(notes, path.basename(file)));
  }
}

describe('at 150 % in the narrowest window', () => {
  it('no page breaks a word inside', async () => {
    await mock.post('/past-records', { count: 2 });
    app = await startWindow({ storage: { 'qv.server_url': mock.url, 'qv.token': token, 'qv.zoom': '150' } });
    await app.driver.manage().window().setRect({ width: 400, height: 700 });
    // The window's own minimum width.
    await app.waitFor(() => window.innerWidth === 400);
    for (const [at, text, name] of [
      ['/', '진료를 시작할 때', 'welcome'],
      ['/settings', '자동으로 끝내기', 'settings'],
      ['/settings?s=zoom', '가장 크게', 'settings-zoom'],
      ['/settings?s=mic', '녹음에 쓸 마이크', 'settings-mic'],
      ['/settings?s=auto', '자동으로 끝내지 않기', 'settings-auto'],
      ['/settings?s=terms', '자주 고치는 말', 'settings-terms'],
      ['/settings?s=server', '이 주소로 바꾸기', 'settings-server'],
      ['/settings?s=account', '새 비밀번호 한 번 더', 'settings-account'],
      ['/uploads', '올리지 못한 녹음', 'uploads'],
    ]) {
      await app.open(at);
      await app.waitFor(new Function(`return document.body.innerText.includes(${JSON.stringify(text)})`) as () => boolean);
      await new Promise((r) => setTimeout(r, 300));
      await shot(`words-150-${name}`);
      expect(await app.run(brokenWords), at).toEqual([]);
    }
    await app.open('/');
    await app.waitFor(() => document.body.innerText.includes('진료를 시작할 때'));
    await app.run(() => (document.querySelector('.history-tool') as HTMLButtonElement).click());
    await app.waitFor(() => document.querySelector('.row-title'));
    await shot('words-150-past-records');
    expect(await app.run(brokenWords)).toEqual([]);
    await app.run(() => (document.querySelector('.row-open') as HTMLButtonElement).click());
    await app.waitFor(() => document.body.innerText.includes('지난 기록을 보고 있어요'));
    await shot('words-150-past-transcript');
    expect(await app.run(brokenWords)).toEqual([]);
  });
});
