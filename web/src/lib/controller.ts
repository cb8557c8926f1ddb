// The consultation's state machine: start, reopen, stop, and the reactions to the recorder's
// notifications. The native side records, streams and uploads; this side creates the encounter,
// follows the recording through its phases and hands finished uploads to the finishing step.

import { get } from 'svelte/store';
import { ApiError, api, errorText } from './api';
import { completeEncounter, completeOwedEncounters, oweFinish } from './finishing';
import { onVisibilityChange, pageVisible } from './page_events';
import { closePastRecords } from './past_records';
import {
  controller,
  currentPhase,
  inputLevel,
  isRecordingActive,
  newRecord,
  ownEncounters,
  patchController,
  patchRecord,
  record,
  recordingMarks,
  resetController,
  type AutoEnd,
  type LiveLine,
} from './record';
import { activeRecorder, type RecorderNotifications } from './recorder';
import { appSettings } from './settings';
import { toast } from './toast';
import {
  checkAutoEnd,
  checkServer,
  clearOtherDevice,
  noteUploadState,
  onBackOnline,
  refreshPendingUploads,
  retryPendingUploads,
  startSilentRetry,
  uploadList,
} from './watchers';

/** A stop answered with fewer recorded seconds than this holds nothing worth keeping. */
export const MIN_RECORDING_SEC = 0.5;
/** Input rms from which the microphone counts as hearing voice. */
export const VOICE_RMS = 0.012;

const NOTHING_RECORDED = '녹음된 내용이 없어요.';
const STOPPED_ELSEWHERE = '다른 기기에서 녹음을 끝냈어요.';

/** "녹음 시작": a new encounter on the server, then the native recording of it. */
export async function startRecording(): Promise<void> {
  if (currentPhase() !== 'idle') return;
  closePastRecords();
  clearOtherDevice();
  resetController();
  patchController({ phase: 'starting' });
  try {
    await completeOwedEncounters();
  } catch {
    // owed finishes are made again later; the start goes on
  }
  if (currentPhase() !== 'starting') return;
  try {
    const reply = await api.createSession();
    const id = reply?.id;
    if (typeof id !== 'string' || id === '') {
      throw new ApiError(200, 'bad_response', '서버 응답을 읽지 못했습니다.');
    }
    newRecord(id);
    await beginCapture(id);
  } catch (error) {
    resetController();
    throw error;
  }
}

/** "이어서 녹음": records again into the finished encounter on screen. */
export async function reopenRecording(): Promise<void> {
  const shown = get(record);
  if (currentPhase() !== 'idle' || !shown.id || shown.stage !== 'ready') return;
  const id = shown.id;
  resetController();
  patchController({ phase: 'starting' });
  let reopened = false;
  try {
    await api.reopenEncounter(id);
    reopened = true;
    const kept = get(record).utterances;
    newRecord(id);
    patchRecord({ utterances: kept });
    await beginCapture(id);
  } catch (error) {
    // The server holds the encounter open again; without a recording nothing else would finish it.
    if (reopened) oweFinish(id);
    resetController();
    throw error;
  }
}

/** Starts the native recording of the encounter. */
export async function beginCapture(encounterId: string): Promise<void> {
  patchController({ encounterId });
  ownEncounters.add(encounterId);
  recordingMarks.lastVoiceSec = 0;
  recordingMarks.chimePlayed = false;
  const { clientId } = await activeRecorder.start({
    encounterId,
    deviceId: get(appSettings).micId,
  });
  patchController({ clientId, phase: 'recording' });
  void holdWakeLock();
}

/**
 * "녹음 끝", the automatic end (with its reason) or a stop asked for from another device (null). The
 * native side queues the recording before it answers, so upload notifications may come first.
 */
export async function stopRecording(reason: AutoEnd | null = null): Promise<void> {
  if (currentPhase() !== 'recording') return;
  patchController({ phase: 'stopping' });
  releaseWakeLock();
  let answer: { clientId: string; durationSec: number };
  try {
    answer = await activeRecorder.stop();
  } catch (error) {
    patchController({ phase: 'recording' });
    void holdWakeLock();
    throw error;
  }
  patchController({ clientId: answer.clientId });
  patchRecord({ autoEnded: reason });
  if (!(answer.durationSec >= MIN_RECORDING_SEC)) {
    const hadUtterances = get(record).utterances.length > 0;
    resetController();
    if (!hadUtterances) newRecord(null);
    toast(NOTHING_RECORDED, 'info');
    return;
  }
  if (currentPhase() === 'stopping') patchController({ phase: 'uploading' });
  // A "done" that came first may already have brought the final transcript.
  if (get(record).stage === 'empty') patchRecord({ stage: 'processing' });
}

/** "나중에 하기" on the upload or finish failure card. */
export function dismissFailure(): void {
  const phase = currentPhase();
  if (phase === 'upload_failed' || phase === 'finish_failed') resetController();
}

// ---- Screen wake lock ---------------------------------------------------------------------------

interface WakeLockHandle {
  release(): Promise<void>;
}

interface WakeLockApi {
  request(type: 'screen'): Promise<WakeLockHandle>;
}

function wakeLockApi(): WakeLockApi | null {
  const nav = (globalThis as unknown as { navigator?: { wakeLock?: WakeLockApi } }).navigator;
  return nav?.wakeLock ?? null;
}

let heldLock: WakeLockHandle | null = null;

function releaseQuietly(lock: WakeLockHandle): void {
  try {
    void Promise.resolve(lock.release()).catch(() => {});
  } catch {
    // already gone
  }
}

