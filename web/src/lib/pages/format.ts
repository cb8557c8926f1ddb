// Time and level texts shared by the working screen, the settings page and the uploads page.

const two = (n: number) => String(n).padStart(2, '0');

/** Seconds as "mm:ss", or "h:mm:ss" from one hour on; missing or negative counts as 0. */
export function formatDuration(seconds: number | null | undefined): string {
  const value = Number(seconds ?? 0);
  const total = Number.isFinite(value) ? Math.max(0, Math.floor(value)) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

/** A date text as local "YYYY.MM.DD HH:MM" (24-hour clock); empty when missing or no date. */
export function formatDateTime(text: string | null | undefined): string {
  if (!text) return '';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return '';
  return (
    `${date.getFullYear()}.${two(date.getMonth() + 1)}.${two(date.getDate())} ` +
    `${two(date.getHours())}:${two(date.getMinutes())}`
  );
}

/** The input level 0..100: −55 dBFS and below read 0, −5 dBFS and above 100. */
export function levelPercent(rms: number | null | undefined): number {
  if (rms == null || !(rms > 0)) return 0;
  const percent = ((20 * Math.log10(rms) + 55) / 50) * 100;
  return Math.min(100, Math.max(0, percent));
}

/** The level's word: clipping first, then silence, quiet and fine. */
export function levelLabel(percent: number, peak: number): string {
  if (peak >= 0.985) return '너무 큼';
  if (percent < 8) return '소리 없음';
  if (percent < 25) return '작음';
  return '적당함';
}
