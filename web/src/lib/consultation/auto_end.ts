// The automatic end of a recording that runs too long or has gone silent, and the chime at 15
// minutes.

import { get } from 'svelte/store';
import { appSettings } from '../settings';
import { controller, recordingMarks, type AutoEnd } from './record';

export const HARD_LIMIT_SEC = 1_800;
export const CHIME_AT_SEC = 900;

/**
 * After each state update while recording: the hard limit, the silence rule, then the chime. The
 * stop is not waited for; when it fails the phase is back in recording and the next update tries
 * again.
 */
export function checkAutoEnd(stop: (reason: AutoEnd) => Promise<void>): void {
  const autoStop = (reason: AutoEnd) => void stop(reason).catch(() => {});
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
