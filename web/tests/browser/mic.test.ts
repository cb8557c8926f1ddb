// The microphone check in Chromium with the fake bridge: the picker and the monitor, the level
// meter, the five-second test clip transcribed by the mock, and no microphone left open.

import { describe, expect, it } from 'vitest';
import { pagesSession } from './pages_session';
import { stillClock, type FakeAnswer } from './harness';

const s = pagesSession();

/** A 16 kHz mono 16-bit WAV of `samples` zeros, as the bytes the native side reads back. */
function wav(samples: number): number[] {
  const b = Buffer.alloc(44 + samples * 2);
  b.write('RIFF', 0, 'ascii');
  b.writeUInt32LE(36 + samples * 2, 4);
  b.write('WAVEfmt ', 8, 'ascii');
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(16000, 24);
  b.writeUInt32LE(32000, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36, 'ascii');
  b.writeUInt32LE(samples * 2, 40);
  return [...b];
}

const devices = [
  { id: 'usb', name: 'USB 마이크', is_default: false },
  { id: 'desk', name: '책상 마이크', is_default: true },
];
const clipAnswers: Record<string, FakeAnswer> = {
  clip_record_stop: { result: { file_path: '/data/clips/clip.wav', duration_sec: 5 } },
  read_file_bytes: { result: wav(1600) },
};
const recording = { recording_status: { result: { client_id: 'c1', encounter_id: 'e1', state: 'recording', elapsed_sec: 3 } } };

async function openMic(answers: Record<string, FakeAnswer> = {}, storage: Record<string, string> = {}, clock = false) {
  await s.open('/settings?s=mic', {
    storage: s.signedIn(storage),
    answers: { audio_list_inputs: { result: devices }, ...clipAnswers, ...answers },
    before: clock ? stillClock : undefined,
  });
  await s.page.getByLabel('녹음에 쓸 마이크').waitFor();
}
const select = () => s.page.getByLabel('녹음에 쓸 마이크');
const options = () => select().locator('option').allTextContents();
const monitorStarts = async () =>
  (await s.app.calls()).filter((c) => c.command === 'audio_start_monitor').map((c) => c.args.device_id);
const testButton = () => s.page.locator('.mic > button');

describe('the picker', () => {
  it.each([
    ['no device listed', [], null, ['기본 마이크'], '', null],
    ['nothing stored: the default device', devices, null, ['USB 마이크', '책상 마이크'], 'desk', null],
    ['a stored listed device', devices, 'usb', ['USB 마이크', '책상 마이크'], 'usb', 'usb'],
    ['a stored device that is gone: shown as missing', devices, 'old', ['연결되지 않은 마이크 (old)', 'USB 마이크', '책상 마이크'], 'old', 'old'],
  ])('%s', async (_name, listed, stored, shown, value, monitored) => {
    await openMic({ audio_list_inputs: { result: listed } }, stored ? { 'qv.mic_id': stored } : {});
    await expect.poll(monitorStarts).toEqual([monitored]);
    expect(await options()).toEqual(shown);
    expect(await select().inputValue()).toBe(value);
    expect(await s.page.getByText('전에 고른 마이크를 찾을 수 없어요.', { exact: false }).count()).toBe(stored === 'old' ? 1 : 0);
    expect(await s.page.title()).toBe('마이크 · Quorvel');
  });

  it('a missing microphone shows the native text until another is chosen', async () => {
    await openMic({ audio_start_monitor: { error: '고른 마이크를 찾을 수 없습니다.' } }, { 'qv.mic_id': 'old' });
    await expect.poll(() => s.page.getByRole('alert').textContent()).toBe('고른 마이크를 찾을 수 없습니다.');
    await s.page.screenshot({ path: 'build/shots/mic-missing.png' });
    await s.answer('audio_start_monitor', null);
    await select().selectOption('usb');
    await expect.poll(() => s.page.getByRole('alert').count()).toBe(0);
    expect(await options()).toEqual(['USB 마이크', '책상 마이크']);
    expect(await s.page.evaluate(() => localStorage.getItem('qv.mic_id'))).toBe('usb');
    expect(await monitorStarts()).toEqual(['old', 'usb']);
  });

  it('a device list that cannot be read says why and keeps the monitor going', async () => {
    await openMic({ audio_list_inputs: { error: '소리 장치 목록을 읽지 못했습니다.' }, audio_start_monitor: { error: '마이크를 열 수 없습니다.' } });
    await expect.poll(() => s.page.getByRole('alert').textContent()).toBe('마이크를 열 수 없습니다.');
    expect(await options()).toEqual(['기본 마이크']);
    expect(await monitorStarts()).toEqual([null]);
  });

  it('a device change lists again and restarts the monitor', async () => {
    await openMic();
    await expect.poll(monitorStarts).toEqual(['desk'].map(() => null));
    await s.answer('audio_list_inputs', { result: [devices[0]] });
    await s.page.evaluate(() => navigator.mediaDevices.dispatchEvent(new Event('devicechange')));
    await expect.poll(options).toEqual(['USB 마이크']);
    expect(await monitorStarts()).toEqual([null, null]);
  });

  it.each([
    ['the running recording known at once', false],
    ['the look for it answered after the devices are listed', true],
  ])('while a consultation runs, %s: disabled, the hint, and no monitor', async (_name, late) => {
    const status = recording.recording_status;
    await openMic({ recording_status: late ? { ...status, held: true } : status });
    if (late) {
      await expect.poll(async () => (await s.app.calls()).some((c) => c.command === 'audio_list_inputs')).toBe(true);
      await s.app.release('recording_status');
    }
    await expect.poll(() => s.page.getByText('녹음 중에는 마이크를 바꾸거나 시험할 수 없어요.').count()).toBe(1);
    expect(await select().isDisabled()).toBe(true);
    expect(await testButton().isDisabled()).toBe(true);
    if (!late) await s.page.screenshot({ path: 'build/shots/mic-busy.png' });
    expect(await monitorStarts()).toEqual([]);
  });
});

