// The other-device watch: a consultation that the same account records on another device is shown
// here, followed to its final transcript, and can be stopped from here.

import { derived, get, writable } from 'svelte/store';
import { api } from '../api';
import { toast } from '../toast';
import { isGone, loadFinalTranscript, loadReadyCharts, pollUntilFinal } from './finishing';
import { closePastRecords } from './past_records';
import { hasToken } from './reachability';
import {
  controller,
  currentPhase,
  newRecord,
  ownEncounters,
  patchRecord,
  record,
  type LiveLine,
} from './record';

export const WATCH_POLL_MS = 2_500;
export const WATCH_TICK_MS = 500;
export const WAITING_LIMIT_MS = 180_000;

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
// Raised when the watch stops (logout): a reply to a poll made before that has nobody to show to.
let watchRun = 0;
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
  watchRun += 1;
  polling = false;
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
  const run = watchRun;
  const stillWatching = () => run === watchRun && hasToken() && currentPhase() === 'idle';
  try {
    const active = (await api.getActiveSession()) as ActiveSession | null;
    if (!stillWatching()) return;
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
      if (stillWatching()) replaceLiveLines(id, transcript?.utterances ?? []);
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
    if (!stillWatching() || get(otherDevice).id !== watched) return;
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
    if (isGone(error) && stillWatching() && get(otherDevice).id !== null) {
      clearOtherDevice();
      newRecord(null);
    }
  } finally {
    if (run === watchRun) polling = false;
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

