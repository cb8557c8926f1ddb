// The login page and logout in Chromium with the fake bridge: the prefill from the credential
// store, the submit and its save option, the connection test, and where the saved password and
// the token may go.

import { describe, expect, it } from 'vitest';
import { pagesSession } from './pages_session';

const s = pagesSession();

const saved = { result: { username: 'doctor', password: 'password' } };
const storage = () => s.page.evaluate(() => ({ ...localStorage }));
const loginRequests = async (server = s.mock) =>
  // The harness's own login of each test is left out.
  (await server.requests()).filter(
    (r) => r.method === 'POST' && r.path === '/api/v1/auth/login' && (r.json as { device_name?: string })?.device_name !== 'test',
  );

async function openLogin(storageItems: Record<string, string> = {}, answers = {}, session = {}) {
  await s.open('/login', { storage: { 'qv.server_url': s.mock.url, ...storageItems }, answers, session });
  await box('아이디').waitFor();
  // The page reads the credential store once, when shown.
  await expect.poll(s.commands).toContain(storageItems['qv.save_login'] ? 'credential_get' : 'uploads_pending');
}

const box = (label: string) => s.page.getByLabel(label, { exact: true });
const submit = () => s.page.getByRole('button', { name: '로그인' }).click();

describe('prefill', () => {
  it.each([
    // save option, credential answer, typed first, → id box, password box
    ['on, saved', '1', saved, null, 'doctor', 'password'],
    // The store answers only once the typing is done.
    ['on, typed before the store answered', '1', { ...saved, held: true }, 'typed', 'kept', 'typed'],
    ['on, store failing', '1', { error: '열쇠고리를 열 수 없습니다.' }, null, 'kept', ''],
    ['off', null, saved, null, '', ''],
  ])('%s', async (_name, save, answer, typed, id, password) => {
    await openLogin(save ? { 'qv.save_login': save, 'qv.saved_username': 'kept' } : {}, { credential_get: answer });
    if (typed) await box('비밀번호').fill(typed);
    if ((answer as { held?: boolean }).held) await s.app.release('credential_get');
    else await s.page.waitForTimeout(800);
    // Waited for as well: a loaded machine may take longer than the pause to fill the boxes.
    await expect.poll(async () => [await box('아이디').inputValue(), await box('비밀번호').inputValue()]).toEqual([id, password]);
    expect((await s.commands()).includes('credential_get')).toBe(save !== null);
    expect(await s.page.title()).toBe('로그인 · Quorvel');
  });
});

describe('submit', () => {
  it('the button reads "로그인하는 중…" and takes no second press while the login runs', async () => {
    await s.mock.override({ method: 'POST', pathRegex: '^/auth/login$', delayHeadMs: 1_500, serve: true });
    await openLogin();
    await box('아이디').fill('doctor');
    await box('비밀번호').fill('password');
    await submit();
    const button = s.page.locator('button.submit');
    await expect.poll(() => button.textContent()).toContain('로그인하는 중…');
    expect(await button.isDisabled()).toBe(true);
    await button.dispatchEvent('click');
    await box('비밀번호').press('Enter');
    await expect.poll(s.path).toBe('/');
    expect(await loginRequests()).toHaveLength(1);
  });

  it('logs in with the ID trimmed, saves the pair and lands on the kept path', async () => {
    await openLogin({}, {}, { 'qv.return_to': '/settings?s=zoom' });
    await box('아이디').fill('  doctor ');
    await box('비밀번호').fill('password');
    await s.page.getByLabel('아이디와 비밀번호 저장').check();
    await submit();
    await expect.poll(s.path).toBe('/settings?s=zoom');
    const [request] = await loginRequests();
    expect(request.json).toMatchObject({ username: 'doctor', password: 'password', device_name: '앱 (Linux)' });
    expect(request.headers.authorization).toBe(null);
    await expect.poll(async () => (await s.app.calls()).find((c) => c.command === 'credential_set')?.args).toEqual({
      username: 'doctor',
      password: 'password',
    });
    expect(await storage()).toMatchObject({
      'qv.save_login': '1',
      'qv.saved_username': 'doctor',
      'qv.saved_login_server': s.mock.url,
      'qv.user': JSON.stringify({ username: 'doctor', display_name: '김의사' }),
    });
  });

  it('with the save option off forgets the saved login, even one of an earlier login', async () => {
    await openLogin(
      { 'qv.save_login': '1', 'qv.saved_username': 'doctor', 'qv.saved_login_server': s.mock.url },
      { credential_get: saved },
    );
    await expect.poll(() => box('비밀번호').inputValue()).toBe('password');
    await s.page.getByLabel('아이디와 비밀번호 저장').uncheck();
    await submit();
    await expect.poll(s.path).toBe('/');
    await expect.poll(s.commands).toContain('credential_delete');
    const kept = await storage();
    expect([kept['qv.save_login'], kept['qv.saved_username'], kept['qv.saved_login_server']]).toEqual([
      undefined,
      undefined,
      undefined,
    ]);
    expect(kept['qv.token']).toBeTruthy();
  });

  it.each([
    ['', 'password', '아이디와 비밀번호를 적어 주세요.', 0],
    ['   ', 'password', '아이디와 비밀번호를 적어 주세요.', 0],
    ['doctor', '', '아이디와 비밀번호를 적어 주세요.', 0],
    ['doctor', '   ', '아이디 또는 비밀번호가 맞지 않습니다.', 1],
    ['doctor', 'wrong', '아이디 또는 비밀번호가 맞지 않습니다.', 1],
  ])('id %j, password %j → %s', async (id, password, text, sent) => {
    await openLogin();
    await box('아이디').fill(id);
    await box('비밀번호').fill(password);
    await submit();
    await expect.poll(() => s.page.getByRole('alert').textContent()).toBe(text);
    expect((await loginRequests()).length).toBe(sent);
    expect(s.path()).toBe('/login');
  });

  it('an unreachable address keeps the new address, says so and opens the address section', async () => {
    await openLogin();
    await s.page.getByText('서버 주소 바꾸기').click();
    await box('서버 주소').fill('http://127.0.0.1:9/');
    await s.page.getByText('서버 주소 바꾸기').click();
    await box('아이디').fill('doctor');
    await box('비밀번호').fill('password');
    await submit();
    await expect.poll(() => s.page.getByRole('alert').textContent()).toBe(
      '병원 서버에 연결할 수 없어요. 아래에서 서버 주소를 확인해 주세요.',
    );
    expect(await s.page.locator('details').getAttribute('open')).not.toBe(null);
    expect((await storage())['qv.server_url']).toBe('http://127.0.0.1:9');
    await s.page.screenshot({ path: 'build/shots/login-unreachable.png' });
  });

  it('a typed address is used for the login, stored with https:// or as typed', async () => {
    await openLogin();
    await s.page.getByText('서버 주소 바꾸기').click();
    await box('서버 주소').fill(s.other.url + '//');
    await box('아이디').fill('doctor');
    await box('비밀번호').fill('password');
    await submit();
    await expect.poll(s.path).toBe('/');
    expect((await loginRequests(s.other)).length).toBe(1);
    expect((await loginRequests(s.mock)).length).toBe(0);
    expect((await storage())['qv.server_url']).toBe(s.other.url);
  });
});

