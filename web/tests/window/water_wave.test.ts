// The recording strip's water wave inside the real program window, with the window's WebGL and
// with WebGL taken away from the page (the Canvas 2D fallback): the band rests low in silence and
// rises with espeak-ng speech on the virtual microphone; with reduced motion (GTK's animations
// off) the still picture survives a resize of the strip. Needs tests/env/with-pulse.sh.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startMock, type MockServer } from '../mock';
import { startWindow, type WindowApp } from './harness';
import { collectLevels, hasPulse, SPEECH, speak, startRecordingHere, stripProfile, waitForLoudVoice } from './screen_helpers';

let mock: MockServer;
let app: WindowApp | null = null;
let scratch = '';

beforeAll(async () => {
  mock = await startMock();
  scratch = mkdtempSync(path.join(tmpdir(), 'quorvel-water-window-'));
});
afterAll(async () => {
  await mock?.close();
  rmSync(scratch, { recursive: true, force: true });
});
afterEach(async () => {
  await app?.stop();
  app = null;
});

/** The program's environment: the test build's configuration, and GTK's settings for reduced motion. */
function programEnv(name: string, webgl: boolean, reducedMotion: boolean): Record<string, string> {
  const dir = path.join(scratch, name);
  mkdirSync(path.join(dir, 'config/gtk-3.0'), { recursive: true });
  writeFileSync(path.join(dir, 'build.json'), JSON.stringify({ webgl }));
  const env: Record<string, string> = { QUORVEL_TEST_BUILD_CONFIG: path.join(dir, 'build.json') };
  if (reducedMotion) {
    writeFileSync(path.join(dir, 'config/gtk-3.0/settings.ini'), '[Settings]\ngtk-enable-animations=0\n');
    env.XDG_CONFIG_HOME = path.join(dir, 'config');
  }
  return env;
}

describe.skipIf(!hasPulse).each([
  { name: 'webgl', webgl: true, renderer: 'webgl' },
  { name: 'no-webgl', webgl: false, renderer: '2d' },
])('water wave in the program window ($name)', ({ name, webgl, renderer }) => {
  async function recording(reducedMotion: boolean) {
    await mock.reset();
    const token = await mock.login();
    app = await startWindow({
      storage: { 'qv.server_url': mock.url, 'qv.token': token },
      env: programEnv(`${name}-${reducedMotion}`, webgl, reducedMotion),
    });
    await app.open('/');
    await app.waitFor(() => document.querySelector('[data-testid=working-screen]'));
    await startRecordingHere(app);
    await app.waitFor(() => document.querySelector('.water')?.getAttribute('data-renderer'));
    expect(await app.run(() => document.querySelector('.water')?.getAttribute('data-renderer'))).toBe(renderer);
    // The shell names the driver's renderer (the engine shows the page a made-up one) when WebGL is on.
    const named = await app.run(() => (window as unknown as { __QUORVEL_GL_RENDERER__?: string }).__QUORVEL_GL_RENDERER__ ?? null);
    if (webgl) expect(named).toMatch(/\S/);
    else expect(named).toBeNull();
    return app;
  }

  it('rests low in silence and rises with the voice', async () => {
    const a = await recording(false);
    await collectLevels(a);
    // The first frame, then time for the band to settle at the floor.
    await expect.poll(async () => (await stripProfile(a, `water-${name}-floor`)).coverage, { timeout: 15_000 }).toBeGreaterThan(0.05);
    await new Promise((r) => setTimeout(r, 1_500));
    const quiet = await stripProfile(a, `water-${name}-floor`);
    const speech = speak(SPEECH);
    await waitForLoudVoice(a);
    // The band follows a smoothed level: on a loaded machine it may take a few frames to rise, so
    // look again while the speech lasts and keep the highest.
    let loud = await stripProfile(a, `water-${name}-loud`);
    for (let look = 0; look < 8 && loud.coverage <= quiet.coverage * 1.5; look++) {
      const again = await stripProfile(a, `water-${name}-loud`);
      if (again.coverage > loud.coverage) loud = again;
    }
    await speech;
    expect(quiet.coverage).toBeGreaterThan(0.05);
    expect(loud.coverage, JSON.stringify({ quiet, loud })).toBeGreaterThan(quiet.coverage * 1.5);
    await a.clickButton('녹음 끝');
  }, 120_000);

  it('with reduced motion keeps its still picture after the strip is resized', async () => {
    const a = await recording(true);
    expect(await a.run(() => matchMedia('(prefers-reduced-motion: reduce)').matches)).toBe(true);
    // The one still picture comes once the shaders are built, which a software renderer takes a while for.
    let before = await stripProfile(a, `water-${name}-reduced-motion`);
    await expect
      .poll(async () => (before = await stripProfile(a, `water-${name}-reduced-motion`)).coverage, { timeout: 15_000 })
      .toBeGreaterThan(0.05);
    await a.run(() => {
      (document.querySelector('.strip') as HTMLElement).style.flex = 'none';
      (document.querySelector('.strip') as HTMLElement).style.width = '200px';
    });
    let after = await stripProfile(a, `water-${name}-reduced-motion-resized`);
    await expect
      .poll(async () => (after = await stripProfile(a, `water-${name}-reduced-motion-resized`)).width, { timeout: 15_000 })
      .toBeLessThan(before.width);
    // Long enough for a blanked canvas to show as one, had the resize not been drawn again.
    await new Promise((r) => setTimeout(r, 500));
    after = await stripProfile(a, `water-${name}-reduced-motion-resized`);
    expect(after.width).toBeLessThan(before.width);
    expect(after.coverage, JSON.stringify({ before, after })).toBeGreaterThan(0.05);
    await a.clickButton('녹음 끝');
  }, 120_000);
});
