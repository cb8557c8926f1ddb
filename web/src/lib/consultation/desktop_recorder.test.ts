import { describe, expect, it, vi } from 'vitest';
import { callCommand, DesktopRecorder, toBlob } from './desktop_recorder';
import { desktopServices } from '../desktop_services';
import { Emitter, RecorderError } from './emitter';
import { activeRecorder, setRecorder } from './recorder';
import { findShell, type Shell } from '../shell';

/** A scripted shell: answers commands from a table and delivers events on demand. */
function fakeShell(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const shell: Shell = {
    async invoke(command, args = {}) {
      calls.push([command, args]);
      const answer = answers[command];
      if (!answer) return null;
      return answer(args);
    },
    async listen(event, handler) {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
  };
  const deliver = (event: string, payload: unknown) => handlers.get(event)?.(payload);
  return { shell, calls, handlers, deliver };
}

function reject(reason: unknown) {
  return () => Promise.reject(reason);
}

async function recorderOver(answers: Parameters<typeof fakeShell>[0] = {}, token = 'tok') {
  const fake = fakeShell(answers);
  const auth = { serverUrl: 'https://clinic.kr', token };
  const recorder = new DesktopRecorder({ getAuth: () => ({ ...auth }) }, fake.shell);
  await recorder.init();
  return { ...fake, recorder, auth };
}

describe('notifications', () => {
  const rows: Array<[string, string, unknown]> = [
    ['audio://level', 'level', { rms: 0.2, peak: 0.5 }],
    ['recording://state', 'state', { state: 'paused', elapsed_sec: 12.5 }],
    ['live://connection', 'connection', { connected: true }],
    ['live://message', 'message', { type: 'ready' }],
    ['upload://state', 'upload', { client_id: 'c', encounter_id: 'e', state: 'done', error: null }],
    ['recording://error', 'error', { code: 'device_lost', message: '마이크 연결이 끊겼습니다.' }],
  ];
  it.each(rows)('%s becomes %s with the payload as sent', async (event, name, payload) => {
    const { recorder, deliver } = await recorderOver();
    const seen = vi.fn();
    recorder.on(name as 'level', seen);
    deliver(event, payload);
    expect(seen).toHaveBeenCalledExactlyOnceWith(payload);
  });

  it('subscribes to the six events once, at init', async () => {
    const { handlers } = await recorderOver();
    expect([...handlers.keys()].sort()).toEqual(rows.map((r) => r[0]).sort());
  });

  it('reads a live message given as JSON text like the object itself', async () => {
    const { recorder, deliver } = await recorderOver();
    const seen = vi.fn();
    recorder.on('message', seen);
    const message = { type: 'utterance', utterance: { id: 'u1', text: '네' } };
    deliver('live://message', JSON.stringify(message));
    deliver('live://message', message);
    deliver('live://message', 'not json');
    expect(seen.mock.calls).toEqual([[message], [message]]);
  });

  it('fails init when a subscription fails', async () => {
    const fake = fakeShell();
    fake.shell.listen = async (event) => {
      if (event === 'upload://state') throw 'Command event.listen not allowed by ACL';
      return () => {};
    };
    const recorder = new DesktopRecorder({ getAuth: () => ({ serverUrl: '', token: null }) }, fake.shell);
    await expect(recorder.init()).rejects.toBe('Command event.listen not allowed by ACL');
  });
});

describe('commands', () => {
  it('stops the level monitor first, even when that fails, then starts with the auth of that moment', async () => {
    const { recorder, calls, auth } = await recorderOver({
      audio_stop_monitor: reject('모니터 오류'),
      recording_start: () => ({ client_id: 'c1' }),
    });
    auth.token = 'changed';
    await expect(recorder.start({ encounterId: 'e1', deviceId: null })).resolves.toEqual({ clientId: 'c1' });
    expect(calls).toEqual([
      ['audio_stop_monitor', {}],
      ['recording_start', { encounter_id: 'e1', device_id: null, server_url: 'https://clinic.kr', token: 'changed' }],
    ]);
  });

  it('maps results to camelCase and passes lists through', async () => {
    const inputs = [{ id: 'm1', name: '마이크', is_default: true }];
    const pending = [{ client_id: 'c', encounter_id: 'e', duration_sec: 3, created_at: 't', attempts: 1, last_error: null }];
    const { recorder, calls } = await recorderOver({
      recording_stop: () => ({ client_id: 'c1', duration_sec: 4.5, file_path: '/x.wav' }),
      recording_status: () => ({ client_id: 'c1', encounter_id: 'e1', state: 'paused', elapsed_sec: 2 }),
      audio_list_inputs: () => inputs,
      uploads_pending: () => pending,
    });
    expect(await recorder.stop()).toEqual({ clientId: 'c1', durationSec: 4.5 });
    expect(await recorder.status()).toEqual({ clientId: 'c1', encounterId: 'e1', state: 'paused', elapsedSec: 2 });
    expect(await recorder.listInputs()).toEqual(inputs);
    expect(await recorder.pendingUploads()).toEqual(pending);
    await recorder.retryUploads();
    await recorder.discardUpload('c9');
    await recorder.startMonitor('m1');
    await recorder.startClip(null);
    expect(calls.slice(4)).toEqual([
      ['uploads_retry', { server_url: 'https://clinic.kr', token: 'tok' }],
      ['uploads_discard', { client_id: 'c9' }],
      ['audio_start_monitor', { device_id: 'm1' }],
      ['clip_record_start', { device_id: null }],
    ]);
  });

  it('gives null for the status when no recording runs', async () => {
    const { recorder } = await recorderOver({ recording_status: () => null });
    expect(await recorder.status()).toBeNull();
  });

  it('reads the clip file after stopping the clip', async () => {
    const bytes = new Uint8Array([82, 73, 70, 70]);
    const { recorder, calls } = await recorderOver({
      clip_record_stop: () => ({ file_path: 'clips/clip_1.wav', duration_sec: 5 }),
      read_file_bytes: () => bytes.buffer,
    });
    const clip = await recorder.stopClip();
    expect(clip.durationSec).toBe(5);
    expect(clip.blob.type).toBe('audio/wav');
    expect(new Uint8Array(await clip.blob.arrayBuffer())).toEqual(bytes);
    expect(calls.at(-1)).toEqual(['read_file_bytes', { file_path: 'clips/clip_1.wav' }]);
  });

  const failures: Array<[string, unknown, string]> = [
    ['a text', '진행 중인 녹음이 없습니다.', '진행 중인 녹음이 없습니다.'],
    ['an error', new Error('m'), 'm'],
    ['a shell refusal', 'Command recording_stop not allowed by ACL', 'Command recording_stop not allowed by ACL'],
    ['an object without a message', {}, '앱에서 오류가 났습니다.'],
    ['a number', 42, '앱에서 오류가 났습니다.'],
    ['nothing', undefined, '앱에서 오류가 났습니다.'],
  ];
  it.each(failures)('turns a rejection with %s into a RecorderError', async (_name, reason, text) => {
    const { shell } = fakeShell({ recording_stop: reject(reason) });
    const error = (await callCommand(shell, 'recording_stop').catch((e) => e)) as RecorderError;
    expect(error).toBeInstanceOf(RecorderError);
    expect(error.name).toBe('RecorderError');
    expect(error.message).toBe(text);
  });

  const operations: Array<[string, (r: DesktopRecorder) => Promise<unknown>, string]> = [
    ['listInputs', (r) => r.listInputs(), 'audio_list_inputs'],
    ['startMonitor', (r) => r.startMonitor(null), 'audio_start_monitor'],
    ['stopMonitor', (r) => r.stopMonitor(), 'audio_stop_monitor'],
    ['start', (r) => r.start({ encounterId: 'e', deviceId: null }), 'recording_start'],
    ['stop', (r) => r.stop(), 'recording_stop'],
    ['status', (r) => r.status(), 'recording_status'],
    ['pendingUploads', (r) => r.pendingUploads(), 'uploads_pending'],
    ['retryUploads', (r) => r.retryUploads(), 'uploads_retry'],
    ['discardUpload', (r) => r.discardUpload('c'), 'uploads_discard'],
    ['startClip', (r) => r.startClip(null), 'clip_record_start'],
    ['stopClip', (r) => r.stopClip(), 'clip_record_stop'],
  ];
  it.each(operations)('%s fails with the native text of %s', async (_name, run, command) => {
    const { recorder } = await recorderOver({ [command]: reject('실패했습니다.') });
    await expect(run(recorder)).rejects.toEqual(new RecorderError('실패했습니다.'));
  });

  it('fails stopClip when reading the file fails', async () => {
    const { recorder } = await recorderOver({
      clip_record_stop: () => ({ file_path: 'x', duration_sec: 1 }),
      read_file_bytes: reject('파일을 찾을 수 없습니다.'),
    });
    await expect(recorder.stopClip()).rejects.toEqual(new RecorderError('파일을 찾을 수 없습니다.'));
  });
});

describe('toBlob', () => {
  const buffer = new Uint8Array(32).map((_, i) => i).buffer;
  it.each([
    ['a buffer', buffer, [...new Uint8Array(buffer)]],
    ['a view onto part of a larger buffer', new Uint8Array(buffer, 4, 8), [4, 5, 6, 7, 8, 9, 10, 11]],
    ['a 16-bit view', new Int16Array(buffer, 2, 1), [2, 3]],
    ['an array of numbers', [0, 255], [0, 255]],
  ])('takes %s', async (_name, data, want) => {
    const blob = toBlob(data, 'audio/wav');
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual(want);
  });

  it.each([['abc'], [null], [{}], [[1, 'a']]])('refuses %j', (data) => {
    expect(() => toBlob(data, 'audio/wav')).toThrow(new RecorderError('녹음 파일을 읽지 못했습니다.'));
  });
});

describe('Emitter', () => {
  it('runs this emit over the handlers as they were when it began', () => {
    const emitter = new Emitter();
    const seen: string[] = [];
    let offB = () => {};
    emitter.on('x', () => {
      seen.push('a');
      offB();
      emitter.on('x', () => seen.push('late'));
    });
    offB = emitter.on('x', () => seen.push('b'));
    emitter.emit('x', 1);
    expect(seen).toEqual(['a', 'b']);
  });

  it('goes on after a handler that throws and removes exactly one handler', () => {
    const emitter = new Emitter();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: number[] = [];
    emitter.on('x', () => {
      throw new Error('boom');
    });
    const handler = (v: number) => seen.push(v);
    const off = emitter.on('x', handler);
    emitter.on('x', (v: number) => seen.push(v * 10));
    emitter.emit('x', 1);
    off();
    emitter.emit('x', 2);
    expect(seen).toEqual([1, 10, 20]);
    expect(error).toHaveBeenCalledTimes(2);
    error.mockRestore();
  });
});

describe('activeRecorder', () => {
  it('refuses to be used before it is set, then forwards with methods bound', async () => {
    setRecorder(null);
    expect(() => activeRecorder.status).toThrow('앱이 아직 준비되지 않았습니다.');
    const { recorder } = await recorderOver({ recording_status: () => null });
    setRecorder(recorder);
    const { status } = activeRecorder;
    await expect(status()).resolves.toBeNull();
    expect(activeRecorder.supportsNoiseSuppression).toBe(false);
    setRecorder(null);
  });
});

describe('desktop services', () => {
  it('call nothing outside the shell', async () => {
    const services = desktopServices(null);
    expect(await services.writeClipboardText('x')).toBe(false);
    expect(await services.getSavedLogin()).toBeNull();
    expect(await services.storeSavedLogin({ username: 'a', password: 'b' })).toBe(false);
    await expect(services.setWindowOnTop(true)).resolves.toBeUndefined();
    await expect(services.deleteSavedLogin()).resolves.toBeUndefined();
  });

  it('swallow every failure', async () => {
    const { shell } = fakeShell(
      Object.fromEntries(
        ['window_set_always_on_top', 'clipboard_write_text', 'credential_get', 'credential_set', 'credential_delete'].map(
          (c) => [c, reject('실패')],
        ),
      ),
    );
    const services = desktopServices(shell);
    expect(await services.writeClipboardText('x')).toBe(false);
    expect(await services.getSavedLogin()).toBeNull();
    expect(await services.storeSavedLogin({ username: 'a', password: 'b' })).toBe(false);
    await expect(services.setWindowOnTop(false)).resolves.toBeUndefined();
    await expect(services.deleteSavedLogin()).resolves.toBeUndefined();
  });

  it('pass arguments and results through the shell', async () => {
    const { shell, calls } = fakeShell({
      credential_get: () => ({ username: 'kim', password: 'pw' }),
    });
    const services = desktopServices(shell);
    expect(await services.getSavedLogin()).toEqual({ username: 'kim', password: 'pw' });
    expect(await services.writeClipboardText('S: 기침')).toBe(true);
    expect(await services.storeSavedLogin({ username: 'kim', password: 'pw' })).toBe(true);
    await services.setWindowOnTop(false);
    expect(calls.slice(1)).toEqual([
      ['clipboard_write_text', { text: 'S: 기침' }],
      ['credential_set', { username: 'kim', password: 'pw' }],
      ['window_set_always_on_top', { on: false }],
    ]);
  });
});

describe('findShell', () => {
  it('finds nothing in a plain page', () => {
    expect(findShell({})).toBeNull();
    expect(findShell(undefined)).toBeNull();
  });

  it('adapts the injected bridge: payloads to handlers, unlisten through the bridge', async () => {
    const unlisten = vi.fn();
    let deliver: (d: { event: string; payload: unknown }) => void = () => {};
    const injected = {
      invoke: vi.fn(async () => 'answer'),
      listen: vi.fn(async (_event: string, handler: typeof deliver) => {
        deliver = handler;
        return unlisten;
      }),
      unlisten: vi.fn(),
    };
    const shell = findShell({ __QUORVEL__: injected })!;
    await expect(shell.invoke('recording_status')).resolves.toBe('answer');
    expect(injected.invoke).toHaveBeenCalledWith('recording_status', {});
    const seen = vi.fn();
    const off = await shell.listen('audio://level', seen);
    deliver({ event: 'audio://level', payload: { rms: 0.1 } });
    expect(seen).toHaveBeenCalledWith({ rms: 0.1 });
    off();
    await vi.waitFor(() => expect(unlisten).toHaveBeenCalledOnce());
  });
});
