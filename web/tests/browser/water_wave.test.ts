// The water-wave visual alone on a page, in Chromium with WebGL and with WebGL taken away (the
// Canvas 2D fallback): the band rises with the level, mode "light", reduced motion with a resize,
// one animation loop even when the page's visibility changes while the WebGL module still loads, and the
// clean-up. Screenshots are kept in the artefacts folder.

import { mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { waterProfile } from '../water_checks';
import { buildFixture } from './fixture';
import { launchChromium, startFolderServer, type PageServer } from './harness';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const artefacts = process.env.QUORVEL_ARTEFACTS || path.resolve(webDir, '../build/artefacts/browser');
const BACKGROUND = [250, 250, 250];

let outDir = '';
let server: PageServer;
let url = '';

beforeAll(async () => {
  outDir = await buildFixture('water_fixture', { chunkFileNames: '[name].js' });
  server = await startFolderServer(outDir);
  url = server.url;
  mkdirSync(artefacts, { recursive: true });
}, 120_000);

afterAll(async () => {
  await server?.close();
  rmSync(outDir, { recursive: true, force: true });
});

// Counts animation-frame callbacks and timers (a software renderer waits on one for its next
// frame) that are requested and not yet run or cancelled.
function countFrames() {
  const w = window as unknown as { outstanding: Set<string> };
  w.outstanding = new Set();
  const request = window.requestAnimationFrame.bind(window);
  const cancel = window.cancelAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => {
    const id = request((t) => {
      w.outstanding.delete(`frame ${id}`);
      cb(t);
    });
    w.outstanding.add(`frame ${id}`);
    return id;
  };
  window.cancelAnimationFrame = (id) => {
    w.outstanding.delete(`frame ${id}`);
    cancel(id);
  };
  const later = window.setTimeout.bind(window);
  const clear = window.clearTimeout.bind(window);
  window.setTimeout = ((cb: () => void, ms?: number) => {
    const id = later(() => {
      w.outstanding.delete(`timer ${id}`);
      cb();
    }, ms);
    w.outstanding.add(`timer ${id}`);
    return id;
  }) as typeof setTimeout;
  window.clearTimeout = (id) => {
    w.outstanding.delete(`timer ${id}`);
    clear(id);
  };
}

const engines = [
  { name: 'webgl', renderer: 'webgl', args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader'] },
  { name: 'no-webgl', renderer: '2d', args: ['--disable-3d-apis'] },
];

describe.each(engines)('water wave ($name)', ({ name, renderer, args }) => {
  let browser: Browser;
  beforeAll(async () => {
    browser = await launchChromium(args);
  });
  afterAll(async () => {
    await browser?.close();
  });

  async function open(query: string, options: { reducedMotion?: 'reduce' | 'no-preference'; hold?: boolean } = {}) {
    const context = await browser.newContext({ viewport: { width: 440, height: 160 }, reducedMotion: options.reducedMotion ?? 'no-preference' });
    await context.addInitScript(countFrames);
    const page = await context.newPage();
    await page.goto(`${url}/?${query}`);
    await page.locator(`[data-renderer="${renderer}"]`).waitFor();
    return page;
  }

  async function profile(page: Page, shot: string) {
    const png = await page.locator('#host').screenshot({ path: path.join(artefacts, `water-${name}-${shot}.png`) });
    return page.evaluate(waterProfile, { png: png.toString('base64'), rect: null, background: BACKGROUND });
  }

  it('rests low at the floor level, rises with a loud voice and leaves the corners transparent', async () => {
    const page = await open('rms=0&label=' + encodeURIComponent('목소리 크기에 따라 움직이는 물결'));
    expect(await page.getByRole('img', { name: '목소리 크기에 따라 움직이는 물결' }).count()).toBe(1);
    await page.waitForTimeout(1_500);
    const floor = await profile(page, 'floor');
    await page.evaluate(() => (window as unknown as { fixture: { level(r: number): void } }).fixture.level(0.2));
    // The band eases up frame by frame, and a loaded machine draws fewer frames a second.
    let loud = await profile(page, 'loud');
    await expect
      .poll(async () => (loud = await profile(page, 'loud')).coverage, { timeout: 15_000, interval: 250 })
      .toBeGreaterThan(Math.max(0.45, floor.coverage * 2));
    expect(floor.corner).toEqual(BACKGROUND);
    expect(loud.corner).toEqual(BACKGROUND);
    expect(floor.coverage).toBeGreaterThan(0.06);
    expect(floor.coverage).toBeLessThan(0.3);
    await page.context().close();
  });

  it('mode "light" fills the whole area with water', async () => {
    const page = await open('mode=light');
    expect(await page.locator('#host > div').getAttribute('aria-hidden')).toBe('true');
    let light = await profile(page, 'light');
    // The first frame comes once the WebGL module has loaded and the shaders are built.
    await expect.poll(async () => (light = await profile(page, 'light')).corner, { timeout: 15_000 }).not.toEqual(BACKGROUND);
    if (renderer === '2d') {
      expect(light.corner).toEqual([176, 220, 233]);
      expect(light.uniform).toBe(true);
    } else {
      // Opaque water with moving light: nothing of the page shows through.
      expect(light.corner).not.toEqual(BACKGROUND);
      expect(light.coverage).toBe(1);
    }
    await page.context().close();
  });

  it('with reduced motion draws one still picture, and draws it again after a resize', async () => {
    const page = await open('rms=0.1', { reducedMotion: 'reduce' });
    await page.waitForTimeout(400);
    const first = await page.locator('#host').screenshot();
    await page.waitForTimeout(400);
    const second = await page.locator('#host').screenshot();
    expect(second.equals(first)).toBe(true);
    expect(await page.evaluate(() => (window as unknown as { outstanding: Set<string> }).outstanding.size)).toBe(0);
    await page.evaluate(() => {
      (document.getElementById('host') as HTMLElement).style.width = '300px';
      (document.getElementById('host') as HTMLElement).style.height = '100px';
    });
    let resized = await profile(page, 'reduced-motion-resized');
    await expect
      .poll(async () => (resized = await profile(page, 'reduced-motion-resized')).coverage, { timeout: 15_000 })
      .toBeGreaterThan(0.2);
    expect(resized.width).toBe(300);
    await page.context().close();
  });

  it('runs one animation loop although the visibility changed while the WebGL module was loading, and none after unmounting', async () => {
    const context = await browser.newContext({ viewport: { width: 440, height: 160 } });
    await context.addInitScript(countFrames);
    const page = await context.newPage();
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    await page.route('**/water_gl.js', async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(`${url}/?rms=0.05`);
    await page.evaluate(() => {
      const flip = (state: string) => {
        Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      };
      flip('hidden');
      flip('visible');
    });
    release();
    await page.locator(`[data-renderer="${renderer}"]`).waitFor();
    const counts: number[] = [];
    for (let i = 0; i < 20; i++) {
      counts.push(await page.evaluate(() => (window as unknown as { outstanding: Set<string> }).outstanding.size));
      await page.waitForTimeout(25);
    }
    expect(Math.max(...counts)).toBe(1);
    await page.evaluate(() => (window as unknown as { fixture: { unmount(): void } }).fixture.unmount());
    await page.waitForTimeout(100);
    expect(await page.evaluate(() => [(window as unknown as { outstanding: Set<string> }).outstanding.size, document.querySelectorAll('canvas').length])).toEqual([0, 0]);
    await context.close();
  });
});

interface DrawCounts {
  frames: number;
  draws: number;
  /** performance.now() of every WebGL draw. */
  drawTimes: number[];
  /** The last float uniform set before each WebGL draw: the level. */
  drawLevels: number[];
}

// Counts animation frames and the drawing calls of both renderers (WebGL's draw, the 2D fill),
// with the time and level of each WebGL draw.
function countDraws() {
  const w = window as unknown as DrawCounts;
  w.frames = 0;
  w.draws = 0;
  w.drawTimes = [];
  w.drawLevels = [];
  const request = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => request((t) => (w.frames++, cb(t)));
  let lastFloat = Number.NaN;
  const uniform = WebGL2RenderingContext.prototype.uniform1f;
  WebGL2RenderingContext.prototype.uniform1f = function (location, value) {
    lastFloat = value;
    return uniform.call(this, location, value);
  };
  const draw = WebGL2RenderingContext.prototype.drawArrays;
  WebGL2RenderingContext.prototype.drawArrays = function (...args) {
    w.draws++;
    w.drawTimes.push(performance.now());
    w.drawLevels.push(lastFloat);
    return draw.apply(this, args);
  };
  const fill = CanvasRenderingContext2D.prototype.fillRect;
  CanvasRenderingContext2D.prototype.fillRect = function (...args) {
    w.draws++;
    return fill.apply(this, args);
  };
}

describe('water wave pace', () => {
  const swiftshader = ['--use-angle=swiftshader', '--enable-unsafe-swiftshader'];
  const llvmpipe = 'llvmpipe (LLVM 15.0.6, 256 bits)';
  const cases = [
    { name: 'a software renderer draws the band 10 times a second', args: swiftshader, renderer: undefined, mode: 'wave', gapMs: 100 },
    { name: 'a named software renderer from the shell draws the band 10 times a second', args: swiftshader, renderer: llvmpipe, mode: 'wave', gapMs: 100 },
    { name: 'a named software renderer from the shell draws the light twice a second', args: swiftshader, renderer: llvmpipe, mode: 'light', gapMs: 500 },
    { name: 'a hardware renderer named by the shell draws every frame', args: swiftshader, renderer: 'Mesa Intel(R) UHD Graphics 620 (KBL GT2)', mode: 'light', gapMs: 0 },
    { name: 'the 2D fallback in mode "light" draws once', args: ['--disable-3d-apis'], renderer: undefined, mode: 'light', gapMs: -1 },
  ];
  it.each(cases)('$name', async ({ args, renderer, mode, gapMs }) => {
    const browser = await launchChromium(args);
    try {
      const context = await browser.newContext({ viewport: { width: 440, height: 160 } });
      if (renderer) await context.addInitScript((name) => Object.defineProperty(window, '__QUORVEL_GL_RENDERER__', { value: name }), renderer);
      await context.addInitScript(countDraws);
      const page = await context.newPage();
      await page.goto(`${url}/?mode=${mode}&rms=0.05`);
      await page.locator('[data-renderer]:not([data-renderer=""])').waitFor();
      const counts = () => page.evaluate(() => ({ ...(window as unknown as DrawCounts) }));
      // The still picture is drawn at the first frame after the renderer is chosen, which a loaded
      // machine may deliver only after the attribute is seen: count from that picture on.
      if (gapMs < 0) await expect.poll(async () => (await counts()).draws).toBeGreaterThan(0);
      const before = await counts();
      await page.waitForTimeout(gapMs > 0 ? 2_500 : 1_500);
      const after = await counts();
      const frames = after.frames - before.frames;
      const draws = after.draws - before.draws;
      if (gapMs < 0) {
        // One fill in all, at the first frame; no frames after it.
        expect([after.draws, frames]).toEqual([1, 0]);
      } else if (gapMs > 0) {
        // On the page's own clock: no two pictures closer than the pace (less the leeway for a
        // frame that comes early), and no animation frames between them that draw nothing.
        // The first two pictures come at once: the renderer's own, then the first frame's.
        const times = after.drawTimes.slice(2);
        const gaps = times.slice(1).map((t, i) => t - times[i]);
        expect(draws).toBeGreaterThan(2);
        // The page reads its clock a little before each draw call, and on a loaded machine the two
        // can lie up to 10 ms apart.
        expect(Math.min(...gaps)).toBeGreaterThanOrEqual(gapMs - 16);
        expect(frames).toBeLessThanOrEqual(draws + 1);
        if (mode === 'wave') {
          // The level still eases per display frame (60 a second): from 0.15 towards the 0.69
          // of rms 0.05 it is close after a third of a second, not only after some 30 pictures.
          const index = times.findIndex((t) => t - times[0] >= 330);
          expect(index).toBeGreaterThan(0);
          expect(after.drawLevels[index + 2]).toBeGreaterThan(0.66);
        }
      } else {
        expect(frames).toBeGreaterThan(6);
        expect(draws).toBeGreaterThanOrEqual(frames - 1);
      }
    } finally {
      await browser.close();
    }
  });
});
