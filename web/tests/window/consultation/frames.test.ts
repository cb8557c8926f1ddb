// A recording with live lines arriving, in the real window: the page may never keep the engine
// drawing at the display's rate. Where the page is painted on the processor, an animation frame
// always due (a requestAnimationFrame loop, or a CSS animation without end) has the web process
// grow with every message the page gets, by megabytes a minute; the page's own loops wait on
// timers between pictures instead. The counts are the page's own, on its clock. The web process
// also runs without the engine's optimizing compilers, which kept growing it for a quarter hour.

import { readFileSync } from 'node:fs';
import { expect, it } from 'vitest';
import { recordWithLiveView, type PageProbe } from '../recording_run';

const RECORDING_SEC = 60;
// The water band draws 10 pictures a second where WebGL runs on the processor; a loop at the
// display's rate asks for 60 (30 and more on a loaded machine).
const FRAMES_A_SECOND_LIMIT = 20;

const probe: PageProbe = {
  setup: `const frames = { asked: 0, since: performance.now(), endless: [] };
const ask = window.requestAnimationFrame.bind(window);
window.requestAnimationFrame = (callback) => { frames.asked++; return ask(callback); };
const looking = setInterval(() => {
  for (const a of document.getAnimations()) {
    if (a.playState === 'running' && a.effect?.getTiming().iterations === Infinity) {
      const target = a.effect.target;
      frames.endless.push((a.animationName || 'animation') + ' on ' + (target?.className || target?.tagName));
    }
  }
}, 500);`,
  result: `(() => { clearInterval(looking); return { perSecond: frames.asked / ((performance.now() - frames.since) / 1000), endless: [...new Set(frames.endless)] }; })()`,
};

it('asks for no animation frame at the display rate while recording with live lines', async () => {
  let engineOptions: string[] | null = null;
  const { seen } = await recordWithLiveView(RECORDING_SEC, 10, (sample) => {
    const web = sample.tree.find((p) => p.name.startsWith('WebKitWebProces'));
    if (web && !engineOptions) {
      engineOptions = readFileSync(`/proc/${web.pid}/environ`, 'utf8').split('\0').filter((v) => v.startsWith('JSC_'));
    }
  }, probe);
  const frames = seen.probe as { perSecond: number; endless: string[] };
  expect(engineOptions, "the web process's engine options").toContain('JSC_useDFGJIT=false');
  expect(seen.renderer, 'the water draws with WebGL').toBe('webgl');
  expect(seen.lines, 'live lines kept arriving').toBeGreaterThan(RECORDING_SEC / 3);
  expect(frames.endless, 'CSS animations without end').toEqual([]);
  expect(frames.perSecond, 'animation frames asked for a second').toBeLessThanOrEqual(FRAMES_A_SECOND_LIMIT);
}, (RECORDING_SEC + 300) * 1000);
