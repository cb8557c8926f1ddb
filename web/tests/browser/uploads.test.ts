// The uploads page in Chromium with the fake bridge: the list and its texts, retry, and deleting
// through the confirmation dialog, in the narrow and the wide window.

import { describe, expect, it } from 'vitest';
import { pagesSession } from './pages_session';
import type { FakeAnswer } from './harness';

const s = pagesSession();

const item = (id: string, extra: Record<string, unknown> = {}) => ({
  client_id: id,
  encounter_id: `e-${id}`,
  duration_sec: 65,
  created_at: '2026-12-26T08:05:00Z',
  attempts: 0,
  last_error: null,
  ...extra,
});
const context = { timezoneId: 'Asia/Seoul', locale: 'ko-KR' };

async function openUploads(pending: unknown[], answers: Record<string, FakeAnswer> = {}, width = 520) {
  await s.open('/uploads', {
    storage: s.signedIn(),
    answers: { uploads_pending: { result: pending }, ...answers },
    context: { ...context, viewport: { width, height: 760 } },
  });
  await s.page.locator('.lead').waitFor();
}
const panel = (id: string) => s.page.locator(`[data-client-id="${id}"]`);
const panelTexts = (id: string) =>
  panel(id).evaluate((e) => ({
    name: e.querySelector('.name')!.textContent,
    tag: e.querySelector('.tag')!.textContent,
    details: e.querySelector('.details')!.textContent!.replace(/\s+/g, ' ').trim(),
    error: e.querySelector('.last-error')?.textContent ?? null,
    deletable: !(e.querySelector('.delete') as HTMLButtonElement).disabled,
  }));

const dialog = () => s.page.getByRole('dialog', { name: '녹음 지우기' });
const openDialog = async (id: string) => {
  await panel(id).getByRole('button', { name: '이 녹음 지우기' }).click();
  await dialog().waitFor();
};

describe('the list', () => {
  it('an empty queue shows the lead and the empty note', async () => {
    await openUploads([]);
    expect(await s.page.title()).toBe('올리지 못한 녹음 · Quorvel');
    expect(await s.page.getByText('올리지 못한 녹음이 없습니다.').count()).toBe(1);
    expect(await s.page.getByRole('button', { name: '모두 다시 올리기' }).count()).toBe(0);
    await expect.poll(s.commands).toContain('uploads_pending');
  });

  it('shows each recording with its name, state, length, time and last error', async () => {
    await openUploads([
      item('a'),
      item('b', { attempts: 3, last_error: '병원 서버에서 오류가 났습니다 (503).', duration_sec: 3725 }),
      item('c', { attempts: 2, created_at: 'x' }),
    ]);
    await expect.poll(() => s.page.locator('.bar strong').textContent()).toBe('3건');
    expect(await panelTexts('a')).toEqual({
      name: '2026.12.26 17:05 녹음',
      tag: '올릴 차례를 기다리는 중',
      details: '녹음 길이 01:05 녹음한 때 2026.12.26 17:05',
      error: null,
      deletable: true,
    });
    expect(await panelTexts('b')).toMatchObject({
      tag: '3번 시도 · 올리지 못함',
      details: '녹음 길이 1:02:05 녹음한 때 2026.12.26 17:05',
      error: '마지막 오류: 병원 서버에서 오류가 났습니다 (503).',
    });
    expect(await panelTexts('c')).toMatchObject({ name: ' 녹음', details: '녹음 길이 01:05 녹음한 때' });
    await s.app.emit('upload://state', { client_id: 'b', encounter_id: 'e-b', state: 'uploading', error: null });
    await expect.poll(() => panelTexts('b')).toMatchObject({ tag: '올리는 중', deletable: false });
    await s.page.screenshot({ path: 'build/shots/uploads-narrow.png', fullPage: true });
  });

  it('leaves the page by itself once the native side has uploaded it', async () => {
    await openUploads([item('a'), item('b')]);
    await expect.poll(() => s.page.locator('.item').count()).toBe(2);
    await s.answer('uploads_pending', { result: [item('b')] });
    await s.app.emit('upload://state', { client_id: 'a', encounter_id: 'e-a', state: 'done', error: null });
    await expect.poll(() => s.page.locator('.item').count()).toBe(1);
  });

  it('says so while the server cannot be reached', async () => {
    await s.mock.override({ pathRegex: '.*', drop: 'before-head', times: null });
    await openUploads([item('a')]);
    await expect.poll(() => s.page.locator('.offline').textContent()).toBe('병원 서버에 연결할 수 없습니다. 연결되면 자동으로 올립니다.');
    expect(await s.page.getByRole('button', { name: '모두 다시 올리기' }).isEnabled()).toBe(true);
  });
});

