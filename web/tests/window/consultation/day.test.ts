// A clinician's whole round inside the real program's window, against the mock clinic server over
// TLS (a test root the test build trusts for its own connections; its web view accepts the
// server's certificate): log in with the login saved, record two minutes of espeak-ng speech with
// a pause, stop, let it upload and finish, read the final transcript, copy both charts, open and
// rename the record from the past records, capture a screen region, log out. Afterwards no file
// of the program's folders holds the token or the password.
// Needs tests/env/with-pulse.sh, with-keyring.sh and with-xvfb.sh around the run.

import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startMock, type MockServer } from '../../mock';
import { programOutput, startWindow, type WindowApp } from '../harness';
import { hasPulse, screenCard, SPEECH, speak, startRecordingHere } from '../screen_helpers';
import { makeTestPki } from '../test_pki';

const PASSWORD = 'Qv-진료-4711';
let dir: string;
let mock: MockServer;
let app: WindowApp | null = null;

beforeAll(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'quorvel-day-'));
  const pki = makeTestPki(dir);
  mock = await startMock({
    users: [{ username: 'doctor', password: PASSWORD, display_name: '김의사' }],
    tls: { key: readFileSync(pki.keyFile), cert: readFileSync(pki.certFile) } });
  writeFileSync(path.join(dir, 'config.json'), JSON.stringify({
    ca_file: pki.caFile,
    web_certificate: { host: '127.0.0.1', file: pki.certFile },
  }));
});
afterAll(async () => {
  await app?.stop();
  await mock?.close();
  rmSync(dir, { recursive: true, force: true });
});

const keyring = (...args: string[]) => spawnSync('secret-tool', args, { encoding: 'utf8' }).stdout.trim();
const clipboard = () => execFileSync('xclip', ['-o', '-selection', 'clipboard'], { timeout: 10_000 });

type Status = { state: string; elapsed_sec: number } | null;

/** Every file under `root` whose bytes contain `secret`. */
function filesHolding(root: string, secret: string): string[] {
  const needle = Buffer.from(secret, 'utf8');
  const found: string[] = [];
  const walk = (at: string) => {
    for (const name of readdirSync(at)) {
      const file = path.join(at, name);
      const info = statSync(file, { throwIfNoEntry: false });
      if (info?.isDirectory()) walk(file);
      else if (info?.isFile() && readFileSync(file).includes(needle)) found.push(file);
    }
  };
  walk(root);
  return found;
}

