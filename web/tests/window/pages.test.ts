// Login, settings, the microphone check and the uploads page inside the real program's window,
// against its real peers: the keyring (secret-tool), the private PulseAudio server with its
// virtual microphone fed by espeak-ng, openbox (xprop) and the mock clinic server. Needs
// tests/env/with-keyring.sh, with-pulse.sh and with-xvfb.sh around the run.

import { execFileSync, spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startMock, type MockServer } from '../mock';
import { startWindow, type WindowApp, type WindowOptions } from './harness';

let mock: MockServer;
let app: WindowApp | null = null;
/** Config and data folders that outlive one program, so a restart finds its storage again. */
let profile = '';
const players: ChildProcess[] = [];

beforeAll(async () => {
  mock = await startMock();
});
afterAll(async () => {
  await mock?.close();
});
beforeEach(async () => {
  await mock.reset();
  profile = mkdtempSync(path.join(tmpdir(), 'quorvel-profile-'));
});
afterEach(async () => {
  for (const player of players.splice(0)) if (player.exitCode === null) player.kill();
  await app?.stop();
  app = null;
  rmSync(profile, { recursive: true, force: true });
});

const dataDir = () => path.join(profile, 'data', 'dev.vantrel.quorvel');

async function start(options: WindowOptions = {}): Promise<WindowApp> {
  app = await startWindow({
    ...options,
    env: { XDG_CONFIG_HOME: path.join(profile, 'config'), XDG_DATA_HOME: path.join(profile, 'data'), ...options.env },
  });
  return app;
}
async function restart(): Promise<WindowApp> {
  await app?.stop();
  app = null;
  return start();
}

/** Opens the login page afresh: the harness's own first page is no place to come back to. */
async function openLogin() {
  await app!.open('/login');
  await app!.waitFor(() => document.querySelector('#login-id'));
  await app!.run(() => sessionStorage.removeItem('qv.return_to'));
}
const el = (css: string) => app!.driver.findElement(By.css(css));
async function type(css: string, text: string) {
  const box = await el(css);
  await box.clear();
  await box.sendKeys(text);
}
const value = (css: string) => app!.run((c: string) => (document.querySelector(c) as HTMLInputElement).value, css);

function savedLogin(): string {
  const r = spawnSync('secret-tool', ['lookup', 'service', 'Quorvel', 'username', 'login'], { encoding: 'utf8' });
  return r.stdout.trim();
}
function clearSavedLogin() {
  spawnSync('secret-tool', ['clear', 'service', 'Quorvel', 'username', 'login']);
}

describe('login and logout', () => {
  it('"저장" keeps the login in the keyring, prefilled after a restart; a login without it removes it', async () => {
    clearSavedLogin();
    await start({ storage: { 'qv.server_url': mock.url } });
    await openLogin();
    await type('#login-id', ' doctor ');
    await type('#login-pw', 'password');
    await el('.save input').click();
    await app!.screenshot('login-filled');
    await app!.clickButton('로그인');
    await app!.waitFor(() => location.pathname === '/');
    await expect.poll(() => JSON.parse(savedLogin() || 'null')).toEqual({ username: 'doctor', password: 'password' });

    // Logout leaves the saved login alone.
    await app!.open('/settings');
    await app!.waitFor(() => document.title === '설정 · Quorvel' && document.querySelector('.signed-in'));
    await app!.clickButton('로그아웃');
    await app!.waitFor(() => location.pathname === '/login');
    expect(savedLogin()).not.toBe('');

    await restart();
    await openLogin();
    await app!.waitFor(() => (document.querySelector('#login-pw') as HTMLInputElement | null)?.value === 'password');
    expect(await value('#login-id')).toBe('doctor');
    await app!.screenshot('login-prefilled');

    await el('.save input').click();
    await app!.clickButton('로그인');
    await app!.waitFor(() => location.pathname === '/');
    await expect.poll(savedLogin).toBe('');
    expect(await app!.run(() => [localStorage.getItem('qv.save_login'), localStorage.getItem('qv.saved_username')])).toEqual([null, null]);
  });
});

function windowOf(pid: number): string {
  const list = execFileSync('xprop', ['-root', '_NET_CLIENT_LIST'], { encoding: 'utf8' });
  for (const id of list.match(/0x[0-9a-f]+/gi) ?? []) {
    const owner = spawnSync('xprop', ['-id', id, '_NET_WM_PID'], { encoding: 'utf8' }).stdout;
    if (owner.trim().endsWith(`= ${pid}`)) return id;
  }
  throw new Error(`no window of process ${pid}`);
}
const above = (id: string) => execFileSync('xprop', ['-id', id, '_NET_WM_STATE'], { encoding: 'utf8' }).includes('_NET_WM_STATE_ABOVE');

describe('always on top', () => {
  it('the switch takes the window off the top and back, as the window manager sees it', async () => {
    await start({ storage: { 'qv.server_url': mock.url, 'qv.token': await mock.login() } });
    await app!.open('/settings');
    await app!.waitFor(() => document.querySelector('[role=switch]'));
    const id = windowOf(app!.pid);
    await expect.poll(() => above(id)).toBe(true);
    await el('[role=switch]').click();
    await expect.poll(() => above(id)).toBe(false);
    expect(await app!.run(() => localStorage.getItem('qv.always_on_top'))).toBe('0');
    await app!.screenshot('settings-list-off-top');
    await el('[role=switch]').click();
    await expect.poll(() => above(id)).toBe(true);
  });
});

