// The working screen's own state and actions: which card shows, the busy flag of the actions it
// starts, the rename and delete sheets and the retry from the failure card. Everything else the
// screen shows comes from the consultation's stores.

import { derived, get } from 'svelte/store';
import { errorText } from '../api';
import { deletePastRecord, pastRecords, renamePastRecord, type PastRecord } from '../consultation/past_records';
import { owedFinishes } from '../consultation/finishing';
import { checkServer } from '../consultation/reachability';
import { controller, isRecordingActive, record, type ChartView, type Phase } from '../consultation/record';
import { retryPendingUploads, uploadList, type UploadState } from '../consultation/uploads';
import { isOtherDeviceActive, otherDevice } from '../consultation/watchers';
import { toast } from '../toast';
import { dayLabel, formatTimeRange } from './screen_format';

export type Card =
  | 'live'
  | 'history'
  | 'failure'
  | 'processing'
  | 'final-failed'
  | 'chart'
  | 'transcript'
  | 'welcome';

export const roleLabels: Readonly<Record<string, string>> = { doctor: '의사', patient: '환자', guardian: '보호자' };
export const chartTitles: Readonly<Record<ChartView, string>> = { soap: 'SOAP 차트', detail: '상세 차트' };

/** Where the record's recording stands in the upload queue while its upload is failing. */
export interface WaitingUpload {
  /** The last upload notification's state for it, if any came in this page load. */
  state: UploadState | null;
  attempts: number;
}

export interface ScreenConditions {
  recordingHere: boolean;
  isOtherDeviceActive: boolean;
  otherRecording: boolean;
  liveActive: boolean;
  failureShown: boolean;
  processingShown: boolean;
  historyShown: boolean;
  recordReady: boolean;
  chartView: ChartView | null;
  chartsEnabled: boolean;
  card: Card;
  /** With the record still processing and nothing under way here: its queue entry, once an
   * upload of it failed; else null. */
  waitingUpload: WaitingUpload | null;
  /** The record waits for a finish the server has not taken yet, which the next start makes first. */
  finishOwed: boolean;
}

/** The screen's conditions, recomputed whenever a store they read changes. */
export const screenConditions = derived(
  [controller, record, isRecordingActive, isOtherDeviceActive, otherDevice, pastRecords, uploadList, owedFinishes],
  ([$controller, $record, $recordingActive, $otherActive, $otherDevice, $pastRecords, $uploads, $owed]): ScreenConditions => {
    const phase = $controller.phase;
    const recordingHere = $recordingActive || phase === 'stopping';
    const otherRecording = $otherActive && $otherDevice.status === 'recording';
    const failureShown = phase === 'upload_failed' || phase === 'finish_failed';
    const processingShown =
      !recordingHere && (phase === 'uploading' || phase === 'finishing' || $record.stage === 'processing');
    const historyShown = $pastRecords.open && phase === 'idle';
    const recordReady = phase === 'idle' && $record.stage === 'ready' && !historyShown;
    const chartView = recordReady && $record.view !== 'transcript' ? $record.view : null;
    const liveViewShown =
      recordingHere || $otherActive || (processingShown && !failureShown && $record.liveLines.length > 0);
    const card: Card = liveViewShown
      ? 'live'
      : historyShown
        ? 'history'
        : failureShown
          ? 'failure'
          : processingShown
            ? 'processing'
            : $record.stage === 'failed'
              ? 'final-failed'
              : chartView
                ? 'chart'
                : recordReady
                  ? 'transcript'
                  : 'welcome';
    let waitingUpload: WaitingUpload | null = null;
    if (phase === 'idle' && $record.stage === 'processing' && $record.id) {
      const item = $uploads.pending.find((p) => p.encounter_id === $record.id);
      const state = item ? ($uploads.active[item.client_id] ?? null) : null;
      if (item && (state === 'failed' || item.attempts > 0)) {
        waitingUpload = { state, attempts: item.attempts };
      }
    }
    return {
      recordingHere,
      isOtherDeviceActive: $otherActive,
      otherRecording,
      liveActive: recordingHere || otherRecording,
      failureShown,
      processingShown,
      historyShown,
      recordReady,
      chartView,
      chartsEnabled: recordReady && $record.utterances.length > 0,
      card,
      waitingUpload,
      finishOwed: phase === 'idle' && $record.stage === 'processing' && $record.id !== null && $owed.includes($record.id),
    };
  },
);

/**
 * Whether the live view belongs to a recording under way, told only when it changes: the
 * conditions are a new object at every change of the record, and every live line reads this.
 */
export const liveViewActive = derived(screenConditions, (c) => c.liveActive);

/** The state tag of a waiting recording, as the uploads page words it. */
export function waitingUploadText(waiting: WaitingUpload): string {
  if (waiting.state === 'uploading') return '올리는 중';
  return waiting.attempts > 0 ? `${waiting.attempts}번 시도 · 올리지 못함` : '올릴 차례를 기다리는 중';
}

