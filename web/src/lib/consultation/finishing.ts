// Finishing encounters whose recording the server has, and waiting for their final transcript. A
// finish that is owed is written down before it is asked for and crossed off only when the server
// has settled it, so neither a lost connection nor the end of the application loses it.

import { derived, get, writable, type Readable } from 'svelte/store';
import { ApiError, api, errorText, isNetworkError } from '../api';
import { appSettings, readPendingFinish, writePendingFinish, type OwedFinish } from '../settings';
import { toast } from '../toast';
import {
  controller,
  newRecord,
  nextRecordGeneration,
  patchController,
  patchRecord,
  record,
  recordGeneration,
  resetController,
  type Utterance,
} from './record';
import { refreshPendingUploads, uploadList } from './uploads';

export const FINAL_POLL_MS = 2_000;

const FINISH_CUT_OFF = '녹음은 올렸지만 병원 서버에 연결이 끊겼어요. 다시 연결되면 대화 내용을 정리해요.';
const FINALIZE_FAILED = '대화 내용을 정리하지 못했어요.';

/** A server reply that says the encounter is gone for good. */
export function isGone(error: unknown): boolean {
  return error instanceof ApiError && (error.status === 404 || error.status === 410);
}

/** The server and account a finish made now goes to, and is owed for. */
type Account = Omit<OwedFinish, 'id'>;

function currentAccount(): Account {
  const { serverUrl, user } = get(appSettings);
  return { server: serverUrl, user: typeof user?.username === 'string' ? user.username : null };
}

// Another account's finish would be refused as unknown and crossed off, and its encounter never
// finished: an entry is made only on its own server, by its own user.
function belongsTo(entry: OwedFinish, account: Account): boolean {
  return entry.server === account.server && (entry.user === null || entry.user === account.user);
}

const listChanges = writable(0);

/** The encounters owed a finish on the current server by the current account, in order. */
export function owedHere(): string[] {
  const account = currentAccount();
  return readPendingFinish()
    .filter((entry) => belongsTo(entry, account))
    .map((entry) => entry.id);
}

/** `owedHere`, kept up to date for the screen. */
export const owedFinishes: Readable<string[]> = derived([appSettings, listChanges], () => owedHere());

/** Writes the encounter down as owed a finish; the list is read afresh for every change. */
export function oweFinish(id: string, account: Account = currentAccount()): void {
  const list = readPendingFinish();
  if (list.some((entry) => entry.id === id && belongsTo(entry, account))) return;
  writePendingFinish([...list, { id, ...account }]);
  listChanges.update((n) => n + 1);
}

/** Crosses the encounter off the finishes owed for the account (by default the current one). */
export function settleFinish(id: string, account: Account = currentAccount()): void {
  writePendingFinish(readPendingFinish().filter((entry) => !(entry.id === id && belongsTo(entry, account))));
  listChanges.update((n) => n + 1);
}

/**
 * A refusal that may pass: a login that ran out, a server that is too busy or failing now. The
 * finish stays owed and is made again later instead of being given up.
 */
function mayPass(error: unknown): boolean {
  return (
    error instanceof ApiError && (error.status === 401 || error.status === 429 || error.status >= 500)
  );
}

/** The first wait before owed finishes refused that way are made again; it doubles up to the cap. */
export const OWED_RETRY_MS = 15_000;
export const OWED_RETRY_MAX_MS = 240_000;

// Owed finishes whose refusal has been shown: the toast comes once, not with every new attempt.
const refusalShown = new Set<string>();
// Finish calls on their way: a second pass leaves them to their answer.
const finishing = new Set<string>();
let retryDelay = 0;
let retryTimer: ReturnType<typeof setTimeout> | null = null;

function retryOwedLater(): void {
  if (retryTimer) return;
  retryDelay = retryDelay === 0 ? OWED_RETRY_MS : Math.min(retryDelay * 2, OWED_RETRY_MAX_MS);
  retryTimer = setTimeout(() => {
    retryTimer = null;
    // Without a login nothing can be finished; the next login's restore makes them.
    if (!get(appSettings).token) return;
    void completeOwedEncounters()
      .catch(() => {})
      .then(() => {
        if (owedHere().some((id) => refusalShown.has(id))) retryOwedLater();
      });
  }, retryDelay);
}