describe('"모두 다시 올리기"', () => {
  it('hands the queue the address and token once, and shows it running', async () => {
    await openUploads([item('a')], { uploads_retry: { result: null, delayMs: 2_000 } });
    await expect.poll(() => s.page.locator('.item').count()).toBe(1);
    const before = (await s.commands()).filter((c) => c === 'uploads_retry').length;
    const button = s.page.locator('.bar button');
    await button.click();
    // Text and state read at once: the answer may come between two separate reads.
    await expect
      .poll(() => button.evaluate((b: HTMLButtonElement) => ({ text: b.textContent?.trim(), disabled: b.disabled })))
      .toEqual({ text: '올리는 중…', disabled: true });
    await expect.poll(() => button.textContent()).toContain('모두 다시 올리기');
    const retries = (await s.app.calls()).filter((c) => c.command === 'uploads_retry');
    expect(retries.length - before).toBe(1);
    expect(retries.at(-1)!.args).toEqual({ server_url: s.mock.url, token: s.token });
  });

  it('a refusal shows the native text', async () => {
    await openUploads([item('a')], { uploads_retry: { error: '서버 주소가 올바르지 않습니다.' } });
    await s.page.getByRole('button', { name: '모두 다시 올리기' }).click();
    await expect.poll(s.toasts).toContain('서버 주소가 올바르지 않습니다.');
  });
});

describe('deleting', () => {

  it('asks first, then deletes, closes and says so', async () => {
    await openUploads([item('a'), item('b')]);
    await openDialog('a');
    expect(await dialog().locator('p').first().textContent()).toBe('2026.12.26 17:05 녹음 · 녹음 길이 01:05 · 2026.12.26 17:05');
    expect(await dialog().locator('.notice').textContent()).toContain('서버에 올릴 수 없게 된 녹음만 지워 주세요.');
    expect(await s.page.evaluate(() => document.activeElement?.getAttribute('role'))).toBe('dialog');
    await s.page.screenshot({ path: 'build/shots/uploads-dialog-sheet.png' });
    await s.answer('uploads_pending', { result: [item('b')] });
    await dialog().getByRole('button', { name: '지우기', exact: true }).click();
    await expect.poll(() => dialog().count()).toBe(0);
    await expect.poll(s.toasts).toContain('녹음을 기기에서 지웠습니다.');
    expect((await s.app.calls()).find((c) => c.command === 'uploads_discard')?.args).toEqual({ client_id: 'a' });
    await expect.poll(() => s.page.locator('.item').count()).toBe(1);
  });

  it('while the deletion runs, "지우기" reads "지우는 중…" and takes no second press', async () => {
    await openUploads([item('a')], { uploads_discard: { result: null, held: true } });
    await openDialog('a');
    await dialog().getByRole('button', { name: '지우기', exact: true }).click();
    const running = dialog().getByRole('button', { name: '지우는 중…' });
    await running.waitFor();
    expect(await running.isDisabled()).toBe(true);
    await running.dispatchEvent('click');
    await s.answer('uploads_pending', { result: [] });
    await s.app.release('uploads_discard');
    await expect.poll(() => dialog().count()).toBe(0);
    expect((await s.app.calls()).filter((c) => c.command === 'uploads_discard')).toHaveLength(1);
  });

  it('a refusal keeps the dialog open with the native text', async () => {
    const refusal = '지금 서버로 올리고 있는 녹음은 지울 수 없습니다. 올리기가 끝난 뒤에 다시 시도해 주세요.';
    await openUploads([item('a')], { uploads_discard: { error: refusal } });
    await openDialog('a');
    await dialog().getByRole('button', { name: '지우기', exact: true }).click();
    await expect.poll(s.toasts).toContain(refusal);
    expect(await dialog().count()).toBe(1);
    expect(await dialog().getByRole('button', { name: '지우기', exact: true }).isEnabled()).toBe(true);
  });

  it.each([
    ['Escape', () => s.page.keyboard.press('Escape')],
    ['"닫기"', () => dialog().getByRole('button', { name: '닫기' }).click()],
    ['"취소"', () => dialog().getByRole('button', { name: '취소' }).click()],
    ['the dark area', () => s.page.mouse.click(10, 10)],
  ])('%s closes without deleting and gives the focus back', async (_name, close) => {
    await openUploads([item('a')]);
    await openDialog('a');
    await close();
    await expect.poll(() => dialog().count()).toBe(0);
    expect(await s.commands()).not.toContain('uploads_discard');
    expect(await s.page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('이 녹음 지우기');
  });

  it('a click inside the dialog keeps it', async () => {
    await openUploads([item('a')]);
    await openDialog('a');
    await dialog().locator('.notice').click();
    expect(await dialog().count()).toBe(1);
  });
});

describe('window width', () => {
  it.each([
    [520, 'narrow', true],
    [1024, 'wide', false],
  ])('at %d px the header is %s and the dialog a bottom sheet: %s', async (width, header, sheet) => {
    await openUploads([item('a')], {}, width);
    await panel('a').waitFor();
    expect(await s.page.locator(`header.${header}`).count()).toBe(1);
    const link = s.page.locator('header a');
    expect(await link.textContent()).toBe('설정');
    await openDialog('a');
    const box = (await dialog().boundingBox())!;
    expect(Math.round(box.y + box.height) === 760).toBe(sheet);
    if (!sheet) expect(Math.round(box.width)).toBe(440);
    await s.page.screenshot({ path: `build/shots/uploads-dialog-${width}.png` });
    await s.page.keyboard.press('Escape');
    await link.click();
    await expect.poll(s.path).toBe('/settings');
  });
});
