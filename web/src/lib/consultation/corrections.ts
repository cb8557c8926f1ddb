// Correcting a misheard word: the sheet that a click on a word of the final transcript opens, and the
// request that applies the correction on the server to this transcript and its charts. The server
// keeps the correction and applies it to later recordings.

import { get, writable } from 'svelte/store';
import { api, errorText } from '../api';
import { copyText, isStillRecord } from './charts';
import { patchRecord, record, recordIdentity, type Utterance } from './record';

/** The most characters either field takes; the fields set it as their maxlength. */
export const CORRECTION_MAX_CHARS = 40;

const BOTH_NEEDED = '두 칸을 모두 적어 주세요.';
const TOO_LONG = `${CORRECTION_MAX_CHARS}자까지만 적을 수 있어요.`;

export interface CorrectionSheet {
  open: boolean;
  /** "잘못 들은 말" */
  from: string;
  /** "바르게 고친 말"; its text is selected when the sheet opens. */
  to: string;
  /** The error line; without one the sheet shows its hint. */
  error: string | null;
  /** The request runs: both buttons are disabled and the sheet stays open. */
  running: boolean;
}

const closedSheet = (): CorrectionSheet => ({ open: false, from: '', to: '', error: null, running: false });

export const correctionSheet = writable<CorrectionSheet>(closedSheet());

/** The words of an utterance as the transcript shows them, one button each. */
export function transcriptWords(text: string): string[] {
  return text.split(/\s+/).filter((word) => word !== '');
}

/** A word without the brackets, quotes and sentence marks around it. */
export function stripWordPunctuation(word: string): string {
  return word.replace(/^[("'“‘]+/, '').replace(/[.,?!…)"'”’]+$/, '');
}

/** Opens the sheet for a clicked word; a word of punctuation only opens nothing. */
export function openCorrection(word: string): void {
  const bare = stripWordPunctuation(word);
  if (bare === '') return;
  correctionSheet.set({ open: true, from: bare, to: bare, error: null, running: false });
}

/** At most the field's limit, counted as the field counts it, never splitting a character. */
function limited(value: string): string {
  if (value.length <= CORRECTION_MAX_CHARS) return value;
  let kept = '';
  for (const char of value) {
    if (kept.length + char.length > CORRECTION_MAX_CHARS) break;
    kept += char;
  }
  return kept;
}

/** A field's new text, cut to the limit (the field's maxlength does the same while typing). */
export function editCorrection(field: 'from' | 'to', value: string): void {
  correctionSheet.update((sheet) => ({ ...sheet, [field]: limited(value) }));
}

/** "취소", the backdrop and Escape; refused while the request runs. */
export function closeCorrection(): void {
  if (get(correctionSheet).running) return;
  correctionSheet.set(closedSheet());
}

/** "고치기". */
export async function submitCorrection(): Promise<void> {
  const sheet = get(correctionSheet);
  if (!sheet.open || sheet.running) return;
  const from = sheet.from.trim();
  const to = sheet.to.trim();
  if (from === '' || to === '') {
    correctionSheet.update((s) => ({ ...s, error: BOTH_NEEDED }));
    return;
  }
  // A word opened from the transcript may be longer than a field takes.
  if (from.length > CORRECTION_MAX_CHARS || to.length > CORRECTION_MAX_CHARS) {
    correctionSheet.update((s) => ({ ...s, error: TOO_LONG }));
    return;
  }
  if (from === to) {
    correctionSheet.set(closedSheet());
    return;
  }
  correctionSheet.update((s) => ({ ...s, running: true, error: null }));
  try {
    await applyCorrection(from, to);
    correctionSheet.set(closedSheet());
  } catch (error) {
    correctionSheet.update((s) => ({ ...s, running: false, error: errorText(error) }));
  }
}

interface CorrectionReply {
  utterances?: Utterance[];
  replaced?: number;
  soap_changed?: boolean;
  detail_changed?: boolean;
}

/**
 * Applies the correction to the record's encounter on the server and shows the changed utterances;
 * charts that changed are reloaded, and the one copied last is copied again. Rejects when the
 * correction itself fails; a failing chart reload is ignored.
 */
export async function applyCorrection(from: string, to: string): Promise<void> {
  const id = get(record).id;
  if (!id) return;
  const identity = recordIdentity();
  const reply: CorrectionReply | null = await api.correct(id, { from, to });
  if (!isStillRecord(identity, id)) return;

  const changed = new Map((reply?.utterances ?? []).map((u) => [u.id, u]));
  record.update((r) => ({
    ...r,
    utterances: r.utterances.map((u) => changed.get(u.id) ?? u),
    fixed: { from, to, count: Number(reply?.replaced) || 0 },
  }));

  const soapChanged = reply?.soap_changed === true;
  const detailChanged = reply?.detail_changed === true;
  if ((!soapChanged && !detailChanged) || get(record).charts.status !== 'ready') return;
  try {
    const charts = await api.getCharts(id);
    if (!isStillRecord(identity, id) || charts?.status !== 'ready') return;
    const soap = typeof charts.soap_text === 'string' ? charts.soap_text : '';
    const detail = typeof charts.detail_text === 'string' ? charts.detail_text : '';
    record.update((r) => ({ ...r, charts: { ...r.charts, soap, detail } }));
    const copied = get(record).copied;
    if ((copied === 'soap' && soapChanged) || (copied === 'detail' && detailChanged)) {
      try {
        await copyText(copied === 'soap' ? soap : detail);
      } catch {
        if (isStillRecord(identity, id)) patchRecord({ copied: null, copyFailed: true });
      }
    }
  } catch {
    // The texts on screen stay as they were.
  }
}

/** The line the transcript shows while a correction is marked as done. */
export function fixedNotice(fixed: { from: string; to: string; count: number }): {
  mark: string;
  rest: string;
} {
  return {
    mark: `✓ ${fixed.from} → ${fixed.to}`,
    rest: ` (${fixed.count}곳) 고쳤어요. 다음 녹음부터는 자동으로 고쳐요.`,
  };
}
