// The update banner in the program window, driven by a release of the next version served over
// local TLS: "나중에" hides it; "지금 설치" installs the signed package and restarts as the new
// version.

import { readFileSync } from 'node:fs';
import { afterAll, afterEach, beforeAll, expect, it } from 'vitest';
import { startMock, type MockServer } from '../mock';
import { programOutput, startWindow, type WindowApp } from './harness';
import { serveRelease, type Release } from './release';

let mock: MockServer;
let release: Release;
let app: WindowApp | null = null;

beforeAll(async () => {
  [mock, release] = await Promise.all([startMock(), serveRelease()]);
});
afterAll(async () => {
  await Promise.all([mock?.close(), release?.close()]);
});
afterEach(async () => {
  await app?.stop();
  app = null;
});

async function openOffered() {
  // Tried once already: the start-up check only offers it.
  app = await startWindow({
    program: release.installed,
    env: { QUORVEL_TEST_BUILD_CONFIG: release.configFile },
    storage: { 'qv.server_url': mock.url, 'qv.token': await mock.login(), 'qv.update_tried': release.version },
  });
  await app.open('/');
  await app.waitFor(() => document.querySelector('[role=status] strong')?.textContent === '새 버전 0.1.11이 나왔어요');
}

const buttons = () =>
  app!.run(() => [...document.querySelectorAll('[role=status] button')].map((b) => b.textContent?.trim()));

it('"나중에" hides the banner of a release found over TLS', async () => {
  await openOffered();
  expect(await buttons()).toEqual(['나중에', '지금 설치']);
  await app!.screenshot('update-banner');
  await app!.clickButton('나중에');
  await app!.waitFor(() => !document.querySelector('[role=status] strong'));
  expect(release.requests).toContain('GET /app/latest.json');
  expect(release.requests).not.toContain('GET /quorvel-next');
});

it('"지금 설치" installs the signed package and restarts as the new version', async () => {
  await openOffered();
  await app!.clickButton('지금 설치');
  const until = Date.now() + 60_000;
  while (!programOutput(app!).includes('quorvel test build 0.1.11')) {
    if (Date.now() > until) throw new Error(`no restart into 0.1.11:\n${programOutput(app!).slice(-3000)}`);
    await new Promise((r) => setTimeout(r, 200));
  }
  expect(readFileSync(release.installed).equals(readFileSync(release.packageFile))).toBe(true);
  expect(release.requests).toContain('GET /quorvel-next');
});
