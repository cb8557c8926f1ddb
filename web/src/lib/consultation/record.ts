// The consultation on screen: the recording controller's state and the record it shows. One instance
// per page load; the controller, charts, finishing and past-records modules change them, pages only
// read them.

import { derived, get, writable } from 'svelte/store';
import { setSessionId } from '../settings';

export type Phase =
  | 'idle'
  | 'starting'
  | 'recording'
  | 'stopping'
  | 'uploading'
  | 'finishing'
  | 'upload_failed'
  | 'finish_failed';

export interface ControllerState {
  phase: Phase;
  encounterId: string | null;
  /** The native recording's `client_id`, from the start and then from the stop's answer. */
  clientId: string | null;
  elapsedSec: number;
  connected: boolean;
  everConnected: boolean;
  /** The text of the upload or finish failure card, or of a live "error" message. */
  error: string | null;
  /** The message of the last `recording://error`. */
  problem: string | null;
}

export type RecordStage = 'empty' | 'processing' | 'ready' | 'failed';
export type RecordView = 'transcript' | 'soap' | 'detail';
export type ChartView = 'soap' | 'detail';

export interface Utterance {
  id: string;
  kind: string;
  start: number;
  text: string;
  final: boolean;
  role?: string;
}

export interface LiveLine {
  id: string;
  start: number;
  text: string;
  final: boolean;
}

export interface Charts {
  status: 'none' | 'generating' | 'ready' | 'failed';
  soap: string;
  detail: string;
  error: string | null;
}

export type AutoEnd = { reason: 'limit' } | { reason: 'silence'; minutes: number };

export interface RecordState {
  id: string | null;
  stage: RecordStage;
  error: string | null;
  durationSec: number;
  past: { title: string | null; startedAt: string | null; endedAt: string | null } | null;
  utterances: Utterance[];
  liveLines: LiveLine[];
  view: RecordView;
  charts: Charts;
  copied: ChartView | null;
  copyFailed: boolean;
  autoEnded: AutoEnd | null;
  fixed: { from: string; to: string; count: number } | null;
}

export interface InputLevel {
  rms: number;
  peak: number;
}

function idleController(): ControllerState {
  return {
    phase: 'idle',
    encounterId: null,
    clientId: null,
    elapsedSec: 0,
    connected: false,
    everConnected: false,
    error: null,
    problem: null,
  };
}

function emptyRecord(id: string | null): RecordState {
  return {
    id,
    stage: 'empty',
    error: null,
    durationSec: 0,
    past: null,
    utterances: [],
    liveLines: [],
    view: 'transcript',
    charts: { status: 'none', soap: '', detail: '', error: null },
    copied: null,
    copyFailed: false,
    autoEnded: null,
    fixed: null,
  };
}

export const controller = writable<ControllerState>(idleController());
export const record = writable<RecordState>(emptyRecord(null));
export const inputLevel = writable<InputLevel>({ rms: 0, peak: 0 });

/** True while a consultation is being set up or recorded. */
export const isRecordingActive = derived(
  controller,
  ($c) => $c.phase === 'starting' || $c.phase === 'recording',
);

let generation = 0;

/**
 * Counts record changes: `newRecord` and the final-transcript poll add one. A delayed step that
 * captured an older value, or whose record `id` has changed since, must do nothing.
 */
export function recordGeneration(): number {
  return generation;
}

export function nextRecordGeneration(): number {
  generation += 1;
  return generation;
}

let shownRecords = 0;

/**
 * Counts the records shown: only `newRecord` adds one. Work for the record itself (its charts, a
 * correction) checks this rather than the generation, so that a newer look at the same record's
 * transcript does not drop it.
 */
export function recordIdentity(): number {
  return shownRecords;
}

/**
 * What the automatic end and the problem line measure against, for the recording running now:
 * the elapsed seconds at which voice was last heard, whether the 15-minute chime has sounded, and
 * the elapsed seconds at which the last recording error came.
 */
export const recordingMarks = { lastVoiceSec: 0, chimePlayed: false, problemAtSec: 0 };

/** Encounters this page has recorded, adopted or watched; the set only grows. */
export const ownEncounters = new Set<string>();

export function resetController(): void {
  controller.set(idleController());
}

/** Shows a fresh record for the encounter (or none); a running chart job belongs to the old one. */
export function newRecord(id: string | null): void {
  nextRecordGeneration();
  shownRecords += 1;
  record.set(emptyRecord(id));
  setSessionId(id);
}

export function patchController(change: Partial<ControllerState>): void {
  controller.update((c) => ({ ...c, ...change }));
}

export function patchRecord(change: Partial<RecordState>): void {
  record.update((r) => ({ ...r, ...change }));
}

export function currentPhase(): Phase {
  return get(controller).phase;
}
