// The pages in the real window at its smallest size (400 × 560) and the largest and the smallest
// text: every control is in view or reachable by scrolling its own pane, whole, its label inside
// it, and no box hides or spills content; the login form, a sheet's buttons and the update
// banner's buttons are in view as they stand.
// A screenshot of each page is kept (and copied to QUORVEL_NOTES_DIR when set).
// QUORVEL_REACH_ALL=1 adds the default size and 130 %.

import { copyFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startMock, type MockServer } from '../mock';
import { brokenWords, clippedContent, controlsOutOfReach } from '../page_checks';
import { startWindow, type WindowApp } from './harness';
import { serveRelease, type Release } from './release';
import { hasPulse, speak, startRecordingHere } from './screen_helpers';

let mock: MockServer;
let app: WindowApp | null = null;
const notes = process.env.QUORVEL_NOTES_DIR;
const all = Boolean(process.env.QUORVEL_REACH_ALL);
const sizes: [number, number][] = all ? [[400, 560], [520, 760]] : [[400, 560]];
const zooms = all ? ['90', '130', '150'] : ['150', '90'];
const cases = sizes.flatMap(([w, h]) => zooms.map((zoom) => [w, h, zoom] as const));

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

async function resize(a: WindowApp, width: number, height: number) {
  await a.driver.manage().window().setRect({ width, height });
  await a.waitFor(new Function(`return innerWidth === ${width} && innerHeight === ${height}`) as () => boolean);
}

/** What is wrong on the page as it stands: controls out of reach, labels cut, words broken. */
async function faults(a: WindowApp, name: string, still: string[] = []): Promise<string[]> {
  // Layout settles (fonts, a sheet's focus) before anything is measured.
  await a.run(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(null)))));
  const file = await a.screenshot(name);
  if (notes) {
    mkdirSync(notes, { recursive: true });
    copyFileSync(file, path.join(notes, path.basename(file)));
  }
  const reach = await a.run(controlsOutOfReach, still);
  const words = (await a.run(brokenWords)).map((w) => `word broken: ${w}`);
  const cut = (await a.run(clippedContent)).map((c) => `cut: ${c}`);
  return [...reach, ...words, ...cut];
}

const waitText = (a: WindowApp, text: string) =>
  a.waitFor(new Function(`return document.body.innerText.includes(${JSON.stringify(text)})`) as () => boolean);
const click = (a: WindowApp, css: string) => a.run((c: string) => (document.querySelector(c) as HTMLElement).click(), css);
const card = (a: WindowApp, name: string) =>
  a.waitFor(new Function(`return document.querySelector('[data-testid=working-screen]')?.dataset.card === ${JSON.stringify(name)}`) as () => boolean);