describe('the level meter', () => {
  const meter = () =>
    s.page.locator('.meter').evaluate((e) => [Number(e.getAttribute('data-percent')), e.querySelector('.level')!.textContent]);
  const level = (rms: number, peak = rms) => s.app.emit('audio://level', { rms, peak });

  it('jumps up, then falls 2.5 points per notification, also while the input stays at zero', async () => {
    await openMic();
    await s.app.waitForListener('audio://level');
    await level(0.5);
    await expect.poll(meter).toEqual([98, '적당함']);
    for (let i = 0; i < 20; i++) await level(0);
    await expect.poll(meter).toEqual([48, '적당함']);
    for (let i = 0; i < 20; i++) await level(0);
    await expect.poll(meter).toEqual([0, '소리 없음']);
    await level(0.99, 0.99);
    await expect.poll(meter).toEqual([100, '너무 큼']);
  });

  it.each([
    [0.0025, 0.1, '소리 없음', '--warn'],
    [0.0063, 0.1, '작음', '--warn'],
    [0.02, 0.1, '적당함', '--accent'],
    [0.99, 0.99, '너무 큼', '--warn'],
  ])('rms %d (peak %d) reads %s in %s', async (rms, peak, label, colour) => {
    await openMic();
    await s.app.waitForListener('audio://level');
    await level(rms, peak);
    await expect.poll(async () => (await meter())[1]).toBe(label);
    // The label's colour against the token's, both as the engine computes them.
    const [shown, token] = await s.page.locator('.meter .level').evaluate((el, name) => {
      const probe = document.createElement('span');
      probe.style.color = `var(${name})`;
      el.parentElement!.append(probe);
      const colours = [getComputedStyle(el).color, getComputedStyle(probe).color];
      probe.remove();
      return colours;
    }, colour);
    expect(shown).toBe(token);
  });
});

