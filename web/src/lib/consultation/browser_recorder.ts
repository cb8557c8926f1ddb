// The recorder of a plain browser (no desktop shell): it listens to nothing and refuses every
// operation with the desktop-only text, so the pages load and say that recording needs the app.

import { RecorderError } from './emitter';
import type { Recorder } from './recorder';

export const DESKTOP_ONLY = '데스크톱 앱 안에서만 쓸 수 있습니다.';

const refuse = (): Promise<never> => Promise.reject(new RecorderError(DESKTOP_ONLY));

export class BrowserRecorder implements Recorder {
  readonly supportsNoiseSuppression = false;
  async init(): Promise<void> {}
  on(): () => void {
    return () => {};
  }
  listInputs = refuse;
  startMonitor = refuse;
  stopMonitor = refuse;
  start = refuse;
  stop = refuse;
  status = refuse;
  pendingUploads = refuse;
  retryUploads = refuse;
  discardUpload = refuse;
  startClip = refuse;
  stopClip = refuse;
}
