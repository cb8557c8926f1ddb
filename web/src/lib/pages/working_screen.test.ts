import { get } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renamePastRecord } from '../consultation/past_records';
import { patchController, patchRecord, resetController, newRecord, type Phase, type RecordStage } from '../consultation/record';
import { toast } from '../toast';
import {
  bigButtonState,
  closeRename,
  newWorkingScreenState,
  openRename,
  runAction,
  screenConditions,
  submitRename,
  type ScreenConditions,
} from './working_screen';

vi.mock('../toast', () => ({ toast: vi.fn() }));
vi.mock('../consultation/past_records', async (original) => ({
  ...(await original<typeof import('../consultation/past_records')>()),
  renamePastRecord: vi.fn(),
}));

/** A promise and the functions that settle it, for an operation the test ends itself. */
function held<T = void>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const idle: ScreenConditions = {
  recordingHere: false,
  isOtherDeviceActive: false,
  otherRecording: false,
  liveActive: false,
  failureShown: false,
  processingShown: false,
  historyShown: false,
  recordReady: false,
  chartView: null,
  chartsEnabled: false,
  card: 'welcome',
  waitingUpload: null,
  finishOwed: false,
};

describe('the large button, with no action of the page running', () => {
  const here = { ...idle, recordingHere: true, liveActive: true };
  it.each<[string, Phase, Partial<ScreenConditions>, string]>([
    ['starting', 'starting', here, 'stop (disabled)'],
    ['recording', 'recording', here, 'stop'],
    ['stopping', 'stopping', here, 'stop (disabled)'],
    ['nothing under way', 'idle', {}, 'start'],
    ['uploading', 'uploading', { processingShown: true }, 'start (disabled)'],
    ['the upload failure card', 'upload_failed', { failureShown: true }, 'start (disabled)'],
    ['a put-off record still processing', 'idle', { processingShown: true }, 'start (disabled)'],
    ['a record whose finish the server has not taken', 'idle', { processingShown: true, finishOwed: true }, 'start'],
    ['the finish failure card', 'finish_failed', { failureShown: true, finishOwed: true }, 'start (disabled)'],
    ["another device's recording", 'idle', { isOtherDeviceActive: true, otherRecording: true }, 'stop-other'],
    ["another device's recording, waiting", 'idle', { isOtherDeviceActive: true }, 'stop-other (disabled)'],
  ])('%s', (_name, phase, view, shown) => {
    const { kind, disabled } = bigButtonState({ ...idle, ...view }, phase, false, false);
    expect(`${kind}${disabled ? ' (disabled)' : ''}`).toBe(shown);
  });

  it('is disabled while an action runs or the other device is being stopped', () => {
    expect(bigButtonState(idle, 'idle', true, false).disabled).toBe(true);
    expect(bigButtonState({ ...idle, isOtherDeviceActive: true, otherRecording: true }, 'idle', false, true).disabled).toBe(true);
  });
});

describe('the card for each phase of the controller', () => {
  afterEach(() => {
    resetController();
    newRecord(null);
  });
  it.each<[Phase, RecordStage, string, boolean]>([
    ['idle', 'empty', 'welcome', false],
    ['recording', 'empty', 'live', false],
    ['uploading', 'processing', 'processing', false],
    ['finishing', 'processing', 'processing', false],
    ['upload_failed', 'processing', 'failure', true],
    ['finish_failed', 'processing', 'failure', true],
    ['idle', 'ready', 'transcript', false],
    ['idle', 'failed', 'final-failed', false],
  ])('%s with the record %s: %s', (phase, stage, card, failure) => {
    patchRecord({ id: 'e1', stage });
    patchController({ phase });
    const view = get(screenConditions);
    expect({ card: view.card, failureShown: view.failureShown }).toEqual({ card, failureShown: failure });
  });
});

describe('actions under the busy flag', () => {
  it('runs one action at a time; a click meanwhile is ignored; a failure is a toast and frees the flag', async () => {
    const screen = newWorkingScreenState();
    const first = held();
    const operation = vi.fn(() => first.promise);
    const running = runAction(screen, operation);
    expect(screen.busy).toBe(true);
    const meanwhile = runAction(screen, operation);
    expect(operation).toHaveBeenCalledTimes(1);
    first.reject(new Error('시작하지 못했습니다.'));
    await Promise.all([running, meanwhile]);
    expect(screen.busy).toBe(false);
    expect(toast).toHaveBeenCalledWith('시작하지 못했습니다.', 'error');
    await runAction(screen, async () => {});
    expect(operation).toHaveBeenCalledTimes(1);
  });
});

describe('the rename sheet', () => {
  it('stays open while its save runs, so that a failure shows in it; closes after that', async () => {
    const screen = newWorkingScreenState();
    const save = held();
    vi.mocked(renamePastRecord).mockReturnValueOnce(save.promise);
    openRename(screen, 'e1', '김환자', null, null);
    screen.rename!.title = '박환자';
    const saving = submitRename(screen);
    expect(screen.renameSaving).toBe(true);
    // Escape and the backdrop close it through this.
    closeRename(screen);
    expect(screen.rename).not.toBeNull();
    save.reject(new Error('저장하지 못했습니다.'));
    await saving;
    expect(renamePastRecord).toHaveBeenCalledWith('e1', '박환자');
    expect({ open: screen.rename !== null, error: screen.renameError, saving: screen.renameSaving }).toEqual({
      open: true,
      error: '저장하지 못했습니다.',
      saving: false,
    });
    closeRename(screen);
    expect(screen.rename).toBeNull();
  });
});
