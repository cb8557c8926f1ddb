// The working screen's list of earlier records, page by page in the server's order, with opening,
// renaming and deleting one.

import { get, writable } from 'svelte/store';
import { api, errorText } from '../api';
import { isGone, loadFinalTranscript, loadReadyCharts, settleFinish } from './finishing';
import { currentPhase, newRecord, patchRecord, record } from './record';
import { toast } from '../toast';

/** The server's page length; a full page means another may follow. */
export const PAST_PAGE_SIZE = 100;

export interface PastRecord {
  id: string;
  title: string | null;
  started_at: string | null;
  ended_at: string | null;
  duration_sec: number;
  has_charts: boolean;
}

export interface PastRecords {
  open: boolean;
  items: PastRecord[];
  loading: boolean;
  error: string | null;
  more: boolean;
}

export const pastRecords = writable<PastRecords>({
  open: false,
  items: [],
  loading: false,
  error: null,
  more: false,
});

const patch = (change: Partial<PastRecords>) => pastRecords.update((p) => ({ ...p, ...change }));

async function page(offset: number): Promise<PastRecord[]> {
  const items = await api.listSessions(offset);
  return Array.isArray(items) ? (items as PastRecord[]) : [];
}

/** Opens the list with its first page; a failure stays in the list as its error line. */
export async function openPastRecords(): Promise<void> {
  if (currentPhase() !== 'idle') return;
  patch({ open: true, loading: true, error: null });
  try {
    const items = await page(0);
    patch({ items, more: items.length >= PAST_PAGE_SIZE });
  } catch (error) {
    patch({ error: errorText(error) });
  } finally {
    patch({ loading: false });
  }
}

export function closePastRecords(): void {
  patch({ open: false });
}

/** "더 보기": the next page after the items loaded. */
export async function loadMorePastRecords(): Promise<void> {
  const { loading, more, items } = get(pastRecords);
  if (loading || !more) return;
  patch({ loading: true });
  try {
    const next = await page(items.length);
    pastRecords.update((p) => ({
      ...p,
      items: [...p.items, ...next],
      more: next.length >= PAST_PAGE_SIZE,
    }));
  } catch (error) {
    toast(errorText(error), 'error');
  } finally {
    patch({ loading: false });
  }
}

/** Shows the record; on failure the list comes back and the caller shows the error. */
export async function openPastRecord(item: PastRecord): Promise<void> {
  if (currentPhase() !== 'idle') return;
  newRecord(item.id);
  patchRecord({ stage: 'processing' });
  patch({ open: false });
  try {
    await loadReadyCharts(item.id);
    if (get(record).id !== item.id) return;
    patchRecord({
      past: { title: item.title, startedAt: item.started_at, endedAt: item.ended_at },
    });
    await loadFinalTranscript(item.id);
  } catch (error) {
    if (get(record).id === item.id) newRecord(null);
    patch({ open: true });
    throw error;
  }
}

/** Renames on the server; the list and the record on screen take the server's answer. */
export async function renamePastRecord(id: string, title: string): Promise<void> {
  const updated = (await api.renameSession(id, title)) as PastRecord | null;
  const answer = updated && typeof updated === 'object' ? updated : null;
  pastRecords.update((p) => ({
    ...p,
    items: p.items.map((item) => (item.id === id ? (answer ?? { ...item, title }) : item)),
  }));
  const shown = get(record);
  if (shown.id === id && shown.past) {
    patchRecord({ past: { ...shown.past, title: answer ? answer.title : title } });
  }
}

/** Deletes on the server; a finish still owed for the record goes with it, having nothing left to finish. */
export async function deletePastRecord(id: string): Promise<void> {
  try {
    await api.deleteSession(id);
  } catch (error) {
    if (isGone(error)) settleFinish(id);
    throw error;
  }
  settleFinish(id);
  pastRecords.update((p) => ({ ...p, items: p.items.filter((item) => item.id !== id) }));
  if (get(record).id === id) newRecord(null);
}
