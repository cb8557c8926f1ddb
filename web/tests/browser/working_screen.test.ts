// The working screen in Chromium through a whole consultation, with the native side faked and the
// mock as the clinic server: each state's card, texts and enabled buttons, the sheets' focus and
// Escape handling. A screenshot of every state is kept in the artefacts folder.

import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startMock, type MockServer } from '../mock';
import { launchChromium, openApp, startPageServer, type App, type PageServer } from './harness';

const repoDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const artefacts = process.env.QUORVEL_ARTEFACTS || path.join(repoDir, 'build/artefacts/browser');

const CLIENT = '6f1c2b7e-0d4a-4c59-9a55-3b2f1f0a9c11';
const CLIENT2 = '0b7d9a61-5f44-4e0e-8f2d-1d6c3e9b7a22';

let pages: PageServer;
let mock: MockServer;
let browser: Browser;
let app: App | null = null;
let token = '';

beforeAll(async () => {
  [pages, mock, browser] = await Promise.all([startPageServer(), startMock(), launchChromium()]);
  mkdirSync(artefacts, { recursive: true });
});
afterAll(async () => {
  await browser?.close();
  await Promise.all([pages?.close(), mock?.close()]);
});
beforeEach(async () => {
  await mock.reset();
  await mock.config({ finalizeDelayMs: 300, chartDelayMs: 800 });
  token = await mock.login();
});
afterEach(async () => {
  await app?.close();
  app = null;
});

const answers = {
  recording_start: { result: { client_id: CLIENT }, delayMs: 600 },
  recording_stop: { result: { client_id: CLIENT, duration_sec: 12.5, file_path: '/tmp/rec.wav' }, delayMs: 600 },
  recording_status: { result: null },
  uploads_pending: { result: [] },
  clipboard_write_text: { result: null },
};

async function openScreen(extra: Partial<Parameters<typeof openApp>[1]> = {}) {
  app = await openApp(browser, {
    desktop: true,
    answers,
    storage: { 'qv.server_url': mock.url, 'qv.token': token },
    context: { viewport: { width: 520, height: 760 }, locale: 'ko-KR', timezoneId: 'Asia/Seoul' },
    ...extra,
  });
  await app.page.goto(pages.url + '/');
  await app.page.getByTestId('working-screen').waitFor();
  await app.waitForListener('upload://state');
  return app;
}

/** What the screen shows: the card, the large button, the chart buttons, the footer. */
function screenState(page: Page) {
  return page.evaluate(() => {
    const screen = document.querySelector('[data-testid=working-screen]') as HTMLElement;
    const big = document.querySelector('[data-testid=big-button]') as HTMLButtonElement;
    const buttons = [...document.querySelectorAll<HTMLButtonElement>('.actions button')];
    const tool = (text: string) =>
      [...document.querySelectorAll<HTMLElement>('.tools > *')].find((el) => el.textContent?.trim() === text);
    const settings = tool('설정')!;
    return {
      card: screen.dataset.card,
      big: `${big.textContent?.trim()}${big.disabled ? ' (disabled)' : ''}`,
      charts: buttons.slice(1).map((b) => `${b.textContent?.trim()}${b.disabled ? ' (disabled)' : ''}`),
      status: document.querySelector('[data-testid=status]')?.textContent?.trim(),
      history: (tool('지난 기록') as HTMLButtonElement).disabled ? 'disabled' : 'enabled',
      settings: settings.tagName === 'A' ? 'link' : 'text',
    };
  });
}

const cardText = (page: Page) => page.locator('.card').innerText();