/** A Korean sentence spoken into the virtual microphone, over and over, until stopped. */
function speak(): () => void {
  const dir = process.env.QUORVEL_PULSE_DIR ?? tmpdir();
  const file = path.join(dir, 'speech.wav');
  if (!existsSync(file)) {
    execFileSync('espeak-ng', ['-v', 'ko', '-s', '150', '-w', file, '안녕하세요. 오늘은 어디가 불편해서 오셨어요? 어제부터 머리가 아프고 열이 났어요.']);
  }
  let stopped = false;
  let current: ChildProcess | null = null;
  const loop = () => {
    if (stopped) return;
    current = spawn('paplay', ['-d', 'speaker', file], { stdio: 'ignore' });
    players.push(current);
    current.once('exit', loop);
  };
  loop();
  return () => {
    stopped = true;
    current?.kill();
  };
}
const meter = () => app!.run(() => Number(document.querySelector('.meter')?.getAttribute('data-percent') ?? -1));
const mute = (on: boolean) => execFileSync('pactl', ['set-source-mute', 'mic', on ? '1' : '0']);

/** Capture streams of the program or its helpers. */
function programStreams(pid: number): string[] {
  const pids = new Set([String(pid), ...execFileSync('ps', ['-o', 'pid=', '--ppid', String(pid)], { encoding: 'utf8' }).split(/\s+/).filter(Boolean)]);
  const out = execFileSync('pactl', ['list', 'source-outputs'], { encoding: 'utf8' });
  return out.split(/\n(?=Source Output #)/).filter((block) => {
    const owner = /application\.process\.id = "(\d+)"/.exec(block)?.[1];
    return owner !== undefined && pids.has(owner);
  });
}

describe('microphone check', () => {
  it('the level follows the virtual microphone, the clip is transcribed, and leaving closes the microphone', async () => {
    mute(false);
    await start({ storage: { 'qv.server_url': mock.url, 'qv.token': await mock.login() } });
    await app!.open('/settings?s=mic');
    await app!.waitFor(() => document.querySelector('#settings-mic option'));
    // The default entry stands before the device list has come.
    await expect
      .poll(() => app!.run(() => [...document.querySelectorAll('#settings-mic option')].map((o) => o.textContent)), { timeout: 15_000 })
      .toContain('Test-microphone');
    await expect.poll(() => programStreams(app!.pid).length).toBe(1);

    const stop = speak();
    let loudest = 0;
    await expect
      .poll(async () => (loudest = Math.max(loudest, await meter())), { timeout: 15_000 })
      .toBeGreaterThan(25);
    await app!.screenshot('mic-speaking');

    mute(true);
    await expect.poll(meter, { timeout: 15_000 }).toBe(0);
    expect(await app!.run(() => document.querySelector('.meter .level')?.textContent)).toBe('소리 없음');
    await app!.screenshot('mic-muted');
    mute(false);

    await app!.clickButton('5초 동안 녹음해서 확인하기');
    await app!.waitFor(() => document.querySelector('.mic > button')?.textContent?.startsWith('말해 보세요…'));
    await app!.waitFor(() => document.querySelector('.notice.blue')?.textContent === '테스트 문장', 20_000);
    stop();
    await app!.screenshot('mic-result');

    const [sent] = (await mock.requests()).filter((r) => r.method === 'POST' && r.path === '/api/v1/voice/test-recording');
    expect(sent.status).toBe(200);
    const clips = readdirSync(path.join(dataDir(), 'clips')).map((f) => path.join(dataDir(), 'clips', f));
    expect(clips.length).toBe(1);
    const soxi = (flag: string) => execFileSync('soxi', [flag, clips[0]], { encoding: 'utf8' }).trim();
    expect([soxi('-r'), soxi('-c'), soxi('-b')]).toEqual(['16000', '1', '16']);
    expect(Number(soxi('-D'))).toBeGreaterThan(4.5);
    expect(sent.parts?.[0]).toMatchObject({ name: 'file', filename: 'test.wav', sha256: createHash('sha256').update(readFileSync(clips[0])).digest('hex') });

    await el('header a').click();
    await app!.waitFor(() => location.search === '');
    await el('header a').click();
    await app!.waitFor(() => location.pathname === '/');
    await expect.poll(() => programStreams(app!.pid)).toEqual([]);
  });

  it.each([
    ['the level monitor', async () => {}],
    ['the test clip', async () => {
      await app!.clickButton('5초 동안 녹음해서 확인하기');
      await app!.waitFor(() => document.querySelector('.mic > button')?.textContent?.startsWith('말해 보세요…'));
    }],
  ])('a reload while %s runs closes the microphone; a recording goes on', async (_name, begin) => {
    const token = await mock.login();
    await start({ storage: { 'qv.server_url': mock.url, 'qv.token': token } });
    await app!.open('/settings?s=mic');
    await app!.waitFor(() => document.querySelector('#settings-mic option'));
    await begin();
    await expect.poll(() => programStreams(app!.pid).length).toBe(1);
    // The reload brings up the settings list, which opens no microphone of its own: what is open
    // after it was left by the page before.
    await app!.run(() => history.replaceState(history.state, '', '/settings'));
    await app!.driver.navigate().refresh();
    await app!.waitFor(() => location.pathname === '/settings' && document.querySelector('.entry'));
    await expect.poll(() => programStreams(app!.pid), { timeout: 10_000 }).toEqual([]);

    const created = await fetch(`${mock.url}/api/v1/sessions`, { method: 'POST', headers: { Authorization: `Bearer ${token}` } });
    await app!.invoke('recording_start', { encounter_id: (await created.json()).id, device_id: null, server_url: mock.url, token });
    await app!.driver.navigate().refresh();
    await new Promise((r) => setTimeout(r, 1_000));
    expect(programStreams(app!.pid).length).toBe(1);
    expect(((await app!.invoke('recording_status')) as { state: string } | null)?.state).toBe('recording');
    await app!.invoke('recording_stop', {});
  });

  it('leaving in the middle of the test clip leaves no stream behind', async () => {
    await start({ storage: { 'qv.server_url': mock.url, 'qv.token': await mock.login() } });
    await app!.open('/settings?s=mic');
    await app!.waitFor(() => document.querySelector('#settings-mic option'));
    await app!.clickButton('5초 동안 녹음해서 확인하기');
    await app!.waitFor(() => document.querySelector('.mic > button')?.textContent?.startsWith('말해 보세요…'));
    await el('header a').click();
    await app!.waitFor(() => location.search === '');
    await el('header a').click();
    await app!.waitFor(() => location.pathname === '/');
    await expect.poll(() => programStreams(app!.pid)).toEqual([]);
    await new Promise((r) => setTimeout(r, 6_000));
    expect(programStreams(app!.pid)).toEqual([]);
  });
});

