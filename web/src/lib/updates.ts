// Self-update from the page: one check at every start with an automatic install (once per
// version, only while nothing records), then a check every six hours that only offers the update.
// The native side never checks or installs by itself.

import { get, writable, type Readable } from 'svelte/store';
import { currentPhase } from './consultation/record';
import { isUpdateTried, markUpdateTried } from './settings';
import { pageShell } from './shell';

export const UPDATE_CHECK_INTERVAL_MS = 21_600_000;

export interface UpdateState {
  /** The newest version found. */
  version: string | null;
  /** "installed": installed while something recorded, so the restart is left to the next start. */
  phase: 'idle' | 'installing' | 'failed' | 'installed';
  /** The banner was dismissed with "나중에". */
  hidden: boolean;
  /** The automatic install is running. */
  auto: boolean;
}

const state = writable<UpdateState>({ version: null, phase: 'idle', hidden: false, auto: false });

export const updateState: Readable<UpdateState> = { subscribe: state.subscribe };

const patch = (change: Partial<UpdateState>) => state.update((s) => ({ ...s, ...change }));

let found: { version: string } | null = null;
let started = false;

/** Called by the root layout on mount: inside the desktop shell, once per page load. */
export function startUpdates(): void {
  if (!pageShell || started) return;
  started = true;
  void autoUpdateOnce();
  setInterval(() => void checkForUpdate(), UPDATE_CHECK_INTERVAL_MS);
}

export async function checkForUpdate(): Promise<void> {
  if (!pageShell || get(state).phase === 'installing') return;
  let answer: unknown;
  try {
    answer = await pageShell.invoke('updater.check');
  } catch {
    return; // the next check comes later
  }
  if (!answer || typeof answer !== 'object') return;
  const version = (answer as { version?: unknown }).version;
  if (typeof version !== 'string' || version === '') return;
  found = { version };
  patch({ version, hidden: false });
}

export async function autoUpdateOnce(): Promise<void> {
  await checkForUpdate();
  const { version } = get(state);
  if (!found || !version || currentPhase() !== 'idle' || isUpdateTried(version)) return;
  markUpdateTried(version);
  patch({ auto: true });
  try {
    await installUpdate();
  } finally {
    patch({ auto: false });
  }
}

/**
 * True unless both the page's controller and the native side say that nothing records. A native
 * recording the page has not adopted yet counts, and so does a status that cannot be read.
 */
async function somethingRecords(): Promise<boolean> {
  if (currentPhase() !== 'idle' || !pageShell) return true;
  try {
    return (await pageShell.invoke('recording_status')) != null || currentPhase() !== 'idle';
  } catch {
    return true;
  }
}

export async function installUpdate(): Promise<void> {
  const { phase } = get(state);
  if (!found || !pageShell || phase === 'installing' || phase === 'installed') return;
  patch({ phase: 'installing' });
  try {
    await pageShell.invoke('updater.download_and_install');
  } catch {
    patch({ phase: 'failed' });
    return;
  }
  // A restart ends a running consultation; the installed version then starts next time.
  if (await somethingRecords()) {
    patch({ phase: 'installed', hidden: false });
    return;
  }
  try {
    await pageShell.invoke('process.restart');
  } catch {
    patch({ phase: 'failed' });
  }
}

export function hideUpdate(): void {
  patch({ hidden: true });
}