/** A WAV of silence as the native side would upload it, straight to the mock. */
async function uploadToMock(encounterId: string, clientId: string) {
  const samples = 16000;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write('WAVE', 8);
  wav.write('fmt ', 12);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(16000, 24);
  wav.writeUInt32LE(32000, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(samples * 2, 40);
  const form = new FormData();
  form.append('client_id', clientId);
  form.append('duration_sec', '12.5');
  form.append('file', new Blob([wav], { type: 'audio/wav' }), `${clientId}.wav`);
  const response = await fetch(`${mock.url}/api/v1/encounters/${encounterId}/recordings`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}` },
    body: form,
  });
  expect(response.status).toBe(201);
}

/** Changes a command's scripted answer while the page runs. */
const setAnswer = (a: App, command: string, answer: unknown) =>
  a.page.evaluate(
    ([c, v]) => {
      (window as unknown as { __fakeBridge: { answers: Record<string, unknown> } }).__fakeBridge.answers[c as string] = v;
    },
    [command, answer] as const,
  );

/** Records a consultation and stops it: its upload is then awaited. Gives the encounter. */
async function recordAndStop(a: App): Promise<string> {
  await a.page.getByRole('button', { name: '녹음 시작' }).click();
  await expect.poll(async () => (await screenState(a.page)).big).toBe('녹음 끝');
  const encounter = await encounterOf(a);
  await a.page.getByRole('button', { name: '녹음 끝' }).click();
  await expect.poll(async () => (await screenState(a.page)).card).toBe('processing');
  return encounter;
}

const encounterOf = async (a: App) =>
  ((await a.calls()).filter((c) => c.command === 'recording_start').at(-1)!.args.encounter_id as string);

async function shot(page: Page, name: string) {
  await page.screenshot({ path: path.join(artefacts, `working-screen-${name}.png`) });
}

describe('working screen through a whole consultation', () => {
  it('shows each state with its card, texts and enabled buttons', async () => {
    // Start and stop are held until their state is taken, and the chart takes a few polls: a loaded
    // machine must not pass a passing state before the test looks.
    await mock.config({ chartDelayMs: 3500 });
    const a = await openScreen({
      answers: {
        ...answers,
        recording_start: { ...answers.recording_start, held: true },
        recording_stop: { ...answers.recording_stop, held: true },
      },
    });
    const { page } = a;
    const seen: Record<string, unknown> = {};
    const at = async (name: string) => {
      seen[name] = { ...(await screenState(page)), text: await cardText(page) };
      await shot(page, name);
    };

    await at('idle');
    await page.getByRole('button', { name: '녹음 시작' }).click();
    await expect.poll(async () => (await screenState(page)).card).toBe('live');
    await at('starting');
    await a.release('recording_start');
    await expect.poll(async () => (await screenState(page)).big).toBe('녹음 끝');
    const encounter = await encounterOf(a);
    await a.emit('live://connection', { connected: true });
    await a.emit('recording://state', { state: 'recording', elapsed_sec: 65.4 });
    await a.emit('live://message', { type: 'utterance', utterance: { id: 'u1', kind: 'live', start: 0, text: '어디가 불편하세요?', final: true } });
    await a.emit('live://message', { type: 'utterance', utterance: { id: 'u2', kind: 'live', start: 2, text: '기침이 나고', final: false } });
    await a.emit('audio://level', { rms: 0.05, peak: 0.2 });
    await expect.poll(() => page.getByTestId('clock').textContent()).toBe('01:05');
    await at('recording');

    // The microphone drops out: the native side pauses and reports why; the live link is lost too.
    await a.emit('recording://error', { code: 'device_lost', message: '마이크 연결이 끊겼습니다. 다시 연결되면 이어서 녹음합니다.' });
    await a.emit('recording://state', { state: 'paused', elapsed_sec: 66 });
    await a.emit('live://connection', { connected: false });
    await expect.poll(() => page.getByRole('alert').filter({ hasText: '마이크 연결이 끊겼습니다' }).count()).toBeGreaterThan(0);
    await at('paused');

    await page.getByRole('button', { name: '녹음 끝' }).click();
    await expect.poll(async () => (await screenState(page)).big).toBe('녹음 끝 (disabled)');
    await at('stopping');
    await a.release('recording_stop');

    await expect.poll(() => cardText(page)).toContain('대화 내용을 정리하고 있어요');
    await at('processing');

    await uploadToMock(encounter, CLIENT);
    await a.emit('upload://state', { client_id: CLIENT, encounter_id: encounter, state: 'uploading', error: null });
    await a.emit('upload://state', { client_id: CLIENT, encounter_id: encounter, state: 'done', error: null });
    await expect.poll(async () => (await screenState(page)).card, { timeout: 15_000 }).toBe('transcript');
    await at('ready');

    await page.getByRole('button', { name: 'SOAP 차트' }).click();
    await expect.poll(() => cardText(page)).toContain('차트를 만들고 있어요');
    await at('charts-generating');
    await expect.poll(() => cardText(page), { timeout: 10_000 }).toContain('✓ 복사됐어요');
    await at('charts');
    const charts = (await (await fetch(`${mock.url}/api/v1/encounters/${encounter}/charts`, {
      headers: { Authorization: `Bearer ${token}` },
    })).json()) as { soap_text: string };
    const copied = (await a.calls()).filter((c) => c.command === 'clipboard_write_text');
    expect(copied.map((c) => c.args.text)).toEqual([charts.soap_text]);
    // "다시 복사" copies the same chart again.
    await page.getByRole('button', { name: '다시 복사' }).click();
    await expect
      .poll(async () => (await a.calls()).filter((c) => c.command === 'clipboard_write_text').map((c) => c.args.text))
      .toEqual([charts.soap_text, charts.soap_text]);

    // A second consultation whose upload fails.
    a.page.evaluate(() => {
      const answers = (window as unknown as { __fakeBridge: { answers: Record<string, unknown> } }).__fakeBridge.answers;
      answers.recording_start = { result: { client_id: '0b7d9a61-5f44-4e0e-8f2d-1d6c3e9b7a22' } };
      answers.recording_stop = { result: { client_id: '0b7d9a61-5f44-4e0e-8f2d-1d6c3e9b7a22', duration_sec: 4, file_path: '/tmp/b.wav' } };
    });
    await page.getByRole('button', { name: '녹음 시작' }).click();
    await expect.poll(async () => (await screenState(page)).big).toBe('녹음 끝');
    const second = await encounterOf(a);
    await page.getByRole('button', { name: '녹음 끝' }).click();
    await expect.poll(async () => (await screenState(page)).card).toBe('processing');
    await a.emit('upload://state', { client_id: CLIENT2, encounter_id: second, state: 'failed', error: '병원 서버에 연결할 수 없습니다.' });
    await expect.poll(async () => (await screenState(page)).card).toBe('failure');
    await at('upload-failed');

    await page.getByRole('button', { name: '나중에 하기' }).click();
    await expect.poll(async () => (await screenState(page)).card).toBe('processing');
    await at('upload-put-off');

    const idleFooter = { status: '연결됨', history: 'enabled', settings: 'link' };
    const recordingFooter = { status: '녹음 중', history: 'disabled', settings: 'text' };
    const busyFooter = { status: '연결됨', history: 'disabled', settings: 'link' };
    const noCharts = ['SOAP 차트 (disabled)', '상세 차트 (disabled)'];
    const table: Record<string, [string, string, string[], Record<string, string>, string[]]> = {
      idle: ['welcome', '녹음 시작', noCharts, idleFooter, ['진료를 시작할 때', '녹음 시작만 눌러 주세요', '적지 않으셔도 돼요.']],
      starting: ['live', '녹음 끝 (disabled)', noCharts, recordingFooter, ['00:00', '잘 듣고 있어요. 말씀하시면 여기에 받아 적어요.', '틀린 말은 녹음을 끝낸 뒤에']],
      recording: ['live', '녹음 끝', noCharts, recordingFooter, ['01:05', '어디가 불편하세요?', '기침이 나고']],
      paused: ['live', '녹음 끝', noCharts, recordingFooter, ['01:06', '마이크 연결이 끊겼습니다. 다시 연결되면 이어서 녹음합니다.']],
      stopping: ['live', '녹음 끝 (disabled)', noCharts, recordingFooter, ['어디가 불편하세요?']],
      processing: ['live', '녹음 시작 (disabled)', noCharts, busyFooter, ['대화 내용을 정리하고 있어요', '보통 1분 안에 끝나요.', '어디가 불편하세요?']],
      ready: ['transcript', '녹음 시작', ['SOAP 차트', '상세 차트'], idleFooter, ['대화 내용', '13초', '틀린 말은 눌러서 고쳐요', '의사', '환자', '실수로 끝냈나요? 이어서 녹음하기']],
      'charts-generating': ['chart', '녹음 시작', ['SOAP 차트', '상세 차트'], idleFooter, ['차트를 만들고 있어요', '다 되면 바로 복사해 둘게요.']],
      charts: ['chart', '녹음 시작', ['SOAP 차트', '상세 차트'], idleFooter, ['✓ 복사됐어요', '메디차트에 붙여 넣으세요 (Ctrl+V)', '다시 복사', 'SOAP 차트', '대화 내용 보기 ›', '특이 소견 없음']],
      'upload-failed': ['failure', '녹음 시작 (disabled)', noCharts, busyFooter, ['녹음을 아직 서버에 올리지 못했어요', '병원 서버에 연결할 수 없습니다.', '녹음은 이 기기에 안전하게 남아 있어요.', '다시 올리기', '나중에 하기']],
      'upload-put-off': ['processing', '녹음 시작 (disabled)', noCharts, idleFooter, ['대화 내용을 정리하고 있어요', '기다리는 동안 다른 일을 하셔도 돼요.']],
    };
    for (const [name, [card, big, chartButtons, footer, texts]] of Object.entries(table)) {
      const got = seen[name] as Record<string, unknown> & { text: string };
      expect({ name, card: got.card, big: got.big, charts: got.charts, status: got.status, history: got.history, settings: got.settings }).toEqual({
        name,
        card,
        big,
        charts: chartButtons,
        ...footer,
      });
      for (const text of texts) expect(got.text, `${name}: ${text}`).toContain(text);
    }
    // The pressed chart button and its ring.
    expect(await page.getByRole('button', { name: 'SOAP 차트' }).getAttribute('aria-pressed')).toBe('false');
  }, 90_000);

  it('a put-off upload that keeps failing: the card says the recording waits, no new start until it is in', async () => {
    const a = await openScreen();
    const encounter = await recordAndStop(a);
    const queued = { client_id: CLIENT, encounter_id: encounter, duration_sec: 12.5, created_at: '2026-03-02T09:00:00Z', last_error: '병원 서버에서 오류가 났습니다 (503).' };
    await setAnswer(a, 'uploads_pending', { result: [{ ...queued, attempts: 1 }] });
    await a.emit('upload://state', { client_id: CLIENT, encounter_id: encounter, state: 'failed', error: null });
    await expect.poll(() => cardText(a.page)).toContain('병원 서버에 연결되면 자동으로 올려요.');
    await a.page.getByRole('button', { name: '나중에 하기' }).click();
    await expect.poll(() => cardText(a.page)).toContain('1번 시도 · 올리지 못함');
    expect(await screenState(a.page)).toMatchObject({ card: 'processing', big: '녹음 시작 (disabled)', history: 'enabled' });
    const text = await cardText(a.page);
    expect(text).toContain('녹음을 아직 서버에 올리지 못했어요');
    expect(text).toContain('녹음은 이 기기에 안전하게 남아 있어요.');
    expect(text).not.toContain('보통 1분 안에 끝나요');
    await shot(a.page, 'upload-put-off-failing');

    // The queue tries again and the server takes it: the record is finished and a start is allowed.
    await setAnswer(a, 'uploads_pending', { result: [{ ...queued, attempts: 2 }] });
    await a.emit('upload://state', { client_id: CLIENT, encounter_id: encounter, state: 'uploading', error: null });
    await expect.poll(() => cardText(a.page)).toContain('올리는 중');
    await setAnswer(a, 'uploads_pending', { result: [] });
    await uploadToMock(encounter, CLIENT);
    await a.emit('upload://state', { client_id: CLIENT, encounter_id: encounter, state: 'done', error: null });
    await expect.poll(async () => (await screenState(a.page)).card, { timeout: 15_000 }).toBe('transcript');
    expect((await screenState(a.page)).big).toBe('녹음 시작');
  });

  it.each([
    ['put off with "나중에 하기"', true],
    ['left on its failure card', false],
  ])('a failed upload %s and deleted on the uploads page lets the next start go; the server keeps the encounter', async (_, putOff) => {
    const a = await openScreen();
    const encounter = await recordAndStop(a);
    const queued = { client_id: CLIENT, encounter_id: encounter, duration_sec: 12.5, created_at: '2026-03-02T09:00:00Z', attempts: 2, last_error: null };
    await setAnswer(a, 'uploads_pending', { result: [queued] });
    await setAnswer(a, 'uploads_discard', { result: null });
    await a.emit('upload://state', { client_id: CLIENT, encounter_id: encounter, state: 'failed', error: null });
    await expect.poll(async () => (await screenState(a.page)).card).toBe('failure');
    if (putOff) await a.page.getByRole('button', { name: '나중에 하기' }).click();
    await expect.poll(async () => (await screenState(a.page)).big).toBe('녹음 시작 (disabled)');

    // Through the page's own links, so the page is not loaded again.
    await a.page.locator('.tools').getByRole('link', { name: '설정' }).click();
    await a.page.getByRole('link', { name: /올리지 못한 녹음/ }).click();
    await a.page.getByRole('button', { name: '이 녹음 지우기' }).click();
    await setAnswer(a, 'uploads_pending', { result: [] });
    await a.page.getByRole('dialog', { name: '녹음 지우기' }).getByRole('button', { name: '지우기', exact: true }).click();
    await expect.poll(() => a.page.getByText('올리지 못한 녹음이 없습니다.').count()).toBe(1);
    await a.page.goBack();
    await a.page.goBack();
    await a.page.getByTestId('working-screen').waitFor();

    expect(await screenState(a.page)).toMatchObject({ card: 'welcome', big: '녹음 시작' });
    expect(await a.page.evaluate(() => localStorage.getItem('qv.session_id'))).toBeNull();
    await shot(a.page, `upload-deleted-${putOff ? 'put-off' : 'failure-card'}`);
    // The encounter stays on the server as it was.
    expect((await mock.requests()).filter((r) => r.method === 'DELETE')).toEqual([]);
    const held = await fetch(`${mock.url}/api/v1/encounters/${encounter}`, { headers: { Authorization: `Bearer ${token}` } });
    expect(held.status).toBe(200);
    await a.page.getByRole('button', { name: '녹음 시작' }).click();
    await expect.poll(async () => (await screenState(a.page)).big).toBe('녹음 끝');
    expect(await encounterOf(a)).not.toBe(encounter);
  });

  it('the live view of a put-off upload that keeps failing says the recording waits', async () => {
    const a = await openScreen();
    await a.page.getByRole('button', { name: '녹음 시작' }).click();
    await expect.poll(async () => (await screenState(a.page)).big).toBe('녹음 끝');
    const encounter = await encounterOf(a);
    await a.emit('live://message', { type: 'utterance', utterance: { id: 'u1', kind: 'live', start: 0, text: '어디가 불편하세요?', final: true } });
    await a.page.getByRole('button', { name: '녹음 끝' }).click();
    await expect.poll(() => cardText(a.page)).toContain('대화 내용을 정리하고 있어요');
    await setAnswer(a, 'uploads_pending', { result: [{ client_id: CLIENT, encounter_id: encounter, duration_sec: 12.5, created_at: '2026-03-02T09:00:00Z', attempts: 3, last_error: null }] });
    await a.emit('upload://state', { client_id: CLIENT, encounter_id: encounter, state: 'failed', error: null });
    await a.page.getByRole('button', { name: '나중에 하기' }).click();
    await expect.poll(() => a.page.locator('.live-head').innerText()).toContain('3번 시도 · 올리지 못함');
    expect(await a.page.locator('.live-head').innerText()).toContain('녹음을 아직 서버에 올리지 못했어요');
    expect(await screenState(a.page)).toMatchObject({ card: 'live', big: '녹음 시작 (disabled)' });
  });

  it('"다시 올리기" shows the attempt until it ends, and a failure again as a toast', async () => {
    // The start-up's own retry is answered; the one of "다시 올리기" is held.
    const a = await openScreen({ answers: { ...answers, uploads_retry: [{ result: null }, { result: null, held: true }] } });
    const encounter = await recordAndStop(a);
    const failed = { client_id: CLIENT, encounter_id: encounter, state: 'failed', error: '병원 서버에 연결할 수 없습니다.' };
    await a.emit('upload://state', failed);
    await expect.poll(async () => (await screenState(a.page)).card).toBe('failure');
    const retry = a.page.getByTestId('card-failure').getByRole('button').first();
    await retry.click();
    await expect.poll(() => retry.textContent()).toBe('올리는 중…');
    expect(await retry.isDisabled()).toBe(true);
    await a.release('uploads_retry');
    // The queue has taken it; until it reports, the attempt still shows.
    expect(await retry.textContent()).toBe('올리는 중…');
    await a.emit('upload://state', { ...failed, state: 'uploading', error: null });
    await expect.poll(async () => (await screenState(a.page)).card).toBe('processing');
    await a.emit('upload://state', failed);
    await expect.poll(async () => (await screenState(a.page)).card).toBe('failure');
    await expect.poll(() => a.page.locator('.toast.error').allTextContents()).toEqual(['병원 서버에 연결할 수 없습니다.']);
    expect(await retry.textContent()).toBe('다시 올리기');
    expect(await retry.isDisabled()).toBe(false);

    // A retry the queue refuses is its own toast, and the button is back at once.
    await setAnswer(a, 'uploads_retry', { error: '서버 주소가 올바르지 않습니다.' });
    await retry.click();
    await expect.poll(() => a.page.locator('.toast.error').allTextContents()).toContain('서버 주소가 올바르지 않습니다.');
    await expect.poll(() => retry.textContent()).toBe('다시 올리기');
  });

  it('a final transcript without utterances leaves the chart buttons disabled', async () => {
    const a = await openScreen();
    const encounter = await recordAndStop(a);
    await mock.override({ method: 'GET', pathRegex: '/transcript$', times: 20, status: 200, body: { utterances: [], duration_sec: 12.5 } });
    await uploadToMock(encounter, CLIENT);
    await a.emit('upload://state', { client_id: CLIENT, encounter_id: encounter, state: 'done', error: null });
    await expect.poll(async () => (await screenState(a.page)).card, { timeout: 15_000 }).toBe('transcript');
    expect(await cardText(a.page)).toContain('받아 적은 말이 없어요.');
    expect((await screenState(a.page)).charts).toEqual(['SOAP 차트 (disabled)', '상세 차트 (disabled)']);
  });

  it('a finish the server never answers shows the failure card', async () => {
    const a = await openScreen();
    const encounter = await recordAndStop(a);
    await mock.override({ method: 'POST', pathRegex: '/finish$', times: 20, drop: 'before-head' });
    await uploadToMock(encounter, CLIENT);
    await a.emit('upload://state', { client_id: CLIENT, encounter_id: encounter, state: 'done', error: null });
    await expect.poll(async () => (await screenState(a.page)).card, { timeout: 15_000 }).toBe('failure');
    expect(await screenState(a.page)).toMatchObject({ big: '녹음 시작 (disabled)', history: 'disabled' });
    const text = await cardText(a.page);
    expect(text).toContain('녹음을 아직 서버에 올리지 못했어요');
    expect(text).toContain('녹음은 이 기기에 안전하게 남아 있어요.');
    expect(await a.page.getByTestId('card-failure').getByRole('button').allTextContents()).toEqual(['다시 올리기', '나중에 하기']);
    await shot(a.page, 'finish-failed');
  });

  it('a final transcript with only unknown speakers has no speaker column', async () => {
    const a = await openScreen();
    const encounter = await recordAndStop(a);
    const unknown = (id: string, start: number, text: string) => ({ id, kind: 'final', start, text, final: true, role: 'unknown' });
    await mock.override({
      method: 'GET',
      pathRegex: '/transcript$',
      times: 20,
      status: 200,
      body: { utterances: [unknown('f1', 0, '어디가 불편하세요?'), unknown('f2', 2, '기침이 나요.')], duration_sec: 12.5 },
    });
    await uploadToMock(encounter, CLIENT);
    await a.emit('upload://state', { client_id: CLIENT, encounter_id: encounter, state: 'done', error: null });
    await expect.poll(async () => (await screenState(a.page)).card, { timeout: 15_000 }).toBe('transcript');
    // Each line's words take the whole line: no label, and no column kept for one.
    const rows = await a.page.locator('.utterance').evaluateAll((lines) =>
      lines.map((line) => {
        const all = line.getBoundingClientRect();
        const words = line.querySelector('.words')!.getBoundingClientRect();
        return { speaker: line.querySelector('.speaker')?.textContent ?? null, left: Math.round(words.left - all.left), right: Math.round(all.right - words.right) };
      }),
    );
    expect(rows).toEqual([
      { speaker: null, left: 0, right: 0 },
      { speaker: null, left: 0, right: 0 },
    ]);
  });

  it('a past record being opened keeps the rows disabled until it is shown', async () => {
    await mock.post('/past-records', { count: 2 });
    const a = await openScreen();
    await a.page.getByRole('button', { name: '지난 기록' }).click();
    await expect.poll(async () => (await screenState(a.page)).card).toBe('history');
    // Its charts come late; meanwhile the list is opened again from the footer.
    await mock.override({ method: 'GET', pathRegex: '/charts$', times: 1, serve: true, delayHeadMs: 8_000 });
    await a.page.locator('.row-open').first().click();
    await expect.poll(async () => (await screenState(a.page)).card).toBe('processing');
    await a.page.getByRole('button', { name: '지난 기록' }).click();
    await expect.poll(async () => (await screenState(a.page)).card).toBe('history');
    const rows = () => a.page.locator('.row-open').evaluateAll((buttons) => buttons.map((b) => (b as HTMLButtonElement).disabled));
    expect(await rows()).toEqual([true, true]);
    await expect.poll(rows, { timeout: 20_000 }).toEqual([false, false]);
  });

  it("shows another device's recording over the open past records, with its own stop button", async () => {
    const a = await openScreen();
    await a.page.getByRole('button', { name: '지난 기록' }).click();
    await expect.poll(async () => (await screenState(a.page)).card).toBe('history');
    await mock.post('/other-device', { elapsedSec: 30 });
    await expect.poll(async () => (await screenState(a.page)).card, { timeout: 10_000 }).toBe('live');
    expect(await screenState(a.page)).toMatchObject({ big: '녹음 끝', status: '다른 기기에서 녹음 중', settings: 'link' });
    const text = await cardText(a.page);
    expect(text).toContain('다른 기기에서 녹음하고 있어요');
    expect(text).toContain('녹음하는 기기에 말씀하시면 여기에 받아 적어요.');
    await shot(a.page, 'other-device');
  });

  it('the live list follows new lines until scrolled up, and again at the bottom', async () => {
    const a = await openScreen({ context: { viewport: { width: 520, height: 500 } } });
    await a.page.getByRole('button', { name: '녹음 시작' }).click();
    await expect.poll(async () => (await screenState(a.page)).big).toBe('녹음 끝');
    const line = (n: number) =>
      a.emit('live://message', { type: 'utterance', utterance: { id: `l${n}`, kind: 'live', start: n, text: `${n}번째 줄입니다.`, final: true } });
    const gap = () =>
      a.page.getByTestId('live-list').evaluate((el) => Math.round(el.scrollHeight - el.scrollTop - el.clientHeight));
    // Scroll events are delivered with the next frame.
    const frames = () => a.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    for (let n = 1; n <= 30; n++) await line(n);
    await expect.poll(gap).toBeLessThan(2);
    await a.page.getByTestId('live-list').evaluate((el) => el.scrollBy(0, -120));
    await frames();
    await expect.poll(gap).toBeGreaterThan(100);
    await line(31);
    await a.page.waitForTimeout(200);
    expect(await gap()).toBeGreaterThan(100);
    await a.page.getByTestId('live-list').evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await frames();
    await line(32);
    await expect.poll(gap).toBeLessThan(2);
  });

  it.each([
    { name: 'blinks by a timer, never faster than half its period each way', reducedMotion: 'no-preference' as const },
    { name: 'stays steady with reduced motion', reducedMotion: 'reduce' as const },
  ])('the caret of a line still being written $name', async ({ reducedMotion }) => {
    const a = await openScreen({ context: { viewport: { width: 520, height: 760 }, locale: 'ko-KR', timezoneId: 'Asia/Seoul', reducedMotion } });
    await a.page.getByRole('button', { name: '녹음 시작' }).click();
    await expect.poll(async () => (await screenState(a.page)).big).toBe('녹음 끝');
    await a.emit('live://message', { type: 'utterance', utterance: { id: 'u1', kind: 'live', start: 0, text: '기침이 나고', final: false } });
    const caret = a.page.locator('[data-testid=live-list] .caret');
    await caret.waitFor();
    // The page's own clock times the changes; 2.4 s of it holds four of them.
    const changes = await caret.evaluate(
      (el) =>
        new Promise<{ at: number[]; animations: number }>((resolve) => {
          const at: number[] = [];
          const start = performance.now();
          new MutationObserver(() => at.push(performance.now() - start)).observe(el, { attributes: true, attributeFilter: ['class'] });
          setTimeout(() => resolve({ at, animations: el.getAnimations().length }), 2_400);
        }),
    );
    expect(changes.animations).toBe(0);
    if (reducedMotion === 'reduce') {
      expect(changes.at).toEqual([]);
    } else {
      expect(changes.at.length).toBeGreaterThanOrEqual(2);
      const gaps = changes.at.slice(1).map((t, i) => t - changes.at[i]);
      expect(Math.min(...gaps)).toBeGreaterThanOrEqual(540);
    }
  });

  it('shows the server as unreachable in the footer', async () => {
    const a = await openScreen({ storage: { 'qv.server_url': 'http://127.0.0.1:9', 'qv.token': 'x' } });
    await expect.poll(async () => (await screenState(a.page)).status, { timeout: 15_000 }).toBe('서버 연결 안 됨');
    expect(await a.page.locator('.dot.off').count()).toBe(1);
  });
});

describe('sheets', () => {
  async function readyRecord() {
    const a = await openScreen();
    const encounter = await recordAndStop(a);
    await uploadToMock(encounter, CLIENT);
    await a.emit('upload://state', { client_id: CLIENT, encounter_id: encounter, state: 'done', error: null });
    await expect.poll(async () => (await screenState(a.page)).card, { timeout: 15_000 }).toBe('transcript');
    return { a, encounter };
  }
  const focused = (page: Page) =>
    page.evaluate(() => {
      const el = document.activeElement as HTMLInputElement | null;
      return {
        text: el?.tagName === 'INPUT' ? el.value : el?.textContent?.trim(),
        selected: el?.tagName === 'INPUT' ? el.value.slice(el.selectionStart ?? 0, el.selectionEnd ?? 0) : null,
        inSheet: !!el?.closest('[aria-modal=true]'),
      };
    });

  it('word correction: focus on the corrected word, Escape closes unless the request runs, focus returns', async () => {
    const { a } = await readyRecord();
    const word = a.page.getByRole('button', { name: '기침이', exact: true });
    await word.click();
    const sheet = a.page.getByRole('dialog', { name: '말 고치기' });
    await sheet.waitFor();
    expect(await focused(a.page)).toEqual({ text: '기침이', selected: '기침이', inSheet: true });
    await shot(a.page, 'sheet-correction');
    await a.page.keyboard.press('Escape');
    await expect.poll(() => sheet.count()).toBe(0);
    expect(await a.page.evaluate(() => document.activeElement?.textContent)).toBe('기침이');

    // While the request runs, neither Escape nor the backdrop closes the sheet.
    await mock.override({ method: 'POST', pathRegex: '/corrections$', delayHeadMs: 1_500, status: 500, body: { error: { code: 'x', message: '고치지 못했습니다.' } } });
    await word.click();
    await sheet.getByLabel('바르게 고친 말').fill('재채기가');
    await sheet.getByRole('button', { name: '고치기' }).click();
    await expect.poll(() => sheet.getByRole('button', { name: '고치는 중…' }).count()).toBe(1);
    await a.page.keyboard.press('Escape');
    await a.page.getByTestId('sheet-correction-backdrop').click({ position: { x: 5, y: 5 } });
    expect(await sheet.count()).toBe(1);
    await expect.poll(() => sheet.getByRole('alert').textContent(), { timeout: 5_000 }).toBe('고치지 못했습니다.');
    await sheet.getByRole('button', { name: '취소' }).click();
    await expect.poll(() => sheet.count()).toBe(0);
  });

  it('rename from the past records: selected title, inline failure, Escape; delete: focus on 취소, Tab stays inside', async () => {
    const { a, encounter } = await readyRecord();
    await a.page.getByRole('button', { name: '지난 기록' }).click();
    await expect.poll(async () => (await screenState(a.page)).card).toBe('history');
    await shot(a.page, 'past-records');
    await a.page.getByRole('button', { name: '이름 바꾸기' }).first().click();
    const rename = a.page.getByRole('dialog', { name: '기록 이름 바꾸기' });
    await rename.waitFor();
    expect(await rename.innerText()).toContain('녹음한 시간 오늘');
    expect((await focused(a.page)).inSheet).toBe(true);
    // A title takes at most 40 characters.
    await a.page.keyboard.type('가'.repeat(45));
    expect((await focused(a.page)).text).toBe('가'.repeat(40));
    await a.page.keyboard.press('Escape');
    await expect.poll(() => rename.count()).toBe(0);
    await a.page.getByRole('button', { name: '이름 바꾸기' }).first().click();
    await rename.waitFor();
    await a.page.keyboard.type('김환자');
    await mock.override({
      method: 'PATCH',
      pathRegex: '^/sessions/',
      delayHeadMs: 1_500,
      status: 500,
      body: { error: { code: 'x', message: '저장하지 못했습니다.' } },
    });
    await a.page.keyboard.press('Enter');
    // Escape and the backdrop leave a sheet whose save runs: its failure shows in it.
    await expect.poll(() => rename.getByRole('button', { name: '저장하는 중…' }).count()).toBe(1);
    await a.page.keyboard.press('Escape');
    await a.page.getByTestId('sheet-rename-backdrop').click({ position: { x: 5, y: 5 } });
    expect(await rename.count()).toBe(1);
    await expect.poll(() => rename.getByRole('alert').textContent(), { timeout: 5_000 }).toBe('저장하지 못했습니다.');
    await shot(a.page, 'sheet-rename-failed');
    await rename.getByLabel('기록 이름').focus();
    await a.page.keyboard.press('Enter');
    await expect.poll(() => rename.count()).toBe(0);
    await expect.poll(() => a.page.locator('.row-title').first().textContent()).toBe('김환자');
    const patch = (await mock.requests()).filter((r) => r.method === 'PATCH').at(-1)!;
    expect(patch.json).toEqual({ title: '김환자' });

    await a.page.getByRole('button', { name: '김환자 기록 지우기' }).click();
    const confirm = a.page.getByRole('alertdialog', { name: '기록 지우기' });
    await confirm.waitFor();
    expect(await focused(a.page)).toMatchObject({ text: '취소', inSheet: true });
    for (let i = 0; i < 4; i++) await a.page.keyboard.press('Tab');
    expect((await focused(a.page)).inSheet).toBe(true);
    await shot(a.page, 'sheet-delete');
    await a.page.keyboard.press('Escape');
    await expect.poll(() => confirm.count()).toBe(0);
    await a.page.getByRole('button', { name: '김환자 기록 지우기' }).click();
    await confirm.getByRole('button', { name: '지우기' }).click();
    await expect.poll(() => confirm.count()).toBe(0);
    expect((await mock.requests()).some((r) => r.method === 'DELETE' && r.path.endsWith(encounter))).toBe(true);
  });

  it.each([
    ['the default window', 520, {}],
    ['the largest text in a narrow window', 380, { 'qv.zoom': '150' }],
  ])('a failed delete: the toast stays clear of the confirmation in %s', async (_name, width, zoom) => {
    const a = await openScreen({
      storage: { 'qv.server_url': mock.url, 'qv.token': token, ...zoom },
      context: { viewport: { width, height: 760 }, locale: 'ko-KR', timezoneId: 'Asia/Seoul' },
    });
    await mock.post('/past-records', { count: 3 });
    await a.page.getByRole('button', { name: '지난 기록' }).click();
    await expect.poll(async () => (await screenState(a.page)).card).toBe('history');
    await a.page.getByRole('button', { name: /기록 지우기$/ }).first().click();
    const confirm = a.page.getByRole('alertdialog', { name: '기록 지우기' });
    await confirm.waitFor();
    await mock.override({ method: 'DELETE', pathRegex: '^/encounters/', status: 500, body: { error: { code: 'x', message: '지우지 못했습니다.' } } });
    await confirm.getByRole('button', { name: '지우기' }).click();
    await expect.poll(() => a.page.locator('.toast.error').allTextContents()).toEqual(['지우지 못했습니다.']);
    await a.page.waitForTimeout(100);
    const [toast, sheet] = await a.page.evaluate(() =>
      ['.toasts', '[aria-modal=true]'].map((css) => {
        const r = document.querySelector(css)!.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom };
      }),
    );
    expect(toast.bottom, 'the toast ends above the confirmation').toBeLessThanOrEqual(sheet.top);
    expect(toast.top).toBeGreaterThanOrEqual(0);
    await shot(a.page, `delete-failed-toast-${width}`);
    await a.page.keyboard.press('Escape');
    await expect.poll(() => confirm.count()).toBe(0);
    expect(await a.page.evaluate(() => getComputedStyle(document.querySelector('.toasts')!).translate)).toBe('none');
  });
});
