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

/** A display frame at 60 Hz, the pace the easing was made for. */
export const FRAME_MS = 1000 / 60;

/**
 * The easing steps due at `now` since the frame at `last` (both in ms): one at the first frame,
 * one per display frame after it, at most a second's worth (by then the level has arrived).
 */
export function framesSince(last: number, now: number): number {
  if (!Number.isFinite(last)) return 1;
  return Math.min(60, Math.max(1, Math.round((now - last) / FRAME_MS)));
}

export function startLevel(mode: WaterMode): number {
  return mode === 'light' ? LIGHT_LEVEL : 0.15;
}
