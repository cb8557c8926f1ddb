// Helpers of the in-window tests of the working screen: speech into the private PulseAudio
// server's virtual microphone, the level notifications as the page gets them, and the water band
// of the recording strip read from a screenshot of the window.

import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { waterProfile, type WaterProfile } from '../water_checks';
import type { WindowApp } from './harness';

export const hasPulse = Boolean(process.env.PULSE_SERVER);

/** Speech into the virtual microphone: espeak-ng writes it, paplay plays it into "speaker". */
export async function speak(text: string): Promise<void> {
  const dir = mkdtempSync(path.join(tmpdir(), 'quorvel-speech-'));
  const file = path.join(dir, 'speech.wav');
  try {
    execFileSync('espeak-ng', ['-v', 'ko', '-s', '130', '-w', file, text]);
    const player = spawn('paplay', ['-d', 'speaker', file], { stdio: 'ignore' });
    await new Promise<void>((resolve, reject) => {
      player.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`paplay ended with ${code}`))));
      player.once('error', reject);
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export const SPEECH = '안녕하세요. 어디가 불편해서 오셨어요? 며칠 전부터 기침이 나고 열이 조금 있어요. 목도 아프고 밤에 잠을 잘 못 자요.';

/** From now on the page keeps the rms of every level notification in window.levels. */
export async function collectLevels(app: WindowApp): Promise<void> {
  await app.run(async () => {
    const w = window as unknown as {
      levels: number[];
      __QUORVEL__: { listen(e: string, h: (d: { payload: { rms: number } }) => void): Promise<unknown> };
    };
    w.levels = [];
    await w.__QUORVEL__.listen('audio://level', (d) => w.levels.push(d.payload.rms));
  });
}

/** Waits until the last few level notifications are all loud. */
export function waitForLoudVoice(app: WindowApp): Promise<unknown> {
  return app.waitFor(() => {
    const levels = (window as unknown as { levels: number[] }).levels.slice(-4);
    return levels.length === 4 && levels.every((rms) => rms > 0.05);
  }, 15_000);
}

/** The water band of the recording strip, from a screenshot of the window kept as `name`. */
export async function stripProfile(app: WindowApp, name: string): Promise<WaterProfile> {
  const rect = await app.run(() => {
    const r = (document.querySelector('.strip') as HTMLElement).getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });
  const file = await app.screenshot(name);
  const png = readFileSync(file).toString('base64');
  // The strip's left edge is outside the band: its colour is what "nothing drawn" looks like.
  return app.run(waterProfile, { png, rect, background: null });
}

export const screenCard = () =>
  (document.querySelector('[data-testid=working-screen]') as HTMLElement | null)?.dataset.card ?? '';

/** "녹음 시작" on the screen, until the stop button can be pressed. */
export async function startRecordingHere(app: WindowApp): Promise<void> {
  await app.clickButton('녹음 시작');
  await app.waitFor(() => {
    const big = document.querySelector('[data-testid=big-button]') as HTMLButtonElement | null;
    return big?.textContent?.trim() === '녹음 끝' && !big.disabled;
  }, 20_000);
}