/** Keeps the screen on while recording, where the page offers that. */
export async function holdWakeLock(): Promise<void> {
  const wakeLock = wakeLockApi();
  if (!wakeLock || heldLock || !pageVisible()) return;
  try {
    const lock = await wakeLock.request('screen');
    if (get(isRecordingActive) && !heldLock) heldLock = lock;
    else releaseQuietly(lock);
  } catch {
    // recording runs without it
  }
}

export function releaseWakeLock(): void {
  const lock = heldLock;
  heldLock = null;
  if (lock) releaseQuietly(lock);
}

function onVisibility(): void {
  heldLock = null; // a hidden page loses it anyway
  if (get(isRecordingActive)) void holdWakeLock();
}

// ---- Live lines ---------------------------------------------------------------------------------

interface LiveUtterance {
  id: string;
  kind?: string;
  start: number;
  text?: string;
  final?: boolean;
}

/** One live utterance into the record's live lines, ordered by start; empty text removes its line. */
export function mergeLiveUtterance(utterance: LiveUtterance): void {
  if (!utterance || utterance.kind !== 'live') return;
  const { encounterId } = get(controller);
  const shown = get(record);
  if (!encounterId || shown.id !== encounterId) return;
  const text = String(utterance.text ?? '').trim();
  const lines = [...shown.liveLines];
  const at = lines.findIndex((line) => line.id === utterance.id);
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

/** The live transcript so far of a recording taken over after a reload. */
export async function loadLiveLines(encounterId: string): Promise<void> {
  try {
    const transcript = await api.getTranscript(encounterId, 'live');
    if (get(record).id !== encounterId || get(controller).encounterId !== encounterId) return;
    for (const utterance of transcript?.utterances ?? []) mergeLiveUtterance(utterance);
  } catch {
    // the lines to come still arrive live
  }
}

// ---- Reactions to the recorder ------------------------------------------------------------------

function onLevel({ rms, peak }: RecorderNotifications['level']): void {
  const level = { rms: rms ?? 0, peak: peak ?? 0 };
  inputLevel.set(level);
  const c = get(controller);
  if (c.phase === 'recording' && level.rms >= VOICE_RMS) recordingMarks.lastVoiceSec = c.elapsedSec;
}

function onState({ state, elapsed_sec }: RecorderNotifications['state']): void {
  const c = get(controller);
  if (c.phase === 'idle') return;
  const change: { elapsedSec: number; problem?: null } = { elapsedSec: elapsed_sec };
  if (c.problem !== null && state === 'recording' && elapsed_sec > recordingMarks.problemAtSec + 1) {
    change.problem = null;
  }
  patchController(change);
  if (c.phase === 'recording') checkAutoEnd();
}

function onConnection({ connected }: RecorderNotifications['connection']): void {
  if (currentPhase() === 'idle') return;
  patchController(connected ? { connected, everConnected: true } : { connected });
}

function onMessage(message: RecorderNotifications['message']): void {
  const phase = currentPhase();
  if (phase === 'idle') return;
  switch (message?.type) {
    case 'ready':
      patchController({ connected: true, everConnected: true });
      return;
    case 'utterance': {
      const utterance = message.utterance as LiveUtterance | undefined;
      if (!utterance) return;
      if (String(utterance.text ?? '').trim() !== '') {
        recordingMarks.lastVoiceSec = get(controller).elapsedSec;
      }
      mergeLiveUtterance(utterance);
      return;
    }
    case 'error':
      patchController({ error: typeof message.message === 'string' ? message.message : null });
      return;
    case 'stop_requested':
      if (phase !== 'recording') return;
      toast(STOPPED_ELSEWHERE, 'info');
      stopRecording(null).catch((error) => toast(errorText(error), 'error'));
      return;
  }
}

function onError({ message }: RecorderNotifications['error']): void {
  if (currentPhase() === 'idle') return;
  recordingMarks.problemAtSec = get(controller).elapsedSec;
  patchController({ problem: message });
  toast(message, 'error');
}

function onUpload(event: RecorderNotifications['upload']): void {
  noteUploadState(event.client_id, event.state);
  const c = get(controller);
  const current = c.phase !== 'idle' && c.clientId === event.client_id;
  switch (event.state) {
    case 'uploading':
      if (current) patchController({ phase: 'uploading', error: null });
      return;
    case 'failed':
      if (current) patchController({ phase: 'upload_failed', error: event.error ?? null });
      void checkServer();
      return;
    case 'done':
      void completeEncounter(event.encounter_id);
      return;
  }
}

/** Back online: hand the queue the login again, then make the finishes still owed. */
async function whenBackOnline(): Promise<void> {
  await refreshPendingUploads();
  if (get(uploadList).pending.length > 0) await retryPendingUploads(true);
  await completeOwedEncounters();
}

let wired = false;

/** Subscribes the reactions and starts the background upload work; once per page load. */
export function wireRecorderEvents(): void {
  if (wired) return;
  wired = true;
  activeRecorder.on('level', onLevel);
  activeRecorder.on('state', onState);
  activeRecorder.on('connection', onConnection);
  activeRecorder.on('message', onMessage);
  activeRecorder.on('error', onError);
  activeRecorder.on('upload', onUpload);
  onVisibilityChange(onVisibility);
  onBackOnline(() => whenBackOnline().catch(() => {}));
  startSilentRetry();
  void refreshPendingUploads();
}
