import { describe, expect, it } from 'vitest';
import type { Phase } from '../consultation/record';
import { bigButtonState, type ScreenConditions } from './working_screen';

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
