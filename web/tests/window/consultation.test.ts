// A whole consultation inside the real program's window, through the screen's own buttons: the
// private PulseAudio server's virtual microphone hears espeak-ng speech, the native side records,
// streams and uploads to the mock, the page finishes the encounter, shows the final transcript and
// makes the SOAP chart, which lands on the X clipboard. The water band is checked in the window's
// own WebGL while the voice is loud and after it has gone quiet.
// Needs tests/env/with-pulse.sh (and with-xvfb.sh, with-keyring.sh) around the run.

import { execFileSync } from 'node:child_process';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startMock, type MockServer } from '../mock';
import { programOutput, startWindow, type WindowApp } from './harness';
import { collectLevels, hasPulse, screenCard, SPEECH, speak, startRecordingHere, stripProfile, waitForLoudVoice } from './screen_helpers';

let mock: MockServer;
let app: WindowApp | null = null;

beforeAll(async () => {
  mock = await startMock();
});
afterAll(async () => {
  await mock?.close();
});
afterEach(async () => {
  await app?.stop();
  app = null;
});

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

    await startRecordingHere(a);
    expect(await a.run(screenCard)).toBe('live');
    await a.waitFor(() => document.querySelector('.water')?.getAttribute('data-renderer') === 'webgl');

    // The loud picture is taken while the level notifications say the voice is loud.
    await collectLevels(a);
    const quiet = await stripProfile(a, 'consultation-quiet');
    let spoken = false;
    const speech = speak(SPEECH).finally(() => (spoken = true));
    await waitForLoudVoice(a);
    // The band eases up frame by frame, which a loaded software renderer draws slowly: pictures are
    // taken while the voice lasts, and the highest band kept.
    let loud = await stripProfile(a, 'consultation-speaking');
    while (!spoken && loud.coverage <= quiet.coverage * 1.5) {
      const next = await stripProfile(a, 'consultation-speaking');
      if (next.coverage > loud.coverage) loud = next;
    }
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
