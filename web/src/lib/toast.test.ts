import { get } from 'svelte/store';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { toast, toastList } from './toast';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.runAllTimers();
  vi.useRealTimers();
});

const shown = () => get(toastList).list.map((t) => t.text);

it('keeps each toast its own time: errors 6 s, info 3 s, with ids never reused', () => {
  toast('첫 오류', 'error');
  vi.advanceTimersByTime(1_000);
  toast('둘째 오류', 'error');
  toast('알림');
  const ids = get(toastList).list.map((t) => t.id);
  expect(new Set(ids).size).toBe(3);
  expect(ids).toEqual([...ids].sort((a, b) => a - b));
  expect(get(toastList).list.map((t) => t.kind)).toEqual(['error', 'error', 'info']);

  vi.advanceTimersByTime(2_999);
  expect(shown()).toEqual(['첫 오류', '둘째 오류', '알림']);
  vi.advanceTimersByTime(1);
  expect(shown()).toEqual(['첫 오류', '둘째 오류']);
  vi.advanceTimersByTime(1_999);
  expect(shown()).toEqual(['첫 오류', '둘째 오류']);
  vi.advanceTimersByTime(1);
  expect(shown()).toEqual(['둘째 오류']);
  vi.advanceTimersByTime(1_000);
  expect(shown()).toEqual([]);

  toast('다시');
  expect(get(toastList).list[0].id).toBeGreaterThan(Math.max(...ids));
});

it('has no limit on the number of toasts', () => {
  for (let i = 0; i < 30; i++) toast(`t${i}`);
  expect(shown()).toHaveLength(30);
});
