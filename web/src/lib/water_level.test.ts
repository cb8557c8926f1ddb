import { describe, expect, it } from 'vitest';
import { easeLevel, smoothLevel, startLevel, targetLevel } from './water_level';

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

  it('eases over several frames as frame by frame', () => {
    let stepped = 0.15;
    for (let i = 0; i < 6; i++) stepped = smoothLevel(stepped, 0.69);
    expect(easeLevel(0.15, 0.69, 6)).toBeCloseTo(stepped, 9);
    expect(easeLevel(0.15, 0.69, 0)).toBe(0.15);
    expect(easeLevel(1, 0.08, 1)).toBe(smoothLevel(1, 0.08));
  });
});
