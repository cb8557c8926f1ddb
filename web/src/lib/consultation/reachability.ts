// Whether the clinic server answers: a status check on a ticker and on the page's own events, and
// the listeners that run when the server comes back after being unreachable.

import { get, writable } from 'svelte/store';
import { api, isNetworkError, setReachabilityHook } from '../api';
import { onVisibilityChange, onWindowEvent, pageVisible } from '../page_events';
import { appSettings } from '../settings';

export const REACH_TICK_MS = 5_000;
/** The status is asked on every this many counted ticks while the server answers or is not known. */
const TICKS_PER_CHECK = 3;

export const hasToken = () => Boolean(get(appSettings).token);

/** The fields of GET /status that the pages read. */
export interface ServerStatus {
  clinic_name?: string;
  stt?: { engine?: string };
  worker?: { reachable?: boolean; models_loaded?: boolean };
  llm?: { configured?: boolean };
}

export interface Reachability {
  reachable: boolean | null;
  status: ServerStatus | null;
  checking: boolean;
}

export const reachability = writable<Reachability>({ reachable: null, status: null, checking: false });

const backOnlineListeners = new Set<() => unknown>();

/** Adds a listener for the server coming back; returns its removal. */
export function onBackOnline(listener: () => unknown): () => void {
  backOnlineListeners.add(listener);
  return () => backOnlineListeners.delete(listener);
}

/** The hook of `api`: only a change from unreachable to reachable counts as coming back. */
export function setReachable(flag: boolean): void {
  const was = get(reachability).reachable;
  reachability.update((r) => ({ ...r, reachable: flag }));
  if (!flag || was !== false) return;
  for (const listener of [...backOnlineListeners]) {
    try {
      void Promise.resolve(listener()).catch(() => {});
    } catch {
      // one listener's fault does not keep the others from running
    }
  }
}

/** Asks the server's status now; true when the server answered, even with an error. */
export async function checkServer(): Promise<boolean> {
  if (!hasToken()) return false;
  reachability.update((r) => ({ ...r, checking: true }));
  try {
    const status = (await api.status()) as ServerStatus | null;
    reachability.update((r) => ({ ...r, status }));
    return true;
  } catch (error) {
    return !isNetworkError(error);
  } finally {
    reachability.update((r) => ({ ...r, checking: false }));
  }
}

export function resetReachability(): void {
  reachability.update((r) => ({ ...r, reachable: null, status: null }));
}

let reachabilityStarted = false;
let countedTicks = 0;

/** Registers the hook, starts the ticker and the page listeners; once per page load. */
export function startReachabilityWatch(): void {
  if (reachabilityStarted) return;
  reachabilityStarted = true;
  setReachabilityHook(setReachable);
  setInterval(() => {
    if (!hasToken() || !pageVisible()) return;
    countedTicks += 1;
    if (get(reachability).reachable === false || countedTicks % TICKS_PER_CHECK === 0) {
      void checkServer();
    }
  }, REACH_TICK_MS);
  const checkWhenVisible = () => {
    if (pageVisible() && hasToken()) void checkServer();
  };
  onVisibilityChange(checkWhenVisible);
  onWindowEvent('online', checkWhenVisible);
  onWindowEvent('offline', () => {
    if (hasToken()) void checkServer();
  });
}

/** The settings page's line about the server ("server") or the transcription model ("model"). */
export function serverStatusLine(scope: 'server' | 'model'): { ok: boolean; text: string } {
  const { reachable, status } = get(reachability);
  if (reachable === false) return { ok: false, text: '병원 서버 연결 안 됨' };
  if (reachable === null || !status) return { ok: false, text: '서버 확인 중' };
  if (scope === 'server') return { ok: true, text: '병원 서버 연결됨' };
  if (status.stt?.engine === 'rtzr') return { ok: true, text: '받아쓰기 준비됨' };
  if (status.worker?.reachable === true) {
    return status.worker.models_loaded === true
      ? { ok: true, text: '모델 서버 연결됨' }
      : { ok: false, text: '모델 준비 중' };
  }
  return { ok: false, text: '모델 서버 연결 안 됨' };
}
