// The overlay page in Chromium through Playwright, with a stand-in bridge whose answers the test
// sets and a picture served by the test. Run: node overlay_page_test.mjs PAGE PLAYWRIGHT_CORE
//   PAGE             src/screen_capture/page/index.html
//   PLAYWRIGHT_CORE  web/node_modules/playwright-core/index.mjs
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import { test, after, before } from 'node:test';

const [pagePath, playwrightPath] = process.argv.slice(2);
const { chromium } = await import(playwrightPath);
const html = readFileSync(pagePath, 'utf8');
const origin = 'http://overlay.test';

let browser;
before(async () => {
  const executablePath = [process.env.CHROMIUM, '/usr/bin/chromium'].find((p) => p && existsSync(p));
  // No network here beyond loopback; keep Chromium from reaching out.
  browser = await chromium.launch({
    executablePath,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
});
after(() => browser?.close());

// Opens the page on a 1280 × 720 viewport showing a 2560 × 1440 picture. `answers` decides the
// bridge's answer per command: a function of the call, returning a value or throwing a text.
async function openOverlay({ shot = 200, bytes = 2560 * 1440 * 4, answers = {} } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  await page.exposeFunction('__answer', async (command, args) => {
    const rule = answers[command];
    try {
      return { ok: rule ? await rule(args) : null };
    } catch (e) {
      return { error: String(e) };
    }
  });
  await page.addInitScript(() => {
    window.calls = [];
    window.__QUORVEL__ = {
      async invoke(command, args) {
        window.calls.push([command, args]);
        const answer = await window.__answer(command, args);
        if ('error' in answer) throw answer.error;
        return answer.ok;
      },
    };
  });
  await page.route(`${origin}/`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
  await page.route(`${origin}/shot`, (route) =>
    route.fulfill({
      status: shot,
      headers: { 'X-Image-Width': '2560', 'X-Image-Height': '1440' },
      contentType: 'application/octet-stream',
      body: Buffer.alloc(shot === 200 ? bytes : 0, 128),
    }));
  await page.goto(`${origin}/`);
  return { page, close: () => context.close() };
}

const calls = (page) => page.evaluate(() => window.calls);
const finishes = async (page) => (await calls(page)).filter(([c]) => c === 'capture_overlay_finish');
const shown = (page, id) =>
  page.evaluate((i) => getComputedStyle(document.getElementById(i)).display !== 'none', id);
async function drag(page, from, to) {
  await page.mouse.move(...from);
  await page.mouse.down();
  await page.mouse.move(...to);
  await page.mouse.up();
}
const waitReady = (page) =>
  page.waitForFunction(() => window.calls.some(([c]) => c === 'capture_overlay_ready'));

test('draws the picture, reports ready, and sends only selections of at least 2 × 2 pixels', async () => {
  const { page, close } = await openOverlay();
  await waitReady(page);
  assert.deepEqual(await page.evaluate(() => [shot.width, shot.height]), [2560, 1440]);
  assert.ok(await shown(page, 'hint'));

  await page.mouse.move(10, 10);
  await page.mouse.down();
  await page.mouse.move(11, 10.5);
  assert.equal(await page.textContent('#size'), '2 × 1');
  await page.mouse.up();
  assert.deepEqual(await finishes(page), []);
  assert.ok(!(await shown(page, 'sel')) && (await shown(page, 'dim')));
  assert.ok(!(await shown(page, 'hint')), 'the hint does not come back');

  await page.mouse.click(500, 300);  // a click without moving: 0 × 0
  assert.deepEqual(await finishes(page), []);

  await drag(page, [11, 11], [10, 10]);  // bottom-right to top-left
  assert.deepEqual(await finishes(page), [['capture_overlay_finish', {
    selection: { x0: 11, y0: 11, x1: 10, y1: 10, viewport_width: 1280, viewport_height: 720 },
  }]]);
  await close();
});

test('the size rounds the rectangle outwards and needs 2 pixels on each axis', async () => {
  const { page, close } = await openOverlay();
  await waitReady(page);
  // Page pixels × 2 are picture pixels: the start rounds down, the end up.
  for (const [from, to, label, sent] of [
    [[10, 10], [10.5, 11], '1 × 2', false],
    [[10, 10], [11, 10.5], '2 × 1', false],
    [[10.3, 10.3], [11.3, 11.3], '3 × 3', true],
  ]) {
    const before = (await finishes(page)).length;
    await page.mouse.move(...from);
    await page.mouse.down();
    await page.mouse.move(...to);
    assert.equal(await page.textContent('#size'), label);
    await page.mouse.up();
    assert.equal((await finishes(page)).length - before, sent ? 1 : 0, label);
  }
  await close();
});

test('while a finish is under way, a second Escape or a new drag has no effect', async () => {
  let answer;
  const { page, close } = await openOverlay({
    answers: { capture_overlay_finish: () => new Promise((resolve) => (answer = resolve)) },
  });
  await waitReady(page);
  await drag(page, [100, 100], [300, 200]);
  await page.waitForFunction(() => window.calls.some(([c]) => c === 'capture_overlay_finish'));
  const box = () => page.evaluate(() => [sel.style.left, sel.style.top, sel.style.width, sel.style.height]);
  const drawn = await box();
  await page.keyboard.press('Escape');
  await drag(page, [400, 400], [600, 500]);
  await page.mouse.move(700, 600);
  assert.deepEqual(await box(), drawn);
  assert.equal((await finishes(page)).length, 1);
  answer(null);
  await close();
});

test('Escape, the right button and the context menu cancel; Enter without a rectangle does nothing', async () => {
  for (const act of [
    (p) => p.keyboard.press('Escape'),
    (p) => p.mouse.click(300, 300, { button: 'right' }),
    (p) => p.dispatchEvent('#shot', 'contextmenu'),
  ]) {
    const { page, close } = await openOverlay();
    await waitReady(page);
    await page.keyboard.press('Enter');
    assert.deepEqual(await finishes(page), []);
    await act(page);
    await page.waitForFunction(() => window.calls.some(([c]) => c === 'capture_overlay_finish'));
    assert.deepEqual((await finishes(page))[0], ['capture_overlay_finish', { selection: null }]);
    await close();
  }
});

test('a rejected finish returns to no rectangle, and the next drag is sent', async () => {
  let rejections = 1;
  const { page, close } = await openOverlay({
    answers: {
      capture_overlay_finish: () => {
        if (rejections-- > 0) throw '고른 영역이 너무 작습니다. 다시 골라 주세요.';
        return null;
      },
    },
  });
  await waitReady(page);
  await drag(page, [100, 100], [300, 200]);
  await page.waitForFunction(() =>
    window.calls.some(([c]) => c === 'capture_overlay_finish') &&
    getComputedStyle(sel).display === 'none');
  assert.ok(!(await shown(page, 'sel')));
  assert.equal(await page.textContent('body').then((t) => t.includes('너무 작습니다')), false);
  await drag(page, [100, 100], [300, 200]);
  assert.equal((await finishes(page)).length, 2);
  await close();
});

test('the size label moves above the rectangle near the bottom and stays inside on the right', async () => {
  const { page, close } = await openOverlay();
  await waitReady(page);
  await page.mouse.move(1200, 600);
  await page.mouse.down();
  await page.mouse.move(1279, 692);  // bottom + 28 = 720: above
  const box = await page.evaluate(() => {
    const s = size.getBoundingClientRect();
    return { top: s.top, right: s.right };
  });
  assert.equal(box.top, 600 - 26);
  assert.ok(box.right <= 1280 - 4);
  await page.mouse.move(1279, 691);  // bottom + 28 < 720: below
  assert.equal(await page.evaluate(() => size.getBoundingClientRect().top), 691 + 6);
  await close();
});

test('a missing picture, a short one or a rejected ready call cancels', async () => {
  for (const options of [
    { shot: 404 },
    { bytes: 100 },
    { answers: { capture_overlay_ready: () => { throw '진행 중인 화면 캡처가 없습니다.'; } } },
  ]) {
    const { page, close } = await openOverlay(options);
    await page.waitForFunction(() => window.calls.some(([c]) => c === 'capture_overlay_finish'));
    assert.deepEqual((await finishes(page))[0], ['capture_overlay_finish', { selection: null }]);
    await close();
  }
});
