// Time texts of the working screen's records (local time throughout).

const two = (n: number) => String(n).padStart(2, '0');

/** Whole seconds as "{m}분 {s}초", or "{s}초" under a minute; no hours. */
export function formatDurationWords(seconds: number | null | undefined): string {
  const value = Number(seconds ?? 0);
  const total = Number.isFinite(value) ? Math.max(0, Math.round(value)) : 0;
  const m = Math.floor(total / 60);
  const s = total % 60;
  return m > 0 ? `${m}분 ${s}초` : `${s}초`;
}

function parse(text: string | null | undefined): Date | null {
  if (!text) return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

/** "HH:MM", or "" for a missing or unreadable date. */
export function formatClock(text: string | null | undefined): string {
  const date = parse(text);
  return date ? `${two(date.getHours())}:${two(date.getMinutes())}` : '';
}

export function formatTimeRange(start: string | null | undefined, end: string | null | undefined): string {
  return `${formatClock(start)} ~ ${formatClock(end)}`;
}

export function formatMonthDay(date: Date): string {
  return `${date.getMonth() + 1}월 ${date.getDate()}일`;
}

const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/** "오늘", "어제 · {M}월 {D}일", "{M}월 {D}일" this year, else "{Y}년 {M}월 {D}일". */
export function dayLabel(text: string | null | undefined, now: Date = new Date()): string {
  const date = parse(text);
  if (!date) return '';
  if (sameDay(date, now)) return '오늘';
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(date, yesterday)) return `어제 · ${formatMonthDay(date)}`;
  if (date.getFullYear() === now.getFullYear()) return formatMonthDay(date);
  return `${date.getFullYear()}년 ${formatMonthDay(date)}`;
}