describe('uploads page', () => {
  async function record(token: string, seconds: number): Promise<{ encounter: string; client: string }> {
    const created = await fetch(`${mock.url}/api/v1/sessions`, { method: 'POST', headers: { Authorization: `Bearer ${token}` } });
    const encounter = (await created.json()).id as string;
    const started = (await app!.invoke('recording_start', { encounter_id: encounter, device_id: null, server_url: mock.url, token })) as {
      client_id: string;
    };
    await new Promise((r) => setTimeout(r, seconds * 1000));
    await app!.invoke('recording_stop', {});
    return { encounter, client: started.client_id };
  }
  const items = () => app!.run(() => [...document.querySelectorAll('.item')].map((e) => e.getAttribute('data-client-id')));

  it('a recording refused with 503 waits with its error and leaves after a 201; "지우기" removes another', async () => {
    const token = await mock.login();
    await mock.config({ uploadStatus: 503 });
    await start({ storage: { 'qv.server_url': mock.url, 'qv.token': token } });
    await app!.open('/uploads');
    await app!.waitFor(() => document.title === '올리지 못한 녹음 · Quorvel');
    const stop = speak();
    const first = await record(token, 2);
    const second = await record(token, 2);
    stop();

    await app!.waitFor(() => document.querySelectorAll('.item').length === 2, 30_000);
    await app!.waitFor(() => document.querySelector('.item .last-error'), 30_000);
    expect(await app!.run(() => document.querySelector('.item .last-error')?.textContent)).toMatch(/^마지막 오류: .+/);
    expect(await app!.run(() => document.querySelector('.item .tag')?.textContent)).toMatch(/번 시도 · 올리지 못함$/);
    await app!.screenshot('uploads-503');
    const file = (c: { encounter: string; client: string }) => path.join(dataDir(), 'recordings', `rec_${c.encounter}_${c.client}.wav`);
    expect([existsSync(file(first)), existsSync(file(second))]).toEqual([true, true]);

    // The second one is deleted from the device.
    await el(`[data-client-id="${second.client}"] .delete`).click();
    await app!.waitFor(() => document.querySelector('[role=dialog]'));
    await app!.screenshot('uploads-dialog');
    await app!.driver.findElement(By.xpath("//div[@role='dialog']//button[normalize-space(.)='지우기']")).click();
    await app!.waitFor(() => !document.querySelector('[role=dialog]'));
    await expect.poll(items).toEqual([first.client]);
    expect(existsSync(file(second))).toBe(false);
    expect(readFileSync(path.join(dataDir(), 'uploads.json'), 'utf8')).not.toContain(second.client);

    // The server takes it now.
    await mock.config({ uploadStatus: null });
    await app!.clickButton('모두 다시 올리기');
    await app!.waitFor(() => document.body.textContent?.includes('올리지 못한 녹음이 없습니다.'), 30_000);
    const uploads = (await mock.requests()).filter((r) => r.method === 'POST' && r.path === `/api/v1/encounters/${first.encounter}/recordings`);
    expect(uploads.at(-1)?.status).toBe(201);
    await app!.screenshot('uploads-empty');
  });
});