/** Finishes the encounter on the server, then follows it to its final transcript. */
export async function completeEncounter(id: string): Promise<void> {
  const before = get(controller);
  const current = before.encounterId === id && before.phase !== 'idle';
  const account = currentAccount();
  oweFinish(id, account);
  if (current) patchController({ phase: 'finishing' });
  finishing.add(id);
  try {
    await api.finishEncounter(id);
    settleFinish(id, account);
    refusalShown.delete(id);
    retryDelay = 0;
  } catch (error) {
    if (isNetworkError(error)) {
      if (current && get(controller).encounterId === id) {
        patchController({ phase: 'finish_failed', error: FINISH_CUT_OFF });
      }
      return;
    }
    if (mayPass(error)) {
      if (!refusalShown.has(id)) toast(errorText(error), 'error');
      refusalShown.add(id);
      retryOwedLater();
      if (get(controller).encounterId === id) resetController();
      if (get(record).id === id) {
        // Nothing to look for until the server has taken the finish: a running look stops.
        nextRecordGeneration();
        patchRecord({ stage: 'processing', error: null });
      }
      return;
    }
    settleFinish(id, account);
    refusalShown.delete(id);
    if (!(error instanceof ApiError && error.status === 409)) toast(errorText(error), 'error');
  } finally {
    finishing.delete(id);
  }
  if (get(controller).encounterId === id) resetController();
  if (get(record).id === id) pollUntilFinal(id);
}

/** Finishes every owed encounter whose recording has left the native upload queue. */
export async function completeOwedEncounters(): Promise<void> {
  const owed = owedHere();
  if (owed.length === 0) return;
  // Without a fresh look at the queue every recording may still be in it.
  if (!(await refreshPendingUploads())) return;
  for (const id of owed) {
    if (!owedHere().includes(id) || finishing.has(id)) continue; // settled, on its way, or another login's
    if (get(uploadList).pending.some((item) => item.encounter_id === id)) continue;
    await completeEncounter(id);
  }
}

/** Shows the record as processing and looks at the encounter every 2 s until it is final. */
export function pollUntilFinal(id: string): void {
  if (get(record).id !== id) return;
  const generation = nextRecordGeneration();
  patchRecord({ stage: 'processing', error: null });
  const current = () => recordGeneration() === generation && get(record).id === id;

  const look = async () => {
    if (!current()) return;
    try {
      const encounter = await api.getEncounter(id);
      if (!current()) return;
      if (encounter?.status === 'review' || encounter?.status === 'finalized') {
        await loadFinalTranscript(id);
        return;
      }
      const job = encounter?.job;
      if (job?.kind === 'finalize' && job.status === 'failed') {
        patchRecord({ stage: 'failed', error: job.error || FINALIZE_FAILED });
        return;
      }
    } catch (error) {
      if (isGone(error)) {
        if (current()) newRecord(null);
        return;
      }
      // The login is gone: the next login's restore looks again, for the account it is.
      if (error instanceof ApiError && error.status === 401) return;
    }
    setTimeout(() => void look(), FINAL_POLL_MS);
  };
  setTimeout(() => void look(), FINAL_POLL_MS);
}

/** The final transcript into the record, if it still shows the encounter; rejects on failure. */
export async function loadFinalTranscript(id: string): Promise<void> {
  const transcript = await api.getTranscript(id, 'final');
  if (get(record).id !== id) return;
  patchRecord({
    utterances: (Array.isArray(transcript?.utterances) ? transcript.utterances : []) as Utterance[],
    liveLines: [],
    durationSec: Number(transcript?.duration_sec) || 0,
    stage: 'ready',
    error: null,
  });
}

/** The charts into the record when the server has them ready; never rejects. */
export async function loadReadyCharts(id: string): Promise<void> {
  try {
    const charts = await api.getCharts(id);
    if (get(record).id !== id || charts?.status !== 'ready') return;
    patchRecord({
      charts: {
        status: 'ready',
        soap: charts.soap_text ?? '',
        detail: charts.detail_text ?? '',
        error: null,
      },
    });
  } catch {
    // the chart buttons make them on demand
  }
}

/** "다시 정리하기" on the failed-finalisation card. */
export async function finishAgain(): Promise<void> {
  const id = get(record).id;
  if (!id) return;
  try {
    await api.finishEncounter(id);
    pollUntilFinal(id);
  } catch (error) {
    toast(errorText(error), 'error');
  }
}
