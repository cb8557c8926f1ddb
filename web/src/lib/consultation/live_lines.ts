// The live lines of the recording on screen: utterances as the server streams them while recording,
// merged into the record in order of their start.

import { get } from 'svelte/store';
import { api } from '../api';
import { controller, patchRecord, record, type LiveLine } from './record';

export interface LiveUtterance {
  id: string;
  kind?: string;
  start: number;
  text?: string;
  final?: boolean;
}

// Every live change counts up, and each line keeps the count of its last one: a snapshot asked for
// before that change is older than the line and leaves it alone.
let liveChanges = 0;
const changedAt = new Map<string, number>();

/** One live utterance into the record's live lines, ordered by start; empty text removes its line. */
export function mergeLiveUtterance(utterance: LiveUtterance): void {
  mergeLine(utterance, null);
}

/** `askedAt`: for a snapshot, the change count when it was asked for; null for a live message. */
function mergeLine(utterance: LiveUtterance, askedAt: number | null): void {
  if (!utterance || utterance.kind !== 'live') return;
  const { encounterId } = get(controller);
  const shown = get(record);
  if (!encounterId || shown.id !== encounterId) return;
  const key = `${encounterId}/${utterance.id}`;
  const text = String(utterance.text ?? '').trim();
  const lines = [...shown.liveLines];
  const at = lines.findIndex((line) => line.id === utterance.id);
  if (askedAt !== null) {
    if ((changedAt.get(key) ?? 0) > askedAt) return;
    // A final line is never taken back to an interim one.
    if (at >= 0 && lines[at].final && !utterance.final) return;
  } else {
    changedAt.set(key, ++liveChanges);
  }
  if (text === '') {
    if (at < 0) return;
    lines.splice(at, 1);
  } else {
    const line: LiveLine = {
      id: utterance.id,
      start: Number(utterance.start) || 0,
      text,
      final: Boolean(utterance.final),
    };
    if (at >= 0) {
      lines[at] = line;
    } else {
      const before = lines.findIndex((other) => other.start > line.start);
      if (before < 0) lines.push(line);
      else lines.splice(before, 0, line);
    }
  }
  patchRecord({ liveLines: lines });
}

/**
 * The live transcript so far of a recording taken over after a reload or a reconnect, merged under
 * the lines that came live while it was on its way.
 */
export async function loadLiveLines(encounterId: string): Promise<void> {
  try {
    const askedAt = liveChanges;
    const transcript = await api.getTranscript(encounterId, 'live');
    if (get(record).id !== encounterId || get(controller).encounterId !== encounterId) return;
    for (const utterance of transcript?.utterances ?? []) mergeLine(utterance, askedAt);
  } catch {
    // the lines to come still arrive live
  }
}
