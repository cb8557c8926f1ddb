// The background work beside the recording controller: whether the clinic server answers, the
// native upload queue with its silent retry, a recording of the same account on another device,
// and the automatic end of a recording with its 15-minute chime.

import { derived, get, writable } from 'svelte/store';
import { ApiError, api, errorText, isNetworkError, setReachabilityHook } from './api';
import { stopRecording } from './controller';
import { loadFinalTranscript, loadReadyCharts, pollUntilFinal } from './finishing';
import { onVisibilityChange, onWindowEvent, pageVisible } from './page_events';
import { closePastRecords } from './past_records';
import {
  controller,
  currentPhase,
  newRecord,
  ownEncounters,
  patchRecord,
  record,
  recordingMarks,
  type AutoEnd,
  type LiveLine,
} from './record';
import { activeRecorder, type PendingUpload, type RecorderNotifications } from './recorder';
import { appSettings } from './settings';
import { toast } from './toast';

export const REACH_TICK_MS = 5_000;
/** The status is asked on every this many counted ticks while the server answers or is not known. */
const TICKS_PER_CHECK = 3;
export const SILENT_RETRY_MS = 30_000;
export const WATCH_POLL_MS = 2_500;
export const WATCH_TICK_MS = 500;
export const WAITING_LIMIT_MS = 180_000;
export const HARD_LIMIT_SEC = 1_800;
export const CHIME_AT_SEC = 900;

const hasToken = () => Boolean(get(appSettings).token);

/** A server reply that says the encounter is gone for good. */
export function isGone(error: unknown): boolean {
  return error instanceof ApiError && (error.status === 404 || error.status === 410);
}

// ---- Reachability -------------------------------------------------------------------------------

/** The fields of GET /status that the pages read. */
export interface ServerStatus {
  clinic_name?: string;
  stt?: { engine?: string };
  worker?: { reachable?: boolean; models_loaded?: boolean };
  llm?: { configured?: boolean };
}

export interface Reachability {
  reachable: boolean | null;
  status: ServerStatus | null;
  checking: boolean;
}

export const reachability = writable<Reachability>({ reachable: null, status: null, checking: false });

const backOnlineListeners = new Set<() => unknown>();

/** Adds a listener for the server coming back; returns its removal. */
export function onBackOnline(listener: () => unknown): () => void {
  backOnlineListeners.add(listener);
  return () => backOnlineListeners.delete(listener);
}

/** The hook of `api`: only a change from unreachable to reachable counts as coming back. */
export function setReachable(flag: boolean): void {
  const was = get(reachability).reachable;
  reachability.update((r) => ({ ...r, reachable: flag }));
  if (!flag || was !== false) return;
  for (const listener of [...backOnlineListeners]) {
    try {
      void Promise.resolve(listener()).catch(() => {});
    } catch {
      // one listener's fault does not keep the others from running
    }
  }
}

/** Asks the server's status now; true when the server answered, even with an error. */
export async function checkServer(): Promise<boolean> {
  if (!hasToken()) return false;
  reachability.update((r) => ({ ...r, checking: true }));
  try {
    const status = (await api.status()) as ServerStatus | null;
    reachability.update((r) => ({ ...r, status }));
    return true;
  } catch (error) {
    return !isNetworkError(error);
  } finally {
    reachability.update((r) => ({ ...r, checking: false }));
  }
}

export function resetReachability(): void {
  reachability.update((r) => ({ ...r, reachable: null, status: null }));
}

let reachabilityStarted = false;
let countedTicks = 0;

/** Registers the hook, starts the ticker and the page listeners; once per page load. */
export function startReachabilityWatch(): void {
  if (reachabilityStarted) return;
  reachabilityStarted = true;
  setReachabilityHook(setReachable);
  setInterval(() => {
    if (!hasToken() || !pageVisible()) return;
    countedTicks += 1;
    if (get(reachability).reachable === false || countedTicks % TICKS_PER_CHECK === 0) {
      void checkServer();
    }
  }, REACH_TICK_MS);
  const checkWhenVisible = () => {
    if (pageVisible() && hasToken()) void checkServer();
  };
  onVisibilityChange(checkWhenVisible);
  onWindowEvent('online', checkWhenVisible);
  onWindowEvent('offline', () => {
    if (hasToken()) void checkServer();
  });
}

/** The settings page's line about the server ("server") or the transcription model ("model"). */
export function serverStatusLine(scope: 'server' | 'model'): { ok: boolean; text: string } {
  const { reachable, status } = get(reachability);
  if (reachable === false) return { ok: false, text: '병원 서버 연결 안 됨' };
  if (reachable === null || !status) return { ok: false, text: '서버 확인 중' };
  if (scope === 'server') return { ok: true, text: '병원 서버 연결됨' };
  if (status.stt?.engine === 'rtzr') return { ok: true, text: '받아쓰기 준비됨' };
  if (status.worker?.reachable === true) {
    return status.worker.models_loaded === true
      ? { ok: true, text: '모델 서버 연결됨' }
      : { ok: false, text: '모델 준비 중' };
  }
  return { ok: false, text: '모델 서버 연결 안 됨' };
}

