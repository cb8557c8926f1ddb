// The screen wake lock that keeps the screen on while a consultation is recorded, where the page
// offers one.

import { get } from 'svelte/store';
import { pageVisible } from '../page_events';
import { isRecordingActive } from './record';

interface WakeLockHandle {
  release(): Promise<void>;
}

interface WakeLockApi {
  request(type: 'screen'): Promise<WakeLockHandle>;
}

function wakeLockApi(): WakeLockApi | null {
  const nav = (globalThis as unknown as { navigator?: { wakeLock?: WakeLockApi } }).navigator;
  return nav?.wakeLock ?? null;
}

let heldLock: WakeLockHandle | null = null;

function releaseQuietly(lock: WakeLockHandle): void {
  try {
    void Promise.resolve(lock.release()).catch(() => {});
  } catch {
    // already gone
  }
}

/** Keeps the screen on while recording, where the page offers that. */
export async function holdWakeLock(): Promise<void> {
  const wakeLock = wakeLockApi();
  if (!wakeLock || heldLock || !pageVisible()) return;
  try {
    const lock = await wakeLock.request('screen');
    if (get(isRecordingActive) && !heldLock) heldLock = lock;
    else releaseQuietly(lock);
  } catch {
    // recording runs without it
  }
}

export function releaseWakeLock(): void {
  const lock = heldLock;
  heldLock = null;
  if (lock) releaseQuietly(lock);
}

/** On every change of the page's visibility; a hidden page has lost the lock without being told. */
export function renewWakeLock(): void {
  heldLock = null;
  if (get(isRecordingActive)) void holdWakeLock();
}
