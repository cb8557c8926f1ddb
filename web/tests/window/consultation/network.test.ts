// What the working screen says while the clinic server misbehaves, with the real native recorder,
// live stream and upload queue behind it: each kind of failed upload shows its own text on the
// failure card until the queue's own retry gets the recording through (exactly once), an outage
// marks the server unreachable, and a live connection cut while recording says so and recovers.
// Needs tests/env/with-pulse.sh, with-keyring.sh and with-xvfb.sh around the run.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startMock, type MockOverride, type MockServer } from '../../mock';
import { programOutput, startWindow, type WindowApp } from '../harness';
import { hasPulse, screenCard, SPEECH, speak, startRecordingHere } from '../screen_helpers';

let mock: MockServer;
let app: WindowApp;

beforeAll(async () => {
  if (!hasPulse) return;
  mock = await startMock();
  await mock.config({ finalizeDelayMs: 200 });
  app = await startWindow({ storage: { 'qv.server_url': mock.url, 'qv.token': await mock.login() } });
  await app.open('/');
  await app.waitFor(() => document.querySelector('[data-testid=working-screen]')?.getAttribute('data-card') === 'welcome');
});
afterAll(async () => {
  await app?.stop();
  await mock?.close();
});

const text = (css: string) => app.run((c: string) => document.querySelector(c)?.textContent?.trim() ?? null, css);
const failureCard = () =>
  app.run(() => [...document.querySelectorAll('[data-testid=card-failure] p')].map((p) => p.textContent?.trim()));
const footer = () => text('[data-testid=status]');
const uploads = async () =>
  (await mock.requests()).filter((r) => r.method === 'POST' && /\/recordings$/.test(r.path)).map((r) => r.status);

const lineNumber = (text: string) => Number(/말씀 (\d+)/.exec(text)?.[1] ?? 0);

/** The numbers of the mock's lines ("말씀 k …") on the live list. */
async function liveLineNumbers(): Promise<number[]> {
  const texts = await app.run(() => [...document.querySelectorAll('[data-testid=live-list] p')].map((p) => p.textContent ?? ''));
  return texts.map(lineNumber).filter((k) => k > 0);
}

/** The numbers of the lines the server keeps in the live transcript of the recording on screen. */
async function serverLiveLineNumbers(): Promise<number[]> {
  const id = await app.run(() => localStorage.getItem('qv.session_id'));
  const reply = await fetch(`${mock.url}/api/v1/encounters/${id}/transcript?kind=live`, {
    headers: { Authorization: `Bearer ${await mock.login()}` },
  });
  const { utterances } = (await reply.json()) as { utterances: Array<{ text: string }> };
  return utterances.map((u) => lineNumber(u.text)).filter((k) => k > 0);
}

/** Records a few seconds here; `beforeStop` runs while it still records. */
async function recordAndStop(beforeStop: () => Promise<unknown> = async () => {}): Promise<void> {
  await startRecordingHere(app);
  await new Promise((r) => setTimeout(r, 2_000));
  await beforeStop();
  await app.clickButton('녹음 끝');
}

const upload: MockOverride = { method: 'POST', pathRegex: '/recordings$', times: 2 };

describe.skipIf(!hasPulse)('the working screen while the server fails', () => {
  it.each<[string, MockOverride, string]>([
    ['a 503 page', { ...upload, status: 503, contentType: 'text/html', body: '<p>점검 중</p>' }, '서버가 녹음을 받지 못했습니다. (HTTP 503)'],
    ['a 500 with its message', { ...upload, status: 500, body: { error: { message: '저장 공간이 부족합니다.' } } }, '저장 공간이 부족합니다.'],
    ['a 201 without the id', { ...upload, status: 201, body: {} }, '서버 응답을 확인할 수 없습니다. 설정의 서버 주소가 맞는지 확인해 주세요.'],
    ['a reset in the middle of the body', { ...upload, drop: 'mid-body', afterBytes: 20_000 }, '서버에 연결할 수 없습니다. 연결되면 자동으로 다시 올립니다.'],
  ])('%s: the failure card gives its text, then the retry gets the recording through once', async (_name, override, want) => {
    const before = (await uploads()).length;
    await recordAndStop(() => mock.override(override));
    await app.waitFor(() => document.querySelector('[data-testid=card-failure]'), 20_000);
    expect(await failureCard()).toEqual(['녹음을 아직 서버에 올리지 못했어요', want, '녹음은 이 기기에 안전하게 남아 있어요.']);
    await app.screenshot(`network-${override.status ?? override.drop}`);
    await app.waitFor(() => document.querySelector('[data-testid=working-screen]')?.getAttribute('data-card') === 'transcript', 30_000);
    const sent = (await uploads()).slice(before);
    // The two answers of the override, then the one the server kept.
    expect([sent.length, sent.at(-1)], JSON.stringify(sent)).toEqual([3, 201]);
    expect(await footer()).toBe('연결됨');
  });

  it('an outage: the card and the footer say the server is unreachable; back, the recording arrives', async () => {
    const before = (await uploads()).length;
    await recordAndStop(() => mock.post('/outage', { ms: 12_000 }));
    await app.waitFor(() => document.querySelector('[data-testid=card-failure]'), 20_000);
    expect((await failureCard())[1]).toBe('서버에 연결할 수 없습니다. 연결되면 자동으로 다시 올립니다.');
    await app.waitFor(() => document.querySelector('[data-testid=status]')?.textContent?.trim() === '서버 연결 안 됨', 20_000);
    await app.screenshot('network-outage');
    await app.waitFor(() => document.querySelector('[data-testid=working-screen]')?.getAttribute('data-card') === 'transcript', 60_000);
    expect((await uploads()).slice(before).filter((status) => status === 201)).toEqual([201]);
    await app.waitFor(() => document.querySelector('[data-testid=status]')?.textContent?.trim() === '연결됨', 20_000);
  });

  it('a live connection cut while recording: a note says the recording goes on, and goes once it is back', async () => {
    await startRecordingHere(app);
    await speak(SPEECH);
    await mock.post('/outage', { ms: 4_000 });
    const note = '서버 연결이 잠시 끊겼어요. 녹음은 계속되고 있어요.';
    await app.waitFor(() => document.querySelector('[data-testid=card-live] .note')?.textContent?.trim(), 15_000);
    expect(await text('[data-testid=card-live] .note')).toBe(note);
    expect(await footer()).toBe('녹음 중');
    await app.screenshot('network-live-cut');
    await app.waitFor(() => !document.querySelector('[data-testid=card-live] .note'), 30_000);
    expect(await app.run(screenCard), programOutput(app).slice(-2000)).toBe('live');
    // Every line the server made up to the newest one shown is on the list, across the cut.
    let missing: number[] = [];
    for (const giveUp = Date.now() + 10_000; Date.now() < giveUp; await new Promise((r) => setTimeout(r, 250))) {
      const shownLines = await liveLineNumbers();
      const made = await serverLiveLineNumbers();
      const newest = Math.max(0, ...shownLines);
      missing = made.filter((k) => k <= newest && !shownLines.includes(k));
      if (newest > 0 && missing.length === 0) break;
    }
    expect(missing).toEqual([]);
    await app.clickButton('녹음 끝');
    await app.waitFor(() => document.querySelector('[data-testid=working-screen]')?.getAttribute('data-card') === 'transcript', 30_000);
  });
});
