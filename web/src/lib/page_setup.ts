// Wires the server client and, inside the desktop shell, the recorder, once per page load.

import { ApiClient, setApiClient } from './api';
import { DesktopRecorder } from './desktop_recorder';
import { setRecorder } from './recorder';
import { currentAuth, setAuth } from './settings';
import { pageShell } from './shell';

let ready: Promise<void> | null = null;

/** Resolves once `api` and, in the shell, `activeRecorder` can be used; rejects when a subscription fails. */
export function setUpPage(): Promise<void> {
  ready ??= (async () => {
    setApiClient(new ApiClient({ getAuth: currentAuth, onUnauthorized: () => setAuth(null, null) }));
    if (pageShell) {
      const recorder = new DesktopRecorder({ getAuth: currentAuth }, pageShell);
      await recorder.init();
      setRecorder(recorder);
    }
  })();
  return ready;
}