// ---- Pending uploads ----------------------------------------------------------------------------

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
 * recording now. One at a time; a silent retry shows no failure.
 */
export async function retryPendingUploads(silent = false): Promise<void> {
  if (get(uploadList).retrying) return;
  uploadList.update((u) => ({ ...u, retrying: true }));
  try {
    await activeRecorder.retryUploads();
  } catch (error) {
    if (!silent) toast(errorText(error), 'error');
  }
  uploadList.update((u) => ({ ...u, retrying: false }));
  await refreshPendingUploads();
}

/** Deletes a queued recording; rejects with the native text before touching the list. */
export async function discardPendingUpload(clientId: string): Promise<void> {
  await activeRecorder.discardUpload(clientId);
  uploadList.update((u) => {
    const active = { ...u.active };
    delete active[clientId];
    return { ...u, active };
  });
  await refreshPendingUploads();
}

let silentRetryStarted = false;

/** Every 30 s, while something waits and the server may answer, the queue gets the login again. */
export function startSilentRetry(): void {
  if (silentRetryStarted) return;
  silentRetryStarted = true;
  setInterval(() => {
    const { pending, retrying } = get(uploadList);
    const phase = currentPhase();
    if (pending.length === 0 || get(reachability).reachable === false || retrying) return;
    if (phase === 'uploading' || phase === 'stopping') return;
    void retryPendingUploads(true);
  }, SILENT_RETRY_MS);
}

// ---- The other device's recording ---------------------------------------------------------------

export interface OtherDevice {
  id: string | null;
  status: 'recording' | 'waiting';
  elapsedSec: number;
  stopping: boolean;
}

const noOtherDevice = (): OtherDevice => ({ id: null, status: 'recording', elapsedSec: 0, stopping: false });

export const otherDevice = writable<OtherDevice>(noOtherDevice());

/** Another device's recording is shown, and this one records nothing. */
export const isOtherDeviceActive = derived(
  [otherDevice, controller],
  ([$other, $controller]) => $other.id !== null && $controller.phase === 'idle',
);

const LOST_OTHER_DEVICE = '녹음하던 기기와 연결이 끊겼어요. 그 기기에서 확인해 주세요.';

let pollTimer: ReturnType<typeof setInterval> | null = null;
let tickTimer: ReturnType<typeof setInterval> | null = null;
let polling = false;
let baseSec = 0;
let baseAt = 0;
let waitingSince = 0;

export function clearOtherDevice(): void {
  otherDevice.set(noOtherDevice());
  waitingSince = 0;
}

export function startOtherDeviceWatch(): void {
  if (pollTimer) return;
  pollTimer = setInterval(() => void pollOtherDevice(), WATCH_POLL_MS);
  tickTimer = setInterval(() => {
    const o = get(otherDevice);
    if (o.id === null || o.status !== 'recording') return;
    otherDevice.update((d) => ({ ...d, elapsedSec: baseSec + (Date.now() - baseAt) / 1000 }));
  }, WATCH_TICK_MS);
  void pollOtherDevice();
}

export function stopOtherDeviceWatch(): void {
  if (pollTimer) clearInterval(pollTimer);
  if (tickTimer) clearInterval(tickTimer);
  pollTimer = null;
  tickTimer = null;
  clearOtherDevice();
}

interface ActiveSession {
  id?: unknown;
  status?: unknown;
  elapsed_sec?: unknown;
}

/** Takes up an encounter of another device as the record on screen. */
function adopt(id: string): void {
  ownEncounters.add(id);
  closePastRecords();
  newRecord(id);
}

