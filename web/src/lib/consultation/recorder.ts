// What pages and controllers use of a recorder, and the page's one shared recorder.

import type { Handler } from './emitter';

export interface InputDevice {
  id: string;
  name: string;
  is_default: boolean;
}

export interface PendingUpload {
  client_id: string;
  encounter_id: string;
  duration_sec: number;
  created_at: string;
  attempts: number;
  last_error: string | null;
}

export interface RecordingStatus {
  clientId: string;
  encounterId: string;
  state: 'recording' | 'paused';
  elapsedSec: number;
}

/** Notification payloads, in the native side's snake_case. */
export interface RecorderNotifications {
  level: { rms: number | null; peak: number | null };
  state: { state: 'recording' | 'paused' | 'stopped'; elapsed_sec: number };
  connection: { connected: boolean };
  message: Record<string, unknown>;
  upload: {
    client_id: string;
    encounter_id: string;
    state: 'pending' | 'uploading' | 'done' | 'failed';
    error: string | null;
  };
  error: { code: string; message: string };
}

export type NotificationName = keyof RecorderNotifications;

export interface Recorder {
  readonly supportsNoiseSuppression: boolean;
  init(): Promise<void>;
  on<N extends NotificationName>(name: N, handler: Handler<RecorderNotifications[N]>): () => void;
  listInputs(): Promise<InputDevice[]>;
  startMonitor(deviceId: string | null): Promise<void>;
  stopMonitor(): Promise<void>;
  start(args: { encounterId: string; deviceId: string | null }): Promise<{ clientId: string }>;
  stop(): Promise<{ clientId: string; durationSec: number }>;
  status(): Promise<RecordingStatus | null>;
  pendingUploads(): Promise<PendingUpload[]>;
  retryUploads(): Promise<void>;
  discardUpload(clientId: string): Promise<void>;
  startClip(deviceId: string | null): Promise<void>;
  stopClip(): Promise<{ blob: Blob; durationSec: number }>;
}

const NOT_READY = '앱이 아직 준비되지 않았습니다.';

let current: Recorder | null = null;

/** Boot sets the recorder once it is ready. */
export function setRecorder(recorder: Recorder | null): void {
  current = recorder;
}

/**
 * The shared recorder as pages reach it: reading a member before `setRecorder` throws; methods are
 * bound to the recorder; other members pass through.
 */
export const activeRecorder: Recorder = new Proxy({} as Recorder, {
  get(_target, key) {
    if (!current) throw new Error(NOT_READY);
    const value = Reflect.get(current, key, current);
    return typeof value === 'function' ? value.bind(current) : value;
  },
});
