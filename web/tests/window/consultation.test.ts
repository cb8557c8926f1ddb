// A whole consultation inside the real program's window, through the screen's own buttons: the
// private PulseAudio server's virtual microphone hears espeak-ng speech, the native side records,
// streams and uploads to the mock, the page finishes the encounter, shows the final transcript and
// makes the SOAP chart, which lands on the X clipboard. The water band is checked in the window's
// own WebGL while the voice is loud and after it has gone quiet.
// Needs tests/env/with-pulse.sh (and with-xvfb.sh, with-keyring.sh) around the run.

import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startMock, type MockServer } from '../mock';
import { waterProfile, type WaterProfile } from '../water_checks';
import { programOutput, startWindow, type WindowApp } from './harness';

const hasPulse = Boolean(process.env.PULSE_SERVER);

let mock: MockServer;
let app: WindowApp | null = null;
let scratch = '';

beforeAll(async () => {
  mock = await startMock({ finalizeDelayMs: 500, chartDelayMs: 1_000 });
  scratch = mkdtempSync(path.join(tmpdir(), 'quorvel-speech-'));
});
afterAll(async () => {
  await mock?.close();
  rmSync(scratch, { recursive: true, force: true });
});
afterEach(async () => {
  await app?.stop();
  app = null;
});

/** Speech into the virtual microphone: espeak-ng writes it, paplay plays it into "speaker". */
function speak(text: string): Promise<void> {
  const file = path.join(scratch, `speech-${Date.now()}.wav`);
  execFileSync('espeak-ng', ['-v', 'ko', '-s', '130', '-w', file, text]);
  const player = spawn('paplay', ['-d', 'speaker', file], { stdio: 'ignore' });
  return new Promise((resolve, reject) => {
    player.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`paplay ended with ${code}`))));
    player.once('error', reject);
  });
}

const card = () => (document.querySelector('[data-testid=working-screen]') as HTMLElement | null)?.dataset.card ?? '';

async function stripProfile(a: WindowApp, name: string): Promise<WaterProfile> {
  await a.run(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(null)))));
  const rect = await a.run(() => {
    const r = (document.querySelector('.strip') as HTMLElement).getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });
  const file = await a.screenshot(name);
  const png = (await import('node:fs')).readFileSync(file).toString('base64');
  // The card's own colour, just left of the strip, is what "nothing drawn" looks like.
  return a.run(waterProfile, { png, rect, background: null });
}

describe.skipIf(!hasPulse)('a consultation in the program window', () => {
  it('records speech, shows the live lines and the band, finishes, and copies the SOAP chart to the clipboard', async () => {
    await mock.reset();
    await mock.config({ finalizeDelayMs: 500, chartDelayMs: 1_000 });
    const token = await mock.login();
    app = await startWindow({ storage: { 'qv.server_url': mock.url, 'qv.token': token } });
    const a = app;
    await a.open('/');
    await a.waitFor(() => document.querySelector('[data-testid=working-screen]')?.getAttribute('data-card') === 'welcome');
    await a.screenshot('consultation-idle');

    await a.clickButton('녹음 시작');
    await a.waitFor(() => document.querySelector('[data-testid=big-button]')?.textContent?.trim() === '녹음 끝' &&
      !(document.querySelector('[data-testid=big-button]') as HTMLButtonElement).disabled, 20_000);
    expect(await a.run(card)).toBe('live');
    await a.waitFor(() => document.querySelector('.water')?.getAttribute('data-renderer') === 'webgl');

    // The level notifications as the page gets them, to take the loud picture while the voice is loud.
    await a.run(async () => {
      const w = window as unknown as { levels: number[]; __QUORVEL__: { listen(e: string, h: (d: { payload: { rms: number } }) => void): Promise<unknown> } };
      w.levels = [];
      await w.__QUORVEL__.listen('audio://level', (d) => w.levels.push(d.payload.rms));
    });
    const quiet = await stripProfile(a, 'consultation-quiet');
    const speech = speak('안녕하세요. 어디가 불편해서 오셨어요? 며칠 전부터 기침이 나고 열이 조금 있어요. 목도 아프고 밤에 잠을 잘 못 자요.');
    await a.waitFor(() => {
      const levels = (window as unknown as { levels: number[] }).levels.slice(-4);
      return levels.length === 4 && levels.every((rms) => rms > 0.05);
    }, 15_000);
    const loud = await stripProfile(a, 'consultation-speaking');
    await speech;
    await a.waitFor(() => document.querySelectorAll('[data-testid=live-list] p:not(.placeholder)').length >= 2, 20_000);
    await a.screenshot('consultation-recording');
    expect(quiet.coverage).toBeGreaterThan(0.05);
    const levels = await a.run(() => (window as unknown as { levels: number[] }).levels);
    expect(loud.coverage, JSON.stringify({ quiet, loud, max: Math.max(...levels) })).toBeGreaterThan(quiet.coverage * 1.5);
    expect(await a.run(() => document.querySelector('[data-testid=status]')?.textContent?.trim())).toBe('녹음 중');

    await a.clickButton('녹음 끝');
    await a.waitFor(() => document.querySelector('[data-testid=working-screen]')?.getAttribute('data-card') === 'transcript', 40_000);
    await a.screenshot('consultation-transcript');
    const words = await a.run(() => document.querySelector('.utterances')?.textContent ?? '');
    expect(words).toContain('말씀');

    await a.clickButton('SOAP 차트');
    await a.waitFor(() => (document.querySelector('.card')?.textContent ?? '').includes('✓ 복사됐어요'), 30_000);
    await a.screenshot('consultation-chart');

    const encounter = (await mock.requests()).find((r) => r.method === 'POST' && /\/recordings$/.test(r.path))!.path.split('/')[4];
    const charts = (await (await fetch(`${mock.url}/api/v1/encounters/${encounter}/charts`, { headers: { Authorization: `Bearer ${token}` } })).json()) as {
      soap_text: string;
    };
    expect(charts.soap_text).toContain('\n');
    const pasted = execFileSync('xclip', ['-o', '-selection', 'clipboard'], { timeout: 10_000 });
    expect(pasted.equals(Buffer.from(charts.soap_text, 'utf8')), `${pasted.toString('utf8')}\n--- program\n${programOutput(a).slice(-2000)}`).toBe(true);
  }, 180_000);
});