/** One look at the account's active recording. */
export async function pollOtherDevice(): Promise<void> {
  if (polling || !hasToken()) return;
  if (currentPhase() !== 'idle') {
    if (get(otherDevice).id !== null) clearOtherDevice();
    return;
  }
  polling = true;
  try {
    const active = (await api.getActiveSession()) as ActiveSession | null;
    if (currentPhase() !== 'idle') return;
    const watched = get(otherDevice).id;
    const id = typeof active?.id === 'string' ? active.id : null;

    if (id !== null && active?.status === 'recording') {
      if (id !== watched) {
        if (ownEncounters.has(id)) return;
        adopt(id);
        otherDevice.update((o) => ({ ...o, id, stopping: false }));
      }
      const sec = Number(active.elapsed_sec) || 0;
      baseSec = sec;
      baseAt = Date.now();
      waitingSince = 0;
      otherDevice.update((o) => ({ ...o, status: 'recording', elapsedSec: sec }));
      const transcript = await api.getTranscript(id, 'live');
      replaceLiveLines(id, transcript?.utterances ?? []);
      return;
    }

    if (id !== null && active?.status === 'processing') {
      if (id === watched) {
        await endOtherDeviceWatch(id, false);
      } else if (watched === null && !ownEncounters.has(id) && get(record).id !== id) {
        adopt(id);
        pollUntilFinal(id);
      }
      return;
    }

    if (watched === null) return;
    const encounter = await api.getEncounter(watched);
    if (get(otherDevice).id !== watched) return;
    const status = encounter?.status;
    if (status === 'review' || status === 'finalized') {
      await endOtherDeviceWatch(watched, true);
    } else if (status === 'processing') {
      await endOtherDeviceWatch(watched, false);
    } else {
      otherDevice.update((o) => ({ ...o, status: 'waiting' }));
      const now = Date.now();
      if (waitingSince === 0) {
        waitingSince = now;
      } else if (now - waitingSince > WAITING_LIMIT_MS) {
        clearOtherDevice();
        newRecord(null);
        toast(LOST_OTHER_DEVICE, 'info');
      }
    }
  } catch (error) {
    if (isGone(error) && get(otherDevice).id !== null) {
      clearOtherDevice();
      newRecord(null);
    }
  } finally {
    polling = false;
  }
}

interface TranscriptUtterance {
  id: string;
  kind?: string;
  start: number;
  text?: string;
  final?: boolean;
}

/** The watched recording's live lines, as the server has them now. */
function replaceLiveLines(id: string, utterances: TranscriptUtterance[]): void {
  if (get(otherDevice).id !== id || get(record).id !== id) return;
  const lines: LiveLine[] = (Array.isArray(utterances) ? utterances : [])
    .filter((u) => u?.kind === 'live' && String(u.text ?? '').trim() !== '')
    .map((u) => ({
      id: u.id,
      start: Number(u.start) || 0,
      text: String(u.text).trim(),
      final: Boolean(u.final),
    }))
    .sort((a, b) => a.start - b.start);
  patchRecord({ liveLines: lines });
}

async function endOtherDeviceWatch(id: string, final: boolean): Promise<void> {
  clearOtherDevice();
  if (get(record).id !== id) return;
  if (!final) {
    pollUntilFinal(id);
    return;
  }
  try {
    await loadFinalTranscript(id);
  } catch {
    return; // the record stays as it is
  }
  await loadReadyCharts(id);
}

/** "녹음 끝" while another device records: the server asks that device to stop. */
export async function stopOtherDeviceRecording(): Promise<void> {
  const { id, stopping } = get(otherDevice);
  if (id === null || stopping) return;
  otherDevice.update((o) => ({ ...o, stopping: true }));
  try {
    await api.requestStop(id);
  } catch (error) {
    if (get(otherDevice).id === id) otherDevice.update((o) => ({ ...o, stopping: false }));
    throw error;
  }
}

// ---- Automatic end and chime --------------------------------------------------------------------

function autoStop(reason: AutoEnd): void {
  // On failure the phase is back in recording and the next state update tries again.
  stopRecording(reason).catch(() => {});
}

/** After each state update while recording: the hard limit, the silence rule, then the chime. */
export function checkAutoEnd(): void {
  const elapsed = get(controller).elapsedSec;
  const { autoEndMin, chime15 } = get(appSettings);
  if (elapsed >= HARD_LIMIT_SEC) {
    autoStop({ reason: 'limit' });
  } else if (autoEndMin > 0 && elapsed - recordingMarks.lastVoiceSec >= autoEndMin * 60) {
    autoStop({ reason: 'silence', minutes: autoEndMin });
  } else if (chime15 && !recordingMarks.chimePlayed && elapsed >= CHIME_AT_SEC) {
    recordingMarks.chimePlayed = true;
    playChime();
  }
}

/** One soft tone; silent where the page has no audio output. */
export function playChime(): void {
  try {
    const Context = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
    if (!Context) return;
    const context = new Context();
    const tone = context.createOscillator();
    const gain = context.createGain();
    tone.type = 'sine';
    tone.frequency.value = 392;
    tone.connect(gain);
    gain.connect(context.destination);
    const t = context.currentTime;
    gain.gain.setValueAtTime(0, t);
    gain.gain.linearRampToValueAtTime(0.05, t + 0.08);
    gain.gain.exponentialRampToValueAtTime(0.0005, t + 0.55);
    tone.onended = () => {
      void Promise.resolve(context.close()).catch(() => {});
    };
    tone.start(t);
    tone.stop(t + 0.6);
  } catch {
    // no sound, nothing to show
  }
}
