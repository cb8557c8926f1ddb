// The native upload queue as the page mirrors it, and the retries that hand it the login again
// until everything is delivered.

import { get, writable } from 'svelte/store';
import { errorText } from '../api';
import { appSettings } from '../settings';
import { toast } from '../toast';
import { reachability } from './reachability';
import { controller, currentPhase, newRecord, patchRecord, record, resetController } from './record';
import { activeRecorder, type PendingUpload, type RecorderNotifications } from './recorder';

export const SILENT_RETRY_MS = 30_000;

export type UploadState = RecorderNotifications['upload']['state'];

export interface UploadList {
  pending: PendingUpload[];
  /** The last upload state seen per `client_id`. */
  active: Record<string, UploadState>;
  retrying: boolean;
}

export const uploadList = writable<UploadList>({ pending: [], active: {}, retrying: false });

/** Mirrors the native queue; answers false when it could not be read (the old list stays). */
export async function refreshPendingUploads(): Promise<boolean> {
  try {
    const pending = await activeRecorder.pendingUploads();
    uploadList.update((u) => ({ ...u, pending: Array.isArray(pending) ? pending : [] }));
    return true;
  } catch {
    return false;
  }
}

/** Records an upload notification's state and refreshes the list behind it. */
export function noteUploadState(clientId: string, state: UploadState): void {
  uploadList.update((u) => ({ ...u, active: { ...u.active, [clientId]: state } }));
  void refreshPendingUploads();
}

/**
 * Hands the native queue the current server address and token and lets it try every waiting
 * recording now. One at a time; a silent retry shows no failure. True when the queue took it.
 */
export async function retryPendingUploads(silent = false): Promise<boolean> {
  if (get(uploadList).retrying) return false;
  uploadList.update((u) => ({ ...u, retrying: true }));
  let taken = true;
  try {
    await activeRecorder.retryUploads();
  } catch (error) {
    taken = false;
    if (!silent) toast(errorText(error), 'error');
  }
  uploadList.update((u) => ({ ...u, retrying: false }));
  await refreshPendingUploads();
  return taken;
}

/** Deletes a queued recording; rejects with the native text before touching the list. */
export async function discardPendingUpload(clientId: string): Promise<void> {
  const queued = get(uploadList).pending.find((p) => p.client_id === clientId);
  await activeRecorder.discardUpload(clientId);
  uploadList.update((u) => {
    const active = { ...u.active };
    delete active[clientId];
    return { ...u, active };
  });
  const encounter = letGoOfDeleted(clientId, queued?.encounter_id ?? null);
  await refreshPendingUploads();
  if (encounter !== null) deletedListener?.(encounter);
}

let deletedListener: ((encounterId: string) => void) | null = null;

/** What the layers above do for the encounter of a deleted recording, once the list is fresh. */
export function onRecordingDeleted(listener: (encounterId: string) => void): void {
  deletedListener = listener;
}

/**
 * A deleted recording never reaches the server, so nothing here may wait for it: its upload or
 * failure leaves the controller, and a record still processing it is let go as after a recording
 * too short to keep (earlier utterances of a reopened record stay). Answers the recording's
 * encounter, when known.
 */
function letGoOfDeleted(clientId: string, queuedEncounter: string | null): string | null {
  const { phase, clientId: current, encounterId } = get(controller);
  let encounter = queuedEncounter;
  if (current === clientId && (phase === 'uploading' || phase === 'upload_failed')) {
    encounter ??= encounterId;
    resetController();
  }
  const shown = get(record);
  if (encounter === null || currentPhase() !== 'idle' || shown.id !== encounter || shown.stage !== 'processing') {
    return encounter;
  }
  if (shown.utterances.length === 0) newRecord(null);
  else patchRecord({ stage: 'empty', liveLines: [] });
  return encounter;
}

let silentRetryStarted = false;

/**
 * Every 30 s, while something waits, the server may answer and a login is held, the queue gets the
 * login again; signed out there is no login to hand it.
 */
export function startSilentRetry(): void {
  if (silentRetryStarted) return;
  silentRetryStarted = true;
  setInterval(() => {
    const { pending, retrying } = get(uploadList);
    const phase = currentPhase();
    if (pending.length === 0 || get(reachability).reachable === false || retrying) return;
    if (!get(appSettings).token) return;
    if (phase === 'uploading' || phase === 'stopping') return;
    void retryPendingUploads(true);
  }, SILENT_RETRY_MS);
}
