// The microphone check: the device picker with the level monitor, the level meter's arithmetic and
// the five-second test recording the server transcribes.
//
// No microphone is left open by this page: the monitor is asked for only while the picker is shown,
// a start that lands after the picker went away is stopped again, and leaving the settings page ends
// a running test clip at once.

import { get } from 'svelte/store';
import { api, errorText } from '../api';
import { currentPhase } from '../consultation/record';
import type { InputDevice } from '../consultation/recorder';
import { activeRecorder } from '../consultation/recorder';
import { runningRecordingLookedFor } from '../consultation/restore';
import { appSettings, setMicId } from '../settings';
import { toast } from '../toast';

export const TEST_SECONDS = 5;
export const COUNTDOWN_STEP_MS = 1_000;
export const METER_FALL = 2.5;

export const MIC_TEXTS = {
  defaultMic: '기본 마이크',
  missingMic: (id: string) => `연결되지 않은 마이크 (${id})`,
  missingHint: '전에 고른 마이크를 찾을 수 없어요. 다른 마이크를 골라 주세요.',
  nothingHeard: '받아 적은 말이 없어요. 마이크에 대고 다시 말해 보세요.',
  busyHint: '녹음 중에는 마이크를 바꾸거나 시험할 수 없어요.',
  testIdle: '5초 동안 녹음해서 확인하기',
  testCount: (n: number) => `말해 보세요… ${n}`,
  testTranscribing: '받아 적는 중…',
} as const;

/** The meter's next percentage after one level notification: up at once, down by at most 2.5. */
export function meterStep(shown: number, target: number): number {
  return target > shown ? target : Math.max(target, shown - METER_FALL);
}

export interface PickerOption {
  value: string;
  label: string;
  missing?: boolean;
}

/**
 * The drop-down's options and shown value. A stored microphone that is not listed is shown as
 * missing and stays chosen, so the picker never pretends another device is in use.
 */
export function pickerOptions(
  devices: readonly InputDevice[],
  micId: string | null,
): { options: PickerOption[]; value: string; missing: boolean } {
  const options: PickerOption[] =
    devices.length === 0
      ? [{ value: '', label: MIC_TEXTS.defaultMic }]
      : devices.map((d) => ({ value: d.id, label: d.name }));
  if (micId !== null && micId !== '' && !devices.some((d) => d.id === micId)) {
    return {
      options: [{ value: micId, label: MIC_TEXTS.missingMic(micId), missing: true }, ...options],
      value: micId,
      missing: true,
    };
  }
  const chosen = devices.find((d) => d.id === micId) ?? devices.find((d) => d.is_default) ?? devices[0];
  return { options, value: chosen?.id ?? '', missing: false };
}

export interface PickerState {
  devices: InputDevice[];
  error: string | null;
  /** False once the picker is removed. */
  shown: boolean;
}

let currentPicker: PickerState | null = null;

export function newPickerState(): PickerState {
  return { devices: [], error: null, shown: true };
}

/** True while a picker is on screen, i.e. the level monitor is wanted. */
export function pickerShown(): boolean {
  return currentPicker?.shown === true;
}

/** Starts the level monitor on the stored microphone while the picker is shown and nothing records. */
export async function startPickerMonitor(picker: PickerState): Promise<void> {
  // A recording that outlived the page is idle here until the restore has taken it over.
  await runningRecordingLookedFor();
  if (!picker.shown || currentPhase() !== 'idle') return;
  try {
    await activeRecorder.startMonitor(get(appSettings).micId);
    picker.error = null;
  } catch (error) {
    picker.error = errorText(error);
  }
  // The picker went away while the device was opening: close it again.
  if (!picker.shown && currentPhase() === 'idle') await activeRecorder.stopMonitor().catch(() => {});
}

/** Lists the devices (a failure keeps the old list), then starts the monitor. */
export async function refreshPicker(picker: PickerState): Promise<void> {
  try {
    const devices = await activeRecorder.listInputs();
    picker.devices = Array.isArray(devices) ? devices : [];
  } catch (error) {
    picker.error = errorText(error);
  }
  await startPickerMonitor(picker);
}

/** The picker is on screen: it lists the devices and starts the monitor. */
export function showPicker(picker: PickerState): Promise<void> {
  picker.shown = true;
  currentPicker = picker;
  return refreshPicker(picker);
}

export async function choosePickerDevice(picker: PickerState, value: string): Promise<void> {
  setMicId(value === '' ? null : value);
  await startPickerMonitor(picker);
}

export async function removePicker(picker: PickerState): Promise<void> {
  picker.shown = false;
  if (currentPicker === picker) currentPicker = null;
  if (currentPhase() === 'idle') await activeRecorder.stopMonitor().catch(() => {});
}

export interface TestState {
  testing: boolean;
  countdown: number;
  result: string | null;
  /** Set when the settings page is left: the clip is ended and nothing more is shown. */
  aborted: boolean;
}

export interface ClipOptions {
  /** True when the clip must end now. */
  aborted(): boolean;
  /** True when the level monitor should run again after the clip. */
  monitorWanted(): boolean;
}

function pause(ms: number, options: ClipOptions): Promise<void> {
  // Wakes early once the clip is to be ended, so leaving the page closes the microphone at once.
  return new Promise((resolve) => {
    const started = Date.now();
    const tick = () => {
      if (options.aborted() || Date.now() - started >= ms) resolve();
      else setTimeout(tick, Math.min(100, ms - (Date.now() - started)));
    };
    setTimeout(tick, Math.min(100, ms));
  });
}

/** Records a clip of `seconds` with the stored microphone, reporting the countdown. */
export async function recordTestClip(
  seconds: number,
  onCount: (n: number) => void,
  options: ClipOptions,
): Promise<{ blob: Blob; durationSec: number }> {
  const micId = get(appSettings).micId;
  await activeRecorder.startClip(micId);
  try {
    for (let n = seconds; n >= 1 && !options.aborted(); n--) {
      onCount(n);
      await pause(COUNTDOWN_STEP_MS, options);
    }
  } finally {
    onCount(0);
  }
  try {
    return await activeRecorder.stopClip();
  } finally {
    if (options.monitorWanted() && currentPhase() === 'idle') {
      void activeRecorder.startMonitor(get(appSettings).micId).catch(() => {});
    }
  }
}

/** The test button: one test at a time, and none while a consultation is under way. */
export async function runMicTest(test: TestState, monitorWanted: () => boolean = pickerShown): Promise<void> {
  if (test.testing || currentPhase() !== 'idle') return;
  test.testing = true;
  test.result = null;
  try {
    const clip = await recordTestClip(TEST_SECONDS, (n) => (test.countdown = n), {
      aborted: () => test.aborted,
      monitorWanted: () => !test.aborted && monitorWanted(),
    });
    if (test.aborted) return;
    const reply = await api.testRecording(clip.blob);
    if (test.aborted) return;
    const text = typeof reply?.text === 'string' ? reply.text.trim() : '';
    test.result = text || MIC_TEXTS.nothingHeard;
  } catch (error) {
    if (!test.aborted) toast(errorText(error), 'error');
  } finally {
    test.testing = false;
    test.countdown = 0;
  }
}

/** The settings page is left: a clip still running ends now and its result is dropped. */
export function abortMicTest(test: TestState): void {
  test.aborted = true;
}
