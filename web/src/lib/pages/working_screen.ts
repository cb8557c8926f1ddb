// The working screen's own state and actions: which card shows, the busy flag of the actions it
// starts, the rename and delete sheets. Everything else the
// screen shows comes from the consultation's stores.

import { derived } from 'svelte/store';
import { errorText } from '../api';
import { deletePastRecord, pastRecords, renamePastRecord, type PastRecord } from '../consultation/past_records';
import { checkServer } from '../consultation/reachability';
import { controller, isRecordingActive, record, type ChartView } from '../consultation/record';
import { retryPendingUploads } from '../consultation/uploads';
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
}

/** The screen's conditions, recomputed whenever a store they read changes. */
export const screenConditions = derived(
  [controller, record, isRecordingActive, isOtherDeviceActive, otherDevice, pastRecords],
  ([$controller, $record, $recordingActive, $otherActive, $otherDevice, $pastRecords]): ScreenConditions => {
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
    };
  },
);

export interface WorkingScreenState {
  /** An action started from a large button, a card button or a past-record row is running. */
  busy: boolean;
  rename: { id: string; title: string; when: string } | null;
  renameSaving: boolean;
  renameError: string | null;
  removing: PastRecord | null;
  deleting: boolean;
}

export function newWorkingScreenState(): WorkingScreenState {
  return {
    busy: false,
    rename: null,
    renameSaving: false,
    renameError: null,
    removing: null,
    deleting: false,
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

/** "다시 올리기": the queue gets the login again and tries every waiting recording now. */
export function retryFailedUpload(screen: WorkingScreenState): Promise<void> {
  return runAction(screen, async () => {
    await checkServer();
    await retryPendingUploads(false);
  });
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
