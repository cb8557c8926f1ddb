import { describe, expect, it } from 'vitest';
import { dayLabel, formatClock, formatDurationWords, formatTimeRange } from './screen_format';

describe('formatDurationWords', () => {
  it.each([
    [0, '0초'],
    [59.4, '59초'],
    [59.6, '1분 0초'],
    [61, '1분 1초'],
    [3725, '62분 5초'],
    [-3, '0초'],
    [null, '0초'],
  ])('%s → %s', (seconds, text) => expect(formatDurationWords(seconds)).toBe(text));
});

describe('clock and day texts', () => {
  const local = (y: number, mo: number, d: number, h = 9, mi = 5) => new Date(y, mo - 1, d, h, mi).toISOString();

  it('reads local hours and minutes, two digits each', () => {
    expect(formatClock(local(2026, 3, 4, 7, 3))).toBe('07:03');
    expect(formatTimeRange(local(2026, 3, 4, 9, 0), local(2026, 3, 4, 9, 12))).toBe('09:00 ~ 09:12');
    expect(formatClock('nonsense')).toBe('');
  });

  it.each([
    ['today', local(2026, 12, 26, 0, 1), new Date(2026, 11, 26, 23, 59), '오늘'],
    ['yesterday', local(2026, 12, 25), new Date(2026, 11, 26, 8), '어제 · 12월 25일'],
    ['yesterday across New Year', local(2025, 12, 31), new Date(2026, 0, 1, 8), '어제 · 12월 31일'],
    ['earlier this year', local(2026, 3, 4), new Date(2026, 11, 26), '3월 4일'],
    ['last year', local(2025, 3, 4), new Date(2026, 11, 26), '2025년 3월 4일'],
  ])('%s', (_, text, now, label) => expect(dayLabel(text, now)).toBe(label));
});
