// The WebGL water renderer draws the same picture as the reference frames kept beside this test
// (drawn by the renderer they were recorded with), pixel by pixel within rounding, at fixed times
// and levels, in both modes and at pixel ratios 1 and 2. QUORVEL_RECORD_WATER_FRAMES=1 writes the
// references instead of comparing. Each frame is also kept as a picture in the artefacts folder.

import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gunzipSync, gzipSync } from 'node:zlib';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Frame, FrameCase } from '../water_frame';
import { buildFixture } from './fixture';
import { launchChromium, startFolderServer, type PageServer } from './harness';

const here = path.dirname(fileURLToPath(import.meta.url));
const references = path.join(here, 'water_frames');
const artefacts = process.env.QUORVEL_ARTEFACTS || path.resolve(here, '../../../build/artefacts/browser');
const record = process.env.QUORVEL_RECORD_WATER_FRAMES === '1';

const cases: Array<{ name: string; ratio: number } & FrameCase> = [
  { name: 'strip-floor', ratio: 1, width: 300, height: 46, wave: true, scale: 0.3, time: 1.7, level: 0.08 },
  { name: 'strip-loud', ratio: 1, width: 300, height: 46, wave: true, scale: 0.3, time: 12.25, level: 0.9 },
  { name: 'strip-loud-hidpi', ratio: 2, width: 300, height: 46, wave: true, scale: 0.3, time: 12.25, level: 0.9 },
  { name: 'wave-large', ratio: 1, width: 240, height: 150, wave: true, scale: 1, time: 40.5, level: 0.5 },
  { name: 'light', ratio: 1, width: 240, height: 150, wave: false, scale: 1, time: 3.1, level: 0.6 },
];

let outDir = '';
let server: PageServer;
let browser: Browser;

beforeAll(async () => {
  outDir = await buildFixture('water_frame_fixture');
  server = await startFolderServer(outDir);
  browser = await launchChromium(['--use-angle=swiftshader', '--enable-unsafe-swiftshader']);
  mkdirSync(artefacts, { recursive: true });
  mkdirSync(references, { recursive: true });
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await server?.close();
  rmSync(outDir, { recursive: true, force: true });
});

/** Keeps a frame as a PNG to look at (the 2D canvas premultiplies: for the eye only). */
async function keepPicture(page: Page, frame: Frame, name: string) {
  const png = await page.evaluate(({ width, height, rgba }) => {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const bytes = Uint8ClampedArray.from(atob(rgba), (ch) => ch.charCodeAt(0));
    // Bottom row first in the buffer.
    const flipped = new Uint8ClampedArray(bytes.length);
    for (let y = 0; y < height; y++) flipped.set(bytes.subarray((height - 1 - y) * width * 4, (height - y) * width * 4), y * width * 4);
    canvas.getContext('2d')!.putImageData(new ImageData(flipped, width, height), 0, 0);
    return canvas.toDataURL('image/png').split(',')[1];
  }, frame);
  writeFileSync(path.join(artefacts, `water-frame-${name}.png`), Buffer.from(png, 'base64'));
}

describe('water renderer frames', () => {
  it.each(cases)('$name matches its reference frame', async ({ name, ratio, ...frameCase }) => {
    const context = await browser.newContext({ viewport: { width: 640, height: 400 }, deviceScaleFactor: ratio });
    const page = await context.newPage();
    await page.goto(server.url + '/');
    await page.waitForFunction(() => 'waterFrame' in window);
    const frame = await page.evaluate((c) => (window as unknown as { waterFrame(c: FrameCase): Frame }).waterFrame(c), frameCase);
    await keepPicture(page, frame, name);
    await context.close();
    expect([frame.width, frame.height]).toEqual([frameCase.width * ratio, frameCase.height * ratio]);
    const pixels = Buffer.from(frame.rgba, 'base64');
    const file = path.join(references, `${name}.rgba.gz`);
    if (record) {
      writeFileSync(file, gzipSync(pixels, { level: 9 }));
      return;
    }
    const reference = gunzipSync(readFileSync(file));
    expect(pixels.length).toBe(reference.length);
    let worst = 0;
    let off = 0;
    for (let i = 0; i < pixels.length; i++) {
      const d = Math.abs(pixels[i] - reference[i]);
      if (d > worst) worst = d;
      if (d > 1) off++;
    }
    // Rounding of the last bit only; a changed formula or blending moves whole areas.
    expect({ worst, off }).toMatchObject({ off: 0 });
  });
});
