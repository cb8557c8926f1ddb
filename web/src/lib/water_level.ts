// The water-wave visual's level: the target for the input level, smoothed per animation frame.

export type WaterMode = 'wave' | 'light';

export const FLOOR_LEVEL = 0.08;
export const LIGHT_LEVEL = 0.6;

/** Where the band heads for this frame: fixed in mode "light", else from the input's rms. */
export function targetLevel(mode: WaterMode, rms: number | null | undefined): number {
  if (mode === 'light') return LIGHT_LEVEL;
  const value = Number(rms ?? 0);
  const above = Number.isFinite(value) ? Math.max(0, value - 0.003) : 0;
  return Math.min(1, Math.max(FLOOR_LEVEL, Math.sqrt(above) * 3.2));
}

/** One frame's step: a fast rise, a slow fall. */
export function smoothLevel(smoothed: number, target: number): number {
  const k = target > smoothed ? 0.25 : 0.06;
  return smoothed + (target - smoothed) * k;
}

/** `frames` steps of `smoothLevel` towards a target that holds meanwhile. */
export function easeLevel(smoothed: number, target: number, frames: number): number {
  let level = smoothed;
  for (let i = 0; i < Math.min(frames, 120); i++) level = smoothLevel(level, target);
  return level;
}

export function startLevel(mode: WaterMode): number {
  return mode === 'light' ? LIGHT_LEVEL : 0.15;
}
