// The restore when the page starts with a stored login, and after each login: a native recording
// that outlived the page is taken over, or the record that was on screen is shown again; the
// background work starts; logout clears what the account had on screen.

import { get } from 'svelte/store';
import { api } from '../api';
import { appSettings, setSessionId } from '../settings';
import { CHIME_AT_SEC } from './auto_end';
import {
  completeOwedEncounters,
  isGone,
  loadFinalTranscript,
  loadReadyCharts,
  owedHere,
  pollUntilFinal,
} from './finishing';
import { loadLiveLines } from './live_lines';
import { pastRecords } from './past_records';
import {
  currentPhase,
  newRecord,
  ownEncounters,
  patchController,
  patchRecord,
  record,
  recordingMarks,
  resetController,
} from './record';
import { activeRecorder } from './recorder';
import { retryPendingUploads } from './uploads';
import { holdWakeLock } from './wake_lock';
import { startOtherDeviceWatch, stopOtherDeviceWatch } from './watchers';

/** The server and user whose records the page holds now; null before the first login. */
let heldAccount: { server: string; user: string | null } | null = null;

/**
 * A login for another user or server than the one the page's records were fetched with (after a
 * 401 the login page comes without a logout): nothing of the earlier account may stay on screen.
 * A recording still under way here is left to end as it began.
 */
function letGoOfAnotherAccount(): void {
  const { serverUrl, user } = get(appSettings);
  const account = { server: serverUrl, user: typeof user?.username === 'string' ? user.username : null };
  const earlier = heldAccount;
  heldAccount = account;
  if (!earlier || (earlier.server === account.server && earlier.user === account.user)) return;
  const phase = currentPhase();
  if (phase === 'starting' || phase === 'recording' || phase === 'stopping') return;
  stopOtherDeviceWatch();
  if (phase === 'idle' || phase === 'upload_failed' || phase === 'finish_failed') resetController();
  newRecord(null);
  pastRecords.set({ open: false, items: [], loading: false, error: null, more: false });
}

/** At start with a stored login and after each login: pick up what was going on. */
export async function restoreAtStart(): Promise<void> {
  letGoOfAnotherAccount();
  if (!(await adoptRunningRecording())) await reloadLastRecord();
  startOtherDeviceWatch();
  // This also gives the native upload worker its server and token, without which it sends nothing.
  await retryPendingUploads(true);
  await completeOwedEncounters();
}

let lookup: Promise<unknown> = Promise.resolve();

/**
 * Settles once the last look for a native recording has been answered and, when one runs, taken
 * over: until then an idle phase may only mean the answer is still on its way.
 */
export function runningRecordingLookedFor(): Promise<void> {
  return lookup.then(
    () => {},
    () => {},
  );
}

/** Takes over a native recording that outlived the page; answers whether one runs here. */
export function adoptRunningRecording(): Promise<boolean> {
  const adopted = adopt();
  lookup = adopted;
  return adopted;
}

async function adopt(): Promise<boolean> {
  if (currentPhase() !== 'idle') return true;
  let running;
  try {
    running = await activeRecorder.status();
  } catch {
    return false;
  }
  if (!running || currentPhase() !== 'idle') return false;
  const { clientId, encounterId, elapsedSec } = running;
  newRecord(encounterId);
  patchController({
    phase: 'recording',
    encounterId,
    clientId,
    elapsedSec,
    connected: true,
    everConnected: true,
  });
  ownEncounters.add(encounterId);
  void holdWakeLock();
  recordingMarks.lastVoiceSec = elapsedSec;
  recordingMarks.chimePlayed = elapsedSec >= CHIME_AT_SEC;
  void loadLiveLines(encounterId);
  return true;
}

/** Shows the record that was on screen before, or forgets it when the server has nothing to show. */
export async function reloadLastRecord(): Promise<void> {
  const shown = get(record);
  if (shown.id) {
    // A 401 ended its wait for the transcript; an owed one is looked at again once finished.
    if (shown.stage === 'processing' && currentPhase() === 'idle' && !owedHere().includes(shown.id)) {
      pollUntilFinal(shown.id);
    }
    return;
  }
  const stored = get(appSettings).sessionId;
  if (!stored) return;
  try {
    const encounter = await api.getEncounter(stored);
    if (get(record).id || currentPhase() !== 'idle') return;
    const status = encounter?.status;
    // An owed finish is made right after this look, so the server cannot know of it yet.
    const owed = status === 'recording' && owedHere().includes(stored);
    if (status === 'processing' || owed) {
      patchRecord({ id: stored });
      pollUntilFinal(stored);
    } else if (status === 'review' || status === 'finalized') {
      patchRecord({ id: stored });
      await loadFinalTranscript(stored);
      await loadReadyCharts(stored);
    } else {
      setSessionId(null);
    }
  } catch (error) {
    if (isGone(error)) setSessionId(null);
  }
}

export function clearOnLogout(): void {
  stopOtherDeviceWatch();
  newRecord(null);
}
