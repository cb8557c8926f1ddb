import { describe, expect, it } from 'vitest';
import { FRAME_MS, framesSince, smoothLevel, startLevel, targetLevel } from './water_level';

describe('water level', () => {
  it.each([
    [0, 0.08],
    [0.003, 0.08],
    [0.012, 0.3036],
    [0.05, 0.6937],
    [0.1007, 1],
    [1, 1],
    [null, 0.08],
    [Number.NaN, 0.08],
  ])('rms %s → target %s', (rms, level) => expect(targetLevel('wave', rms)).toBeCloseTo(level, 3));

  it('mode "light" holds 0.6 whatever the input', () => {
    expect(targetLevel('light', 0.5)).toBe(0.6);
    expect(startLevel('light')).toBe(0.6);
    expect(startLevel('wave')).toBe(0.15);
  });

  it('rises fast and falls slowly, per frame', () => {
    let level = startLevel('wave');
    for (let i = 0; i < 10; i++) level = smoothLevel(level, 1);
    expect(level).toBeGreaterThan(0.95);
    const fallen = smoothLevel(1, 0.08);
    expect(fallen).toBeCloseTo(1 - 0.92 * 0.06, 6);
  });

  // A slower pace eases as many steps as display frames went by, so the level arrives as fast.
  it.each([
    ['the first frame', -Infinity, 0, 1],
    ['the next display frame', 0, FRAME_MS, 1],
    ['a frame a little early', 0, FRAME_MS * 0.6, 1],
    ['a twelfth of a second later', 0, 1000 / 12, 5],
    ['after a pause of minutes', 0, 300_000, 60],
  ])('eases %s: %s -> %s ms, %s steps', (_name, last, now, steps) => expect(framesSince(last, now)).toBe(steps));
});
