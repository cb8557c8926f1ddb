// The consultation's state machine: start, reopen, stop, and the reactions to the recorder's
// notifications. The native side records, streams and uploads; this side creates the encounter,
// follows the recording through its phases and hands finished uploads to the finishing step.

import { get } from 'svelte/store';
import { ApiError, api, errorText } from '../api';
import { onVisibilityChange } from '../page_events';
import { appSettings } from '../settings';
import { toast } from '../toast';
import { checkAutoEnd } from './auto_end';
import { completeEncounter, completeOwedEncounters, oweFinish } from './finishing';
import { loadLiveLines, mergeLiveUtterance, type LiveUtterance } from './live_lines';
import { closePastRecords } from './past_records';
import { checkServer, onBackOnline } from './reachability';
import {
  controller,
  currentPhase,
  inputLevel,
  newRecord,
  ownEncounters,
  patchController,
  patchRecord,
  record,
  recordingMarks,
  resetController,
  type AutoEnd,
  type ControllerState,
} from './record';
import { activeRecorder, type RecorderNotifications } from './recorder';
import {
  noteUploadState,
  onRecordingDeleted,
  refreshPendingUploads,
  retryPendingUploads,
  startSilentRetry,
  uploadList,
} from './uploads';
import { holdWakeLock, releaseWakeLock, renewWakeLock } from './wake_lock';
import { clearOtherDevice } from './watchers';

/** A stop answered with fewer recorded seconds than this holds nothing worth keeping. */
export const MIN_RECORDING_SEC = 0.5;
/** Input rms from which the microphone counts as hearing voice. */
export const VOICE_RMS = 0.012;

// Encounters this page reopened on the server: only a finish closes them again.
const reopenedEncounters = new Set<string>();

/** The longest a start waits for the finishes owed from earlier consultations. */
export const OWED_BEFORE_START_MS = 3_000;

const NOTHING_RECORDED = '녹음된 내용이 없어요.';
const STOPPED_ELSEWHERE = '다른 기기에서 녹음을 끝냈어요.';

/** Waits for the work, or for `ms`, whichever ends first; the work itself goes on. */
async function withinMs(work: Promise<void>, ms: number): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, ms);
  });
  try {
    await Promise.race([work, limit]);
  } finally {
    clearTimeout(timer);
  }
}

/** "녹음 시작": a new encounter on the server, then the native recording of it. */
export async function startRecording(): Promise<void> {
  if (currentPhase() !== 'idle') return;
  closePastRecords();
  clearOtherDevice();
  resetController();
  patchController({ phase: 'starting' });
  // Earlier consultations go first, but a slow server does not hold up this one: what is not
  // answered by then goes on beside the new recording and stays owed until it is.
  await withinMs(completeOwedEncounters().catch(() => {}), OWED_BEFORE_START_MS);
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
    reopenedEncounters.add(id);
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
  if (c.phase === 'recording') checkAutoEnd(stopRecording);
}

/**
 * The live connection is up again after it was lost: lines the server sent on the old connection
 * as it went down never came through, so the server's live transcript is merged in once.
 */
function onLiveAgain(before: ControllerState): void {
  if (before.connected || !before.everConnected || !before.encounterId) return;
  void loadLiveLines(before.encounterId);
}

function onConnection({ connected }: RecorderNotifications['connection']): void {
  const before = get(controller);
  if (before.phase === 'idle') return;
  patchController(connected ? { connected, everConnected: true } : { connected });
  if (connected) onLiveAgain(before);
}

function onMessage(message: RecorderNotifications['message']): void {
  const phase = currentPhase();
  if (phase === 'idle') return;
  switch (message?.type) {
    case 'ready': {
      const before = get(controller);
      patchController({ connected: true, everConnected: true });
      onLiveAgain(before);
      return;
    }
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

/**
 * A waiting recording deleted on the uploads page: a new encounter stays on the server as it is
 * (among the past records), but a reopened one would stay open for good, so its finish is owed and
 * made (the record, if shown, comes back with what it held).
 */
function onRecordingGone(encounterId: string): void {
  if (!reopenedEncounters.has(encounterId)) return;
  oweFinish(encounterId);
  void completeOwedEncounters().catch(() => {});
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
  onVisibilityChange(renewWakeLock);
  onBackOnline(() => whenBackOnline().catch(() => {}));
  onRecordingDeleted(onRecordingGone);
  startSilentRetry();
  void refreshPendingUploads();
}
