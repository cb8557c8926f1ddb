// The recorder inside the desktop shell: recorder operations become native commands, the six native
// events become recorder notifications.

import { Emitter, RecorderError, type Handler } from './emitter';
import type {
  InputDevice,
  NotificationName,
  PendingUpload,
  Recorder,
  RecorderNotifications,
  RecordingStatus,
} from './recorder';
import type { Shell } from '../shell';

export interface RecorderAuth {
  serverUrl: string;
  token: string | null;
}

/** Shell event name → recorder notification. */
export const recorderEvents: ReadonlyArray<readonly [string, NotificationName]> = [
  ['audio://level', 'level'],
  ['recording://state', 'state'],
  ['live://connection', 'connection'],
  ['live://message', 'message'],
  ['upload://state', 'upload'],
  ['recording://error', 'error'],
];

const COMMAND_FAILED = '앱에서 오류가 났습니다.';
const UNREADABLE_CLIP = '녹음 파일을 읽지 못했습니다.';

/** The text of a rejected command: the rejection when it is text, else an error's message. */
function rejectionText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === 'object' && typeof (reason as Error).message === 'string') {
    return (reason as Error).message;
  }
  return COMMAND_FAILED;
}

/** Calls a command; any rejection becomes a RecorderError with the native side's text. */
export async function callCommand(
  shell: Shell,
  name: string,
  args: Record<string, unknown> = {},
): Promise<unknown> {
  try {
    return await shell.invoke(name, args);
  } catch (reason) {
    throw new RecorderError(rejectionText(reason));
  }
}

/** Bytes from a command's raw answer, as a blob; a typed view contributes exactly its viewed bytes. */
export function toBlob(data: unknown, type: string): Blob {
  if (data instanceof ArrayBuffer) return new Blob([data], { type });
  if (ArrayBuffer.isView(data)) {
    const bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength).slice();
    return new Blob([bytes], { type });
  }
  if (Array.isArray(data) && data.every((n) => typeof n === 'number')) {
    return new Blob([Uint8Array.from(data)], { type });
  }
  throw new RecorderError(UNREADABLE_CLIP);
}

function record(value: unknown): Record<string, unknown> {
  return value && typeof value === 'object' ? (value as Record<string, unknown>) : {};
}

export class DesktopRecorder implements Recorder {
  readonly supportsNoiseSuppression = false;
  private readonly emitter = new Emitter();
  private unsubscribe: Array<() => void> = [];

  /** `getAuth` is read at the moment of each command that needs the server address and token. */
  constructor(
    private readonly deps: { getAuth: () => RecorderAuth },
    private readonly shell: Shell,
  ) {}

  /** Subscribes to the six events at once; fails when any subscription fails. */
  async init(): Promise<void> {
    this.unsubscribe = await Promise.all(
      recorderEvents.map(([event, name]) =>
        this.shell.listen(event, (payload) => this.deliver(name, payload)),
      ),
    );
  }

  on<N extends NotificationName>(name: N, handler: Handler<RecorderNotifications[N]>): () => void {
    return this.emitter.on(name, handler);
  }

  private deliver(name: NotificationName, payload: unknown): void {
    if (name === 'message' && typeof payload === 'string') {
      try {
        payload = JSON.parse(payload);
      } catch {
        return; // not a message the page can read
      }
    }
    this.emitter.emit(name, payload);
  }

  private call(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    return callCommand(this.shell, name, args);
  }

  async listInputs(): Promise<InputDevice[]> {
    return (await this.call('audio_list_inputs')) as InputDevice[];
  }

  async startMonitor(deviceId: string | null): Promise<void> {
    await this.call('audio_start_monitor', { device_id: deviceId });
  }

  async stopMonitor(): Promise<void> {
    await this.call('audio_stop_monitor');
  }

  async start({
    encounterId,
    deviceId,
  }: {
    encounterId: string;
    deviceId: string | null;
  }): Promise<{ clientId: string }> {
    // The microphone is free only once the level monitor lets go of it.
    await this.call('audio_stop_monitor').catch(() => {});
    const { serverUrl, token } = this.deps.getAuth();
    const answer = record(
      await this.call('recording_start', {
        encounter_id: encounterId,
        device_id: deviceId,
        server_url: serverUrl,
        token,
      }),
    );
    return { clientId: answer.client_id as string };
  }

  async stop(): Promise<{ clientId: string; durationSec: number }> {
    const answer = record(await this.call('recording_stop'));
    return { clientId: answer.client_id as string, durationSec: answer.duration_sec as number };
  }

  async status(): Promise<RecordingStatus | null> {
    const answer = await this.call('recording_status');
    if (answer === null || answer === undefined) return null;
    const s = record(answer);
    return {
      clientId: s.client_id as string,
      encounterId: s.encounter_id as string,
      state: s.state as RecordingStatus['state'],
      elapsedSec: s.elapsed_sec as number,
    };
  }

  async pendingUploads(): Promise<PendingUpload[]> {
    return (await this.call('uploads_pending')) as PendingUpload[];
  }

  async retryUploads(): Promise<void> {
    const { serverUrl, token } = this.deps.getAuth();
    await this.call('uploads_retry', { server_url: serverUrl, token });
  }

  async discardUpload(clientId: string): Promise<void> {
    await this.call('uploads_discard', { client_id: clientId });
  }

  async startClip(deviceId: string | null): Promise<void> {
    await this.call('clip_record_start', { device_id: deviceId });
  }

  async stopClip(): Promise<{ blob: Blob; durationSec: number }> {
    const clip = record(await this.call('clip_record_stop'));
    const bytes = await this.call('read_file_bytes', { file_path: clip.file_path });
    return { blob: toBlob(bytes, 'audio/wav'), durationSec: clip.duration_sec as number };
  }
}
