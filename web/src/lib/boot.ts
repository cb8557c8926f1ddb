// One boot per page load: the server client, the recorder and its wiring, the reachability watch
// and, with a stored login, the signed-in start work.

import { get, writable, type Readable } from 'svelte/store';
import { api, ApiClient, errorText, setApiClient } from './api';
import { BrowserRecorder } from './consultation/browser_recorder';
import { wireRecorderEvents } from './consultation/controller';
import { checkServer, startReachabilityWatch } from './consultation/reachability';
import { setRecorder } from './consultation/recorder';
import { restoreAtStart } from './consultation/restore';
import { appSettings, currentAuth, setAuth } from './settings';
import { pageShell } from './shell';

export interface BootState {
  ready: boolean;
  bootError: string | null;
}

const state = writable<BootState>({ ready: false, bootError: null });

export const bootState: Readable<BootState> = { subscribe: state.subscribe };

let booting: Promise<void> | null = null;

/** Starts the signed-in work in the background: the user refresh, the server check, the restore. */
export function startSignedIn(refreshUser: boolean): void {
  if (refreshUser) {
    api.me().then(
      (user) => {
        const { token } = get(appSettings);
        if (token) setAuth(token, user);
      },
      () => {},
    );
  }
  void Promise.resolve().then(checkServer).catch(() => {});
  void Promise.resolve().then(restoreAtStart).catch(() => {});
}

async function boot(): Promise<void> {
  try {
    setApiClient(new ApiClient({ getAuth: currentAuth, onUnauthorized: () => setAuth(null, null) }));
    if (pageShell) {
      const { DesktopRecorder } = await import('./consultation/desktop_recorder');
      const recorder = new DesktopRecorder({ getAuth: currentAuth }, pageShell);
      await recorder.init();
      setRecorder(recorder);
    } else {
      setRecorder(new BrowserRecorder());
    }
    wireRecorderEvents();
    startReachabilityWatch();
    if (get(appSettings).token) startSignedIn(true);
  } catch (error) {
    state.update((s) => ({ ...s, bootError: errorText(error) }));
  } finally {
    state.update((s) => ({ ...s, ready: true }));
  }
}

/** Boots once; every later call returns the same promise. */
export function bootApp(): Promise<void> {
  booting ??= boot();
  return booting;
}