describe('connection test', () => {
  it.each([
    ['the mock', () => s.mock.url, '연결됐어요. 로그인하면 쓸 수 있어요.', 'ok-text'],
    ['a closed port', () => 'http://127.0.0.1:9', '이 주소의 서버에 연결할 수 없습니다.', 'error-text'],
    ['an empty box', () => '', '서버 주소가 올바르지 않습니다.', 'error-text'],
  ])('%s', async (_name, address, text, colour) => {
    await openLogin({ 'qv.token': '' });
    await s.page.getByText('서버 주소 바꾸기').click();
    await box('서버 주소').fill(address());
    await s.page.getByRole('button', { name: '연결 테스트' }).click();
    const result = s.page.locator('details [role=status]');
    await expect.poll(() => result.textContent()).toBe(text);
    expect(await result.getAttribute('class')).toContain(colour);
    const statusCalls = (await s.mock.requests()).filter((r) => r.path === '/api/v1/status');
    expect(statusCalls.every((r) => r.headers.authorization === null)).toBe(true);
    expect((await storage())['qv.server_url']).toBe(s.mock.url);
  });
});

describe('the saved password goes only to its own server', () => {
  const savedFor = () => ({ 'qv.save_login': '1', 'qv.saved_username': 'doctor', 'qv.saved_login_server': s.mock.url });

  it('is not sent to a typed address; typed again it is', async () => {
    await openLogin(savedFor(), { credential_get: saved });
    await expect.poll(() => box('비밀번호').inputValue()).toBe('password');
    await s.page.getByText('서버 주소 바꾸기').click();
    await box('서버 주소').fill(s.other.url);
    await submit();
    await expect.poll(() => s.page.getByRole('alert').textContent()).toBe(
      '서버 주소가 바뀌어서 저장된 비밀번호는 보내지 않았어요. 비밀번호를 다시 적어 주세요.',
    );
    expect(await box('비밀번호').inputValue()).toBe('');
    expect([(await loginRequests(s.other)).length, (await loginRequests(s.mock)).length]).toEqual([0, 0]);
    expect((await storage())['qv.server_url']).toBe(s.mock.url);
    await box('비밀번호').fill('password');
    await submit();
    await expect.poll(s.path).toBe('/');
    expect((await loginRequests(s.other)).length).toBe(1);
  });

  it('after a server switch only the ID is offered', async () => {
    await openLogin({ ...savedFor(), 'qv.server_url': s.other.url }, { credential_get: saved });
    await expect.poll(() => box('아이디').inputValue()).toBe('doctor');
    await s.page.waitForTimeout(300);
    expect(await box('비밀번호').inputValue()).toBe('');
  });

  it('goes to the stored server as before', async () => {
    await openLogin(savedFor(), { credential_get: saved });
    await expect.poll(() => box('비밀번호').inputValue()).toBe('password');
    await submit();
    await expect.poll(s.path).toBe('/');
    expect((await loginRequests(s.mock))[0].json).toMatchObject({ password: 'password' });
  });
});

