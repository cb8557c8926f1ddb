import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { formatDateTime, formatDuration, levelLabel, levelPercent } from './format';

describe('formatDuration', () => {
  it.each([
    [0, '00:00'],
    [59.9, '00:59'],
    [61, '01:01'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [36000 + 61, '10:01:01'],
    [-4, '00:00'],
    [undefined, '00:00'],
    [null, '00:00'],
    [Number.NaN, '00:00'],
  ])('%s seconds read %s', (seconds, text) => {
    expect(formatDuration(seconds as number)).toBe(text);
  });
});

describe('formatDateTime', () => {
  const tz = process.env.TZ;
  beforeEach(() => {
    process.env.TZ = 'Asia/Seoul';
  });
  afterEach(() => {
    process.env.TZ = tz;
  });
  it.each([
    ['', ''],
    [null, ''],
    ['x', ''],
    ['2024-05-01T01:02:03Z', '2024.05.01 10:02'],
    ['2024-12-31T15:00:00Z', '2025.01.01 00:00'],
  ])('%s reads %s in Seoul', (text, expected) => {
    expect(formatDateTime(text)).toBe(expected);
  });
});

describe('levels', () => {
  it.each([
    [0, 0],
    [-1, 0],
    [null, 0],
    [0.001, 0],
    [1, 100],
    [10 ** (-30 / 20), 50],
    [10 ** (-5 / 20), 100],
  ])('levelPercent(%s) is %s', (rms, percent) => {
    expect(levelPercent(rms)).toBeCloseTo(percent, 6);
  });

  it.each([
    [50, 0.99, '너무 큼'],
    [0, 0.985, '너무 큼'],
    [7.9, 0, '소리 없음'],
    [8, 0, '작음'],
    [24.9, 0.5, '작음'],
    [25, 0, '적당함'],
  ])('levelLabel(%s, %s) is %s', (percent, peak, label) => {
    expect(levelLabel(percent, peak)).toBe(label);
  });
});