describe.skipIf(!hasPulse)('a day at the clinic in the program window, over TLS', () => {
  it('logs in, records, finishes, copies both charts, renames the record, captures a region and logs out', async () => {
    spawnSync('secret-tool', ['clear', 'service', 'Quorvel', 'username', 'login']);
    await mock.config({ finalizeDelayMs: 500, chartDelayMs: 1_000 });
    expect(mock.url.startsWith('https://')).toBe(true);
    app = await startWindow({ env: { QUORVEL_TEST_BUILD_CONFIG: path.join(dir, 'config.json') }, storage: { 'qv.server_url': mock.url } });
    const a = app;
    const failure = () => `\n--- program\n${programOutput(a).slice(-3000)}`;
    let token = '';
    let encounter = '';
    // A step that fails leaves a screenshot and says what the page and the program showed.
    const step = async (name: string, body: () => Promise<void>) => {
      try {
        await body();
      } catch (error) {
        await a.screenshot(`day-failed-${name}`).catch(() => {});
        const text = await a.run(() => `${location.pathname}: ${document.body.innerText}`).catch(() => '?');
        throw new Error(`${name}: ${(error as Error).message}\n--- page ${text}${failure()}`);
      }
    };

    // Login, saved in the keyring.
    await step('login', async () => {
      await a.open('/login');
      await a.waitFor(() => document.querySelector('#login-id'));
      // The harness's own first page is no place to come back to after the login.
      await a.run(() => sessionStorage.removeItem('qv.return_to'));
      await a.driver.findElement(By.css('#login-id')).sendKeys('doctor');
      await a.driver.findElement(By.css('#login-pw')).sendKeys(PASSWORD);
      await a.driver.findElement(By.css('.save input')).click();
      await a.clickButton('로그인');
      await a.waitFor(() => location.pathname === '/' && document.querySelector('[data-testid=working-screen]')?.getAttribute('data-card') === 'welcome', 20_000);
      expect(JSON.parse(keyring('lookup', 'service', 'Quorvel', 'username', 'login') || 'null')).toEqual({ username: 'doctor', password: PASSWORD });
      token = (await a.run(() => localStorage.getItem('qv.token'))) ?? '';
      expect(token).not.toBe('');
    });

    // Two minutes of speech, with a pause in the middle that adds nothing to the recording.
    await step('record', async () => {
      await startRecordingHere(a);
      expect(await a.run(screenCard)).toBe('live');
      await speak(SPEECH);
      await a.waitFor(() => document.querySelectorAll('[data-testid=live-list] p:not(.placeholder)').length >= 2, 20_000);
      await a.screenshot('day-live');
      expect(await a.invoke('recording_pause')).toBeNull();
      const paused = (await a.invoke('recording_status')) as Status;
      expect(paused?.state).toBe('paused');
      await new Promise((r) => setTimeout(r, 3_000));
      // Three seconds paused add nothing but what was already on its way at the pause.
      expect(((await a.invoke('recording_status')) as Status)!.elapsed_sec - paused!.elapsed_sec).toBeLessThan(0.3);
      expect(await a.invoke('recording_resume')).toBeNull();
      expect(((await a.invoke('recording_status')) as Status)?.state).toBe('recording');
      for (;;) {
        const status = (await a.invoke('recording_status')) as Status;
        if (status!.elapsed_sec >= 120) break;
        await speak(SPEECH);
      }
      expect(await a.run(() => document.querySelector('[data-testid=status]')?.textContent?.trim())).toBe('녹음 중');
    });

    // Stop: uploaded over TLS, finished, the final transcript on screen.
    await step('stop', async () => {
      await a.clickButton('녹음 끝');
      await a.waitFor(() => document.querySelector('[data-testid=working-screen]')?.getAttribute('data-card') === 'transcript', 60_000);
      await a.screenshot('day-transcript');
      expect(await a.run(() => document.querySelector('.utterances')?.textContent ?? '')).toContain('말씀');
      const upload = (await mock.requests()).find((r) => r.method === 'POST' && /\/recordings$/.test(r.path));
      expect(upload?.status, failure()).toBe(201);
      const file = upload!.parts!.find((p) => p.name === 'file')!;
      const seconds = (file.size - 44) / 32_000;
      expect(seconds).toBeGreaterThanOrEqual(120);
      expect(seconds).toBeLessThan(150);
      encounter = upload!.path.split('/')[4];
    });

    // Both charts, each on the clipboard byte for byte.
    await step('charts', async () => {
      const charts = async () =>
        (await (await fetch(`${mock.controlUrl}/api/v1/encounters/${encounter}/charts`, { headers: { Authorization: `Bearer ${token}` } })).json()) as {
          soap_text: string;
          detail_text: string;
        };
      await a.clickButton('SOAP 차트');
      await a.waitFor(() => (document.querySelector('.card')?.textContent ?? '').includes('✓ 복사됐어요'), 30_000);
      expect(clipboard().toString('utf8')).toBe((await charts()).soap_text);
      await a.clickButton('상세 차트');
      await a.waitFor(() => document.querySelector('[aria-pressed=true]')?.textContent?.trim() === '상세 차트' &&
        (document.querySelector('.card')?.textContent ?? '').includes('✓ 복사됐어요'), 30_000);
      await a.screenshot('day-detail-chart');
      expect(clipboard().toString('utf8')).toBe((await charts()).detail_text);
    });

    // The record among the past ones: opened, renamed.
    await step('rename', async () => {
      await a.clickButton('지난 기록');
      await a.waitFor(() => document.querySelector('.row-open'), 15_000);
      await a.driver.findElement(By.css('.row-open')).click();
      await a.waitFor(() => document.querySelector('.past-bar') && document.querySelector('.utterances'), 15_000);
      await a.clickButton('이름 바꾸기');
      const title = await a.driver.findElement(By.css('[data-testid=sheet-rename] input'));
      await title.clear();
      await title.sendKeys('김환자 감기');
      await a.clickButton('저장');
      await a.waitFor(() => document.querySelector('.transcript-head h2')?.textContent?.trim() === '김환자 감기', 15_000);
      await a.screenshot('day-renamed');
      const rename = (await mock.requests()).find((r) => r.method === 'PATCH');
      expect([rename?.path, rename?.json, rename?.status]).toEqual([`/api/v1/sessions/${encounter}`, { title: '김환자 감기' }, 200]);
    });

    // A screen region: the page asks, the user drags on the overlay.
    await step('capture', async () => {
      const captured = a.invoke('capture_region') as Promise<{ file_path: string; width: number; height: number }>;
      const overlays = () => execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^화면 캡처$'], { encoding: 'utf8' }).trim();
      await expect.poll(() => { try { return overlays(); } catch { return ''; } }, { timeout: 60_000 }).not.toBe('');
      // An overlay shown before its page has loaded misses the drag; drag again until one is taken
      // (a loaded machine takes its time over the page; only a hang reaches the limit).
      let settled = false;
      void captured.finally(() => (settled = true)).catch(() => {});
      for (const until = Date.now() + 120_000; !settled && Date.now() < until; ) {
        await new Promise((r) => setTimeout(r, 500));
        execFileSync('xdotool', ['mousemove', '200', '200', 'mousedown', '1', 'mousemove', '300', '300', 'mousemove', '520', '440', 'mouseup', '1']);
        for (let wait = 0; wait < 20 && !settled; wait++) await new Promise((r) => setTimeout(r, 100));
      }
      const shot = await captured;
      expect([shot.width, shot.height]).toEqual([320, 240]);
      expect(path.dirname(shot.file_path)).toBe(path.join(a.home, 'data', 'dev.vantrel.quorvel', 'captures'));
      expect(readFileSync(shot.file_path).subarray(1, 4).toString()).toBe('PNG');
    });

    // Logout: back at the login page, the saved login kept, the token gone.
    await step('logout', async () => {
      await a.open('/settings');
      await a.waitFor(() => document.title === '설정 · Quorvel' && document.querySelector('.signed-in'));
      await a.clickButton('로그아웃');
      await a.waitFor(() => location.pathname === '/login', 15_000);
      expect(await a.run(() => localStorage.getItem('qv.token'))).toBeNull();
      expect(keyring('lookup', 'service', 'Quorvel', 'username', 'login')).not.toBe('');
      expect(programOutput(a)).not.toContain(token);
      expect(programOutput(a)).not.toContain(PASSWORD);
    });

    // Nothing but the keyring keeps a secret: the program's data, configuration and cache folders.
    await step('secrets', async () => {
      await expect.poll(() => [...filesHolding(a.home, token), ...filesHolding(a.home, PASSWORD)], { timeout: 10_000 }).toEqual([]);
    });
  });
});
