// The settings page in Chromium with the fake bridge: the list and its values, the sub-pages, the
// corrections list, the server switch and its connection test, the password change.

import { describe, expect, it } from 'vitest';
import { pagesSession } from './pages_session';

const s = pagesSession();

const storage = () => s.page.evaluate(() => ({ ...localStorage }));
const entryValue = (name: string) =>
  s.page.locator('.entry', { hasText: name }).locator('.entry-value').textContent().then((t) => t?.trim());
const putCorrections = (items: Array<{ from: string; to: string }>) =>
  fetch(`${s.mock.url}/api/v1/settings/corrections`, {
    method: 'PUT',
    headers: { Authorization: `Bearer ${s.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ items }),
  });
const recording = { recording_status: { result: { client_id: 'c1', encounter_id: 'e1', state: 'recording', elapsed_sec: 3 } } };
const queued = (n: number) =>
  Array.from({ length: n }, (_, i) => ({
    client_id: `c${i}`,
    encounter_id: `e${i}`,
    duration_sec: 30,
    created_at: '2026-12-26T08:00:00Z',
    attempts: 0,
    last_error: null,
  }));

describe('the list', () => {
  it('shows every entry with its value, and the signed-in name', async () => {
    await putCorrections([{ from: 'a', to: 'b' }, { from: 'c', to: 'd' }]);
    await s.open('/settings', {
      storage: s.signedIn({ 'qv.zoom': '130', 'qv.auto_end_min': '0' }),
      answers: { uploads_pending: { result: queued(2) } },
    });
    await expect.poll(() => entryValue('자주 고치는 말')).toBe('2개');
    expect(await s.page.title()).toBe('설정 · Quorvel');
    expect(await entryValue('글자 크기')).toBe('더 크게');
    expect(await entryValue('자동으로 끝내기')).toBe('끔');
    await expect.poll(() => entryValue('올리지 못한 녹음')).toBe('2개');
    await expect.poll(() => entryValue('서버 연결')).toBe('연결됨');
    expect(await s.page.getByText('김의사 님으로 로그인됨').count()).toBe(1);
    expect(await s.page.getByRole('switch', { name: '항상 위에 두기' }).getAttribute('aria-checked')).toBe('true');
    expect(await s.page.locator('header a').textContent()).toBe('‹ 돌아가기');
    await s.page.screenshot({ path: 'build/shots/settings-list.png', fullPage: true });
  });

  it.each([
    ['no uploads, three minutes, empty corrections', {}, '없음', '말이 3분 없으면', '0개'],
    ['corrections still loading', { delayHeadMs: 8_000 }, '없음', '말이 3분 없으면', ''],
    ['corrections failing', { status: 500 }, '없음', '말이 3분 없으면', ''],
  ])('%s', async (_name, fault, uploads, auto, terms) => {
    if (Object.keys(fault).length) await s.mock.override({ method: 'GET', pathRegex: '/settings$', ...fault });
    await s.open('/settings', { storage: s.signedIn() });
    await expect.poll(() => entryValue('서버 연결')).toBe('연결됨');
    await expect
      .poll(async () => [await entryValue('올리지 못한 녹음'), await entryValue('자동으로 끝내기'), await entryValue('자주 고치는 말')])
      .toEqual([uploads, auto, terms]);
  });

  it('an unknown sub-page shows the list; outside the shell there is no always-on-top nor Ctrl keys', async () => {
    await s.open('/settings?s=nothing', { storage: s.signedIn(), desktop: false });
    await s.page.getByText('글자 크기').waitFor();
    expect(await s.page.title()).toBe('설정 · Quorvel');
    expect(await s.page.getByText('항상 위에 두기').count()).toBe(0);
    await s.page.getByText('글자 크기').click();
    await expect.poll(s.path).toBe('/settings?s=zoom');
    expect(await s.page.locator('.intro').textContent()).not.toContain('Ctrl');
  });

  it('always-on-top: stored first, then the window told; a failing command changes the stored value all the same', async () => {
    await s.open('/settings', { storage: s.signedIn(), answers: { window_set_always_on_top: { error: '창을 찾을 수 없습니다.' } } });
    const toggle = s.page.getByRole('switch', { name: '항상 위에 두기' });
    await toggle.click();
    await expect.poll(() => toggle.getAttribute('aria-checked')).toBe('false');
    expect((await storage())['qv.always_on_top']).toBe('0');
    await toggle.click();
    await expect.poll(() => toggle.getAttribute('aria-checked')).toBe('true');
    expect((await storage())['qv.always_on_top']).toBeUndefined();
    const sent = (await s.app.calls()).filter((c) => c.command === 'window_set_always_on_top').map((c) => c.args.on);
    expect(sent.slice(-2)).toEqual([false, true]);
  });

  it('leaving the settings while idle stops the level monitor', async () => {
    await s.open('/settings', { storage: s.signedIn() });
    await s.page.getByText('‹ 돌아가기').click();
    await expect.poll(s.path).toBe('/');
    await expect.poll(s.commands).toContain('audio_stop_monitor');
  });
});

describe('text size and automatic end', () => {
  it('a text-size row applies and stores the step', async () => {
    await s.open('/settings?s=zoom', { storage: s.signedIn() });
    await s.page.getByRole('radio', { name: '보통' }).waitFor();
    expect(await s.page.title()).toBe('글자 크기 · Quorvel');
    expect(await s.page.locator('.intro').textContent()).toContain(' Ctrl +, Ctrl −도 돼요.');
    expect(await s.page.getByRole('radio', { name: '보통' }).isChecked()).toBe(true);
    await s.page.getByRole('radio', { name: '가장 크게' }).check();
    await expect.poll(async () => (await storage())['qv.zoom']).toBe('150');
    expect(await s.page.evaluate(() => document.documentElement.style.getPropertyValue('--zoom'))).toBe('1.5');
    await s.page.screenshot({ path: 'build/shots/settings-zoom.png' });
    await s.page.getByText('‹ 설정').click();
    await expect.poll(() => entryValue('글자 크기')).toBe('가장 크게');
  });

  it('the silence limit and the chime are stored', async () => {
    await s.open('/settings?s=auto', { storage: s.signedIn() });
    await s.page.getByRole('radio', { name: '3분 뒤에 끝내기' }).waitFor();
    const names = await s.page.getByRole('radiogroup', { name: '말소리가 없을 때' }).getByRole('radio').evaluateAll((r) =>
      r.map((e) => e.closest('label')!.querySelector('.entry-name')!.textContent),
    );
    expect(names).toEqual(['1분 뒤에 끝내기', '3분 뒤에 끝내기', '5분 뒤에 끝내기', '자동으로 끝내지 않기']);
    expect(await s.page.getByRole('radio', { name: '3분 뒤에 끝내기' }).isChecked()).toBe(true);
    await s.page.getByRole('radio', { name: '자동으로 끝내지 않기' }).check();
    await s.page.getByRole('switch', { name: '15분이 지나면 알림음' }).click();
    await expect.poll(async () => [(await storage())['qv.auto_end_min'], (await storage())['qv.chime_15']]).toEqual(['0', '1']);
    await s.page.screenshot({ path: 'build/shots/settings-auto.png', fullPage: true });
  });
});

describe('frequent corrections', () => {
  const rows = () =>
    s.page.locator('.term').evaluateAll((r) => r.map((e) => [e.querySelector('.from')!.textContent, e.querySelector('.to')!.textContent]));
  const boxes = async () => [await s.page.getByLabel('틀리게 받아 적는 말').inputValue(), await s.page.getByLabel('바른 말').inputValue()];
  const puts = async () =>
    (await s.mock.requests()).filter((r) => r.method === 'PUT' && r.path === '/api/v1/settings/corrections').length;

  async function openTerms(items: Array<{ from: string; to: string }>) {
    await putCorrections(items);
    await s.open('/settings?s=terms', { storage: s.signedIn() });
    await s.page.getByRole('button', { name: '추가' }).waitFor();
  }
  async function add(from: string, to: string) {
    await s.page.getByLabel('틀리게 받아 적는 말').fill(from);
    await s.page.getByLabel('바른 말').fill(to);
    await s.page.getByRole('button', { name: '추가' }).click();
  }

  const start = [
    { from: '고혈앞', to: '고혈압' },
    { from: '당요', to: '당뇨' },
  ];
  it.each([
    ['a new pair goes last', ' 두통 ', '두통약', null, [['고혈앞', '고혈압'], ['당요', '당뇨'], ['두통', '두통약']], ['', ''], null],
    ['a known word takes the new one and moves last', '고혈앞', '고혈압증', null, [['당요', '당뇨'], ['고혈앞', '고혈압증']], ['', ''], null],
    ['an empty box', '두통', '  ', null, [['고혈앞', '고혈압'], ['당요', '당뇨']], ['두통', '  '], '두 칸을 모두 적어 주세요.'],
    ['the same words', '두통', '두통', null, [['고혈앞', '고혈압'], ['당요', '당뇨']], ['두통', '두통'], '틀린 말과 바른 말이 같아요.'],
    ['a failed save keeps the boxes', '두통', '두통약', 500, [['고혈앞', '고혈압'], ['당요', '당뇨']], ['두통', '두통약'], '저장하지 못했어요. 병원 서버에서 오류가 났습니다.'],
  ])('%s', async (_name, from, to, failWith, shown, left, toastText) => {
    await openTerms(start);
    if (failWith) await s.mock.override({ method: 'PUT', pathRegex: '/corrections$', status: failWith });
    const before = await puts();
    await add(from, to);
    if (toastText) await expect.poll(s.toasts).toContain(toastText);
    else await expect.poll(boxes).toEqual(left);
    await expect.poll(rows).toEqual(shown);
    expect(await boxes()).toEqual(left);
    expect((await puts()) - before).toBe(failWith || !toastText ? 1 : 0);
  });

  it('"지우기" drops every pair of that word and is saved whole', async () => {
    await openTerms(start);
    await s.page.getByRole('button', { name: '당요 지우기' }).click();
    await expect.poll(rows).toEqual([['고혈앞', '고혈압']]);
    const put = (await s.mock.requests()).filter((r) => r.method === 'PUT').at(-1);
    expect(put?.json).toEqual({ items: [{ from: '고혈앞', to: '고혈압' }] });
    await s.page.screenshot({ path: 'build/shots/settings-terms.png', fullPage: true });
  });

  it.each([
    ['unreachable', { drop: 'before-head' as const, times: null }, '병원 서버에 연결되면 보여요.'],
    ['refused', { status: 403 }, '권한이 없습니다.'],
  ])('a list that cannot be loaded (%s) shows why', async (_name, fault, text) => {
    await s.mock.override({ method: 'GET', pathRegex: '/settings$', ...fault });
    await s.open('/settings?s=terms', { storage: s.signedIn() });
    await expect.poll(() => s.page.locator('.notice').textContent()).toBe(text);
    expect(await s.page.getByRole('button', { name: '추가' }).count()).toBe(0);
  });

  it('an empty list says so', async () => {
    await openTerms([]);
    expect(await s.page.getByText('아직 고친 말이 없어요.').count()).toBe(1);
  });
});

describe('server connection', () => {
  const statusAuth = async (server: typeof s.mock) =>
    (await server.requests()).filter((r) => r.method === 'GET' && r.path === '/api/v1/status').map((r) => r.headers.authorization);

  it('shows the server line and tests the stored address with the token', async () => {
    await s.open('/settings?s=server', { storage: s.signedIn() });
    await expect.poll(() => s.page.locator('.status').textContent()).toContain('병원 서버 연결됨');
    expect(await s.page.locator('.hint').first().textContent()).toBe('테스트 의원 · 모델 서버 연결됨 · 차트 AI 준비됨');
    expect(await s.page.getByRole('button', { name: '이 주소로 바꾸기' }).isDisabled()).toBe(true);
    await s.page.getByRole('button', { name: '연결 테스트' }).click();
    await expect.poll(() => s.page.locator('[role=status]').last().textContent()).toBe('연결됐어요.');
    expect((await statusAuth(s.mock)).at(-1)).toBe(`Bearer ${s.token}`);
    await s.page.screenshot({ path: 'build/shots/settings-server.png' });
  });

  it('tests another address without the token', async () => {
    await s.open('/settings?s=server', { storage: s.signedIn() });
    await s.page.getByLabel('서버 주소').fill(s.other.url);
    await s.page.getByRole('button', { name: '연결 테스트' }).click();
    await expect.poll(() => s.page.locator('[role=status]').last().textContent()).toBe('연결됐어요. 이 주소로 바꾸면 다시 로그인해야 해요.');
    expect(await statusAuth(s.other)).toEqual([null]);
  });

  it.each([
    ['the same with a trailing slash', (u: string) => u + '/', true],
    ['the same in upper case scheme', (u: string) => u.replace('http://', 'HTTP://'), true],
    ['another address', () => 'https://clinic.example', false],
  ])('"이 주소로 바꾸기" for %s: disabled %s', async (_name, typed, disabled) => {
    await s.open('/settings?s=server', { storage: s.signedIn() });
    await s.page.getByLabel('서버 주소').fill(typed(s.mock.url));
    expect(await s.page.getByRole('button', { name: '이 주소로 바꾸기' }).isDisabled()).toBe(disabled);
  });

  it('switches while idle: address stored, login gone, saved login kept, no logout call', async () => {
    const keep = { 'qv.save_login': '1', 'qv.saved_username': 'doctor' };
    await s.open('/settings?s=server', { storage: s.signedIn(keep) });
    await s.page.getByLabel('서버 주소').fill('clinic.example/');
    await s.page.getByRole('button', { name: '이 주소로 바꾸기' }).click();
    await expect.poll(s.path).toBe('/login');
    const kept = await storage();
    expect(kept).toMatchObject({ 'qv.server_url': 'https://clinic.example', ...keep });
    expect([kept['qv.token'], kept['qv.user']]).toEqual([undefined, undefined]);
    expect((await s.mock.requests()).some((r) => r.path === '/api/v1/auth/logout')).toBe(false);
  });

  it.each([
    ['while a recording runs', recording, '녹음이 끝난 뒤에 바꿔 주세요.'],
    ['while recordings wait for upload', { uploads_pending: { result: queued(1) } }, '올리지 못한 녹음이 있어서 서버를 바꿀 수 없어요. 녹음을 모두 올리거나 지운 뒤에 바꿔 주세요.'],
  ])('is refused %s', async (_name, answers, text) => {
    await s.open('/settings?s=server', { storage: s.signedIn(), answers });
    // The page has asked for what it refuses on, and had a moment to take the answers.
    await expect.poll(s.commands).toEqual(expect.arrayContaining(['recording_status', 'uploads_pending']));
    await s.page.waitForTimeout(300);
    await s.page.getByLabel('서버 주소').fill(s.other.url);
    await s.page.getByRole('button', { name: '이 주소로 바꾸기' }).click();
    await expect.poll(s.toasts).toContain(text);
    expect(s.path()).toBe('/settings?s=server');
    expect((await storage())['qv.server_url']).toBe(s.mock.url);
    if ('uploads_pending' in answers) {
      expect(await s.page.getByTestId('switch-blocked').count()).toBe(1);
      await s.page.screenshot({ path: 'build/shots/settings-server-blocked.png' });
    }
  });
});

describe('password change', () => {
  const fill = async (now: string, next: string, again: string) => {
    await s.page.getByLabel('지금 비밀번호').fill(now);
    await s.page.getByLabel('새 비밀번호 (10자 이상)').fill(next);
    await s.page.getByLabel('새 비밀번호 한 번 더').fill(again);
    await s.page.getByRole('button', { name: '비밀번호 바꾸기' }).click();
  };
  const changes = async () => (await s.mock.requests()).filter((r) => r.method === 'POST' && r.path === '/api/v1/auth/password');

  it.each([
    ['', '0123456789', '0123456789', '지금 비밀번호와 새 비밀번호를 적어 주세요.'],
    ['password', '', '', '지금 비밀번호와 새 비밀번호를 적어 주세요.'],
    ['password', '012345678', '012345678', '새 비밀번호는 10자 이상이어야 해요.'],
    ['password', '0123456789', '0123456788', '새 비밀번호 두 칸이 서로 달라요.'],
    ['password', '0123456789 ', '0123456789', '새 비밀번호 두 칸이 서로 달라요.'],
    ['wrong', '0123456789', '0123456789', '지금 비밀번호가 맞지 않습니다.'],
  ])('now %j, new %j, again %j → %s', async (now, next, again, text) => {
    await s.open('/settings?s=account', { storage: s.signedIn() });
    await fill(now, next, again);
    await expect.poll(() => s.page.getByRole('alert').textContent()).toBe(text);
    expect((await changes()).length).toBe(now === 'wrong' ? 1 : 0);
  });

  it('ten characters are enough: the change is made, the boxes emptied, the list shown', async () => {
    const keep = { 'qv.save_login': '1', 'qv.saved_username': 'doctor' };
    await s.open('/settings?s=account', { storage: s.signedIn(keep) });
    await s.page.screenshot({ path: 'build/shots/settings-account.png' });
    await fill('password', ' 12345678 ', ' 12345678 ');
    await expect.poll(s.path).toBe('/settings');
    await expect.poll(s.toasts).toContain('비밀번호를 바꿨어요. 다른 기기는 다시 로그인해야 해요.');
    expect((await changes())[0].json).toEqual({ current_password: 'password', new_password: ' 12345678 ' });
    expect(await storage()).toMatchObject(keep);
    expect(await s.commands()).not.toContain('credential_delete');
    await s.page.goBack();
    await expect.poll(s.path).toBe('/settings?s=account');
  });
});