describe('every control in reach', () => {
  it.each(cases)('in a %i × %i window with the text at %s percent', async (width, height, zoom) => {
    await mock.reset();
    await mock.config({ uploadStatus: 503 });
    const token = await mock.login();
    const { ids } = (await mock.post('/past-records', { count: 3 })) as { ids: string[] };
    const tag = `${width}x${height}-${zoom}`;
    const found: Record<string, string[]> = {};
    const look = async (name: string, still: string[] = []) => {
      found[name] = await faults(app!, `reach-${name}-${tag}`, still);
    };
    // Where the window has room for the whole form, all of it is in view; otherwise its first box.
    const roomy = zoom === '90' || (width >= 520 && zoom !== '150');
    const form = roomy ? ['#login-id', '#login-pw', '.save input', '.submit', ...(zoom === '90' ? ['summary'] : [])] : ['#login-id'];

    app = await startWindow({ storage: { 'qv.server_url': 'http://127.0.0.1:9', 'qv.zoom': zoom } });
    const a = app;
    await resize(a, width, height);

    await a.open('/login');
    await a.waitFor(() => document.querySelector('#login-id'));
    await look('login', form);
    await a.driver.findElement(By.css('#login-id')).sendKeys('doctor');
    await a.driver.findElement(By.css('#login-pw')).sendKeys('secret');
    await a.run(() => (document.querySelector('.login form') as HTMLFormElement).requestSubmit());
    await a.waitFor(() => document.querySelector('details[open] #login-server'));
    // The error sends the user to the address section it opened: both are in view.
    await look('login-error', ['.login [role=alert]', '#login-server']);

    await a.run(
      (url: string, t: string, id: string) => {
        localStorage.setItem('qv.server_url', url);
        localStorage.setItem('qv.token', t);
        localStorage.setItem('qv.session_id', id);
      },
      mock.url,
      token,
      ids[0],
    );
    await a.open('/');
    await card(a, 'transcript');
    await look('transcript');
    await click(a, '.word');
    await a.waitFor(() => document.querySelector('[data-testid=sheet-correction]'));
    await look('sheet-correction', ['[data-testid=sheet-correction] .sheet-buttons button']);
    await a.run(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    await a.waitFor(() => !document.querySelector('[data-testid=sheet-correction]'));

    await a.run(() => localStorage.removeItem('qv.session_id'));
    await a.open('/');
    await card(a, 'welcome');
    await look('welcome');
    await click(a, '.history-tool');
    await a.waitFor(() => document.querySelector('.row-title'));
    await look('past-records');
    await click(a, '.row .pill');
    await a.waitFor(() => document.querySelector('[data-testid=sheet-rename]'));
    await look('sheet-rename', ['[data-testid=sheet-rename] .sheet-buttons button']);
    await a.run(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    await click(a, '.row .pill.danger');
    await a.waitFor(() => document.querySelector('[data-testid=sheet-delete]'));
    await look('sheet-delete', ['[data-testid=sheet-delete] .sheet-buttons button']);
    await a.run(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    await click(a, '.row-open');
    await waitText(a, '지난 기록을 보고 있어요');
    await look('past-transcript');

    await a.run(() => localStorage.removeItem('qv.session_id'));
    await a.open('/');
    await card(a, 'welcome');
    if (hasPulse) {
      // A recording here, and its upload refused by the server.
      await startRecordingHere(a);
      await look('recording');
      // A recording that heard nothing is not kept.
      await speak('안녕하세요. 어디가 불편하세요?');
      await a.clickButton('녹음 끝');
      await card(a, 'failure');
      await look('upload-failed');
      await click(a, '[data-testid=card-failure] .btn:not(.btn-primary)');
    }

    // Another device's recording: the live view and the longest status.
    await mock.post('/other-device', { elapsedSec: 30 });
    await card(a, 'live');
    await waitText(a, '다른 기기에서 녹음 중');
    await look('other-device');

    if (hasPulse) {
      // Two recordings the server refuses wait on the uploads page with their errors.
      await a.open('/uploads');
      await a.waitFor(() => document.title === '올리지 못한 녹음 · Quorvel');
      for (let i = 0; i < 2; i++) {
        const created = await fetch(`${mock.url}/api/v1/sessions`, { method: 'POST', headers: { Authorization: `Bearer ${token}` } });
        const encounter = (await created.json()).id as string;
        await a.invoke('recording_start', { encounter_id: encounter, device_id: null, server_url: mock.url, token });
        await new Promise((r) => setTimeout(r, 1_000));
        await a.invoke('recording_stop', {});
      }
      await a.waitFor(() => document.querySelectorAll('.item .last-error').length >= 2, 30_000);
      await look('uploads');
      await click(a, '.item .delete');
      await a.waitFor(() => document.querySelector('[role=dialog]'));
      await look('uploads-dialog', ['[role=dialog] .foot button']);
    }

    expect(found).toEqual(Object.fromEntries(Object.keys(found).map((k) => [k, []])));
  }, 180_000);
});

describe('the update banner in reach', () => {
  let release: Release;
  beforeAll(async () => {
    release = await serveRelease();
  });
  afterAll(async () => {
    await release?.close();
  });

  it.each(cases)('in a %i × %i window with the text at %s percent', async (width, height, zoom) => {
    await mock.reset();
    // Tried once already: the start-up check only offers it.
    app = await startWindow({
      program: release.installed,
      env: { QUORVEL_TEST_BUILD_CONFIG: release.configFile },
      storage: { 'qv.server_url': mock.url, 'qv.token': await mock.login(), 'qv.update_tried': release.version, 'qv.zoom': zoom },
    });
    await resize(app, width, height);
    await app.open('/');
    await app.waitFor(() => document.querySelector('.banner .btn-primary'));
    const found = await faults(app, `reach-update-banner-${width}x${height}-${zoom}`, ['.banner button']);
    expect(found).toEqual([]);
  });
});