export type BigButtonKind = 'start' | 'stop' | 'stop-other';

/**
 * The large button: another device's recording, this one's, or a new one. A new one waits while
 * the record on screen is still being uploaded or finished, or its failure is shown; never for a
 * finish the server has not taken, as the start makes the owed finishes first.
 */
export function bigButtonState(
  view: ScreenConditions,
  phase: Phase,
  busy: boolean,
  otherStopping: boolean,
): { kind: BigButtonKind; disabled: boolean } {
  if (view.isOtherDeviceActive) {
    return { kind: 'stop-other', disabled: busy || !view.otherRecording || otherStopping };
  }
  if (view.recordingHere) return { kind: 'stop', disabled: busy || phase !== 'recording' };
  const waits = (view.processingShown && !view.finishOwed) || view.failureShown;
  return { kind: 'start', disabled: busy || phase !== 'idle' || waits };
}

export interface WorkingScreenState {
  /** An action started from a large button, a card button or a past-record row is running. */
  busy: boolean;
  rename: { id: string; title: string; when: string } | null;
  renameSaving: boolean;
  renameError: string | null;
  removing: PastRecord | null;
  deleting: boolean;
  /** The recording whose upload "다시 올리기" tries again, until that attempt has ended. */
  retryingUpload: string | null;
}

export function newWorkingScreenState(): WorkingScreenState {
  return {
    busy: false,
    rename: null,
    renameSaving: false,
    renameError: null,
    removing: null,
    deleting: false,
    retryingUpload: null,
  };
}

/** Runs an action under the busy flag; a click while it is set is ignored, a failure is a toast. */
export async function runAction(screen: WorkingScreenState, operation: () => Promise<unknown>): Promise<void> {
  if (screen.busy) return;
  screen.busy = true;
  try {
    await operation();
  } catch (error) {
    toast(errorText(error), 'error');
  } finally {
    screen.busy = false;
  }
}

/**
 * "다시 올리기": the queue gets the login again and tries now. The attempt shows until the queue
 * reports how the recording's upload ended (`noteUploadOutcome`).
 */
export function retryFailedUpload(screen: WorkingScreenState): Promise<void> {
  const clientId = get(controller).clientId;
  return runAction(screen, async () => {
    screen.retryingUpload = clientId;
    try {
      await checkServer();
      // A refused retry was its own toast; no upload will follow it.
      if (!(await retryPendingUploads(false))) screen.retryingUpload = null;
    } catch (error) {
      screen.retryingUpload = null;
      throw error;
    }
  });
}

/** Ends the attempt of "다시 올리기"; when it failed again, says so, as the card alone looks the same. */
export function noteUploadOutcome(
  screen: WorkingScreenState,
  clientId: string,
  state: UploadState,
  error: string | null | undefined,
): void {
  if (screen.retryingUpload !== clientId || (state !== 'failed' && state !== 'done')) return;
  screen.retryingUpload = null;
  if (state === 'failed') toast(error || '녹음을 아직 서버에 올리지 못했어요', 'error');
}

export function openRename(
  screen: WorkingScreenState,
  id: string,
  title: string | null,
  startedAt: string | null,
  endedAt: string | null,
): void {
  screen.rename = { id, title: title ?? '', when: `${dayLabel(startedAt)} ${formatTimeRange(startedAt, endedAt)}` };
  screen.renameError = null;
  screen.renameSaving = false;
}

export function closeRename(screen: WorkingScreenState): void {
  if (!screen.renameSaving) screen.rename = null;
}

/** Saves the title as typed; a failure stays in the sheet. */
export async function submitRename(screen: WorkingScreenState): Promise<void> {
  if (!screen.rename || screen.renameSaving) return;
  screen.renameSaving = true;
  try {
    await renamePastRecord(screen.rename.id, screen.rename.title);
    screen.rename = null;
  } catch (error) {
    screen.renameError = errorText(error);
  } finally {
    screen.renameSaving = false;
  }
}

export function openDelete(screen: WorkingScreenState, item: PastRecord): void {
  screen.removing = item;
  screen.deleting = false;
}

export function closeDelete(screen: WorkingScreenState): void {
  if (!screen.deleting) screen.removing = null;
}

/** Deletes the chosen record; a failure is a toast and the confirmation stays. */
export async function confirmDelete(screen: WorkingScreenState): Promise<void> {
  if (!screen.removing || screen.deleting) return;
  screen.deleting = true;
  try {
    await deletePastRecord(screen.removing.id);
    screen.removing = null;
  } catch (error) {
    toast(errorText(error), 'error');
  } finally {
    screen.deleting = false;
  }
}

/** A past record's title: its own, or the time it was recorded. */
export function pastRecordTitle(item: PastRecord): string {
  return item.title || formatTimeRange(item.started_at, item.ended_at);
}