describe('the test recording', () => {
  const tests = async () => (await s.mock.requests()).filter((r) => r.method === 'POST' && r.path === '/api/v1/voice/test-recording');
  /** The held clock also holds the page's frames, which a move between sub-pages waits for: time is
   * moved a frame at a time until the page shows what is awaited. */
  async function framesUntil(text: string) {
    const shown = () => s.page.getByText(text).first().isVisible();
    for (let frame = 0; frame < 100 && !(await shown()); frame++) await s.page.clock.runFor(16);
    expect(await shown(), text).toBe(true);
  }

  it('counts down from 5, sends the clip, shows the transcript and asks for the monitor again', async () => {
    await openMic({}, {}, true);
    await expect.poll(monitorStarts).toEqual([null]);
    await testButton().dblclick();
    await expect.poll(() => testButton().textContent()).toBe('말해 보세요… 5');
    expect(await testButton().isDisabled()).toBe(true);
    await s.page.screenshot({ path: 'build/shots/mic-countdown.png' });
    for (const n of [4, 3, 2, 1]) {
      await s.page.clock.runFor(1_000);
      await expect.poll(() => testButton().textContent()).toBe(`말해 보세요… ${n}`);
    }
    expect(await s.commands()).not.toContain('clip_record_stop');
    await s.page.clock.runFor(1_000);
    await expect.poll(() => s.page.getByRole('status').filter({ hasText: '테스트 문장' }).count()).toBe(1);
    expect(await s.page.locator('.notice.blue').textContent()).toBe('테스트 문장');
    expect(await testButton().textContent()).toBe('5초 동안 녹음해서 확인하기');
    const names = await s.commands();
    expect(names.filter((c) => c === 'clip_record_start').length).toBe(1);
    expect(names.slice(names.indexOf('clip_record_start'))).toEqual([
      'clip_record_start',
      'clip_record_stop',
      'read_file_bytes',
      'audio_start_monitor',
    ]);
    const [sent] = await tests();
    expect(sent.parts).toMatchObject([{ name: 'file', filename: 'test.wav', type: 'audio/wav', size: 44 + 3200 }]);
    await s.page.screenshot({ path: 'build/shots/mic-result.png' });
  });

  it.each([
    ['the server hears nothing', {}, { voiceSilent: true }, null, '받아 적은 말이 없어요. 마이크에 대고 다시 말해 보세요.'],
    ['the clip cannot start', { clip_record_start: { error: '마이크를 열 수 없습니다.' } }, {}, '마이크를 열 수 없습니다.', null],
    ['the clip cannot be read', { read_file_bytes: { result: 'no bytes' } }, {}, '녹음 파일을 읽지 못했습니다.', null],
  ])('%s', async (_name, answers, config, toastText, result) => {
    await s.mock.config(config);
    await openMic(answers, {}, true);
    await testButton().click();
    await s.page.clock.runFor(5_000);
    if (toastText) await expect.poll(s.toasts).toContain(toastText);
    else await expect.poll(() => s.page.locator('.notice.blue').textContent()).toBe(result);
    await expect.poll(() => testButton().textContent()).toBe('5초 동안 녹음해서 확인하기');
    if ('clip_record_start' in answers) expect(await s.commands()).not.toContain('clip_record_stop');
  });

  it('keeps counting across sub-pages, without asking for the monitor while the picker is away', async () => {
    await openMic({}, {}, true);
    await testButton().click();
    await expect.poll(() => testButton().textContent()).toBe('말해 보세요… 5');
    await s.page.getByText('‹ 설정').click();
    await framesUntil('자주 고치는 말');
    const monitorsBefore = (await monitorStarts()).length;
    await s.page.clock.runFor(5_000);
    await expect.poll(async () => (await tests()).length).toBe(1);
    expect((await monitorStarts()).length).toBe(monitorsBefore);
    await s.page.getByText('마이크').first().click();
    await framesUntil('테스트 문장');
  });

  it('leaving the settings mid-countdown ends the clip at once, asks for no monitor and sends nothing', async () => {
    await openMic({}, {}, true);
    await testButton().click();
    await expect.poll(() => testButton().textContent()).toBe('말해 보세요… 5');
    const monitorsBefore = (await monitorStarts()).length;
    await s.page.getByText('‹ 설정').click();
    await framesUntil('‹ 돌아가기');
    await s.page.getByText('‹ 돌아가기').click();
    await framesUntil('녹음 시작');
    await expect.poll(s.path).toBe('/');
    await s.page.clock.runFor(200);
    await expect.poll(s.commands).toContain('clip_record_stop');
    await s.page.clock.runFor(10_000);
    await s.page.waitForTimeout(300);
    const names = await s.commands();
    expect(names.slice(names.indexOf('clip_record_start'))).toContain('audio_stop_monitor');
    expect((await monitorStarts()).length).toBe(monitorsBefore);
    expect((await tests()).length).toBe(0);
  });
});