it('asks before another server while recordings wait for upload, and goes there only when agreed', async () => {
  const item = { client_id: 'c1', encounter_id: 'e1', duration_sec: 30, created_at: '2026-12-26T08:00:00Z', attempts: 1, last_error: null };
  await openLogin({}, { uploads_pending: { result: [item, { ...item, client_id: 'c2' }] } });
  await s.page.getByText('서버 주소 바꾸기').click();
  await box('서버 주소').fill(s.other.url);
  await box('아이디').fill('doctor');
  await box('비밀번호').fill('password');
  const question = s.page.getByRole('dialog', { name: '서버 주소 바꾸기' });
  // Declined, by the button or by Escape: nothing is sent and nothing is stored.
  for (const decline of [() => question.getByRole('button', { name: '취소' }).click(), () => s.page.keyboard.press('Escape')]) {
    await submit();
    await question.waitFor();
    expect(await question.textContent()).toContain(
      '아직 올리지 못한 녹음이 2건 있어요. 주소를 바꾸고 로그인하면 이 녹음은 새 주소의 서버로 올라가요. 병원 서버를 옮겼을 때만 바꿔 주세요.',
    );
    expect(await question.textContent()).toContain(`새 주소: ${s.other.url}`);
    await decline();
    await question.waitFor({ state: 'detached' });
    expect([(await loginRequests(s.other)).length, (await loginRequests(s.mock)).length]).toEqual([0, 0]);
    expect((await storage())['qv.server_url']).toBe(s.mock.url);
  }
  // The stored server itself is no change and asks nothing.
  await box('서버 주소').fill(s.mock.url + '/');
  await submit();
  await expect.poll(s.path).toBe('/');
  expect((await loginRequests(s.mock)).length).toBe(1);
});

it('takes the moved server once the user agrees, and hands the waiting recordings its login', async () => {
  const item = { client_id: 'c1', encounter_id: 'e1', duration_sec: 30, created_at: '2026-12-26T08:00:00Z', attempts: 1, last_error: null };
  await openLogin({}, { uploads_pending: { result: [item] } });
  await s.page.getByText('서버 주소 바꾸기').click();
  await box('서버 주소').fill(s.other.url);
  await box('아이디').fill('doctor');
  await box('비밀번호').fill('password');
  await submit();
  await s.page.getByRole('dialog', { name: '서버 주소 바꾸기' }).getByRole('button', { name: '바꾸고 로그인' }).click();
  await expect.poll(s.path).toBe('/');
  expect([(await loginRequests(s.other)).length, (await loginRequests(s.mock)).length]).toEqual([1, 0]);
  const stored = await storage();
  expect(stored['qv.server_url']).toBe(s.other.url);
  await expect.poll(s.commands).toContain('uploads_retry');
  const retry = (await s.app.calls()).find((c) => c.command === 'uploads_retry');
  expect(retry!.args).toEqual({ server_url: s.other.url, token: stored['qv.token'] });
});

describe('logout', () => {
  it('signs out here, keeps the saved login and comes back to the settings after the next login', async () => {
    const keep = { 'qv.save_login': '1', 'qv.saved_username': 'doctor', 'qv.saved_login_server': s.mock.url, 'qv.zoom': '115' };
    await s.open('/settings', { storage: s.signedIn(keep), answers: { credential_get: saved } });
    await s.page.getByRole('button', { name: '로그아웃' }).click();
    await expect.poll(s.path).toBe('/login');
    expect((await s.mock.requests()).some((r) => r.path === '/api/v1/auth/logout')).toBe(true);
    const kept = await storage();
    expect(kept['qv.token']).toBeUndefined();
    expect(kept['qv.user']).toBeUndefined();
    expect(kept).toMatchObject(keep);
    expect(await s.commands()).not.toContain('credential_delete');
    await expect.poll(() => box('비밀번호').inputValue()).toBe('password');
    await submit();
    await expect.poll(s.path).toBe('/settings');
  });

  it('signs out even when the server cannot be reached', async () => {
    await s.open('/settings', { storage: s.signedIn() });
    await s.page.getByRole('button', { name: '로그아웃' }).waitFor();
    await s.mock.override({ pathRegex: '/auth/logout$', drop: 'before-head' });
    await s.page.getByRole('button', { name: '로그아웃' }).click();
    await expect.poll(s.path).toBe('/login');
    expect((await storage())['qv.token']).toBeUndefined();
  });

  it('is refused while a recording runs', async () => {
    await s.open('/settings', {
      storage: s.signedIn(),
      answers: { recording_status: { result: { client_id: 'c1', encounter_id: 'e1', state: 'recording', elapsed_sec: 3 } } },
    });
    await s.page.getByRole('button', { name: '로그아웃' }).waitFor();
    await expect.poll(s.commands).toContain('recording_status');
    await s.page.waitForTimeout(300);
    await s.page.getByRole('button', { name: '로그아웃' }).click();
    await expect.poll(s.toasts).toContain('녹음이 끝난 뒤에 로그아웃해 주세요.');
    expect(s.path()).toBe('/settings');
  });
});
