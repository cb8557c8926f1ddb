// The past-records list against the mock clinic server: pages, opening, renaming and deleting.

import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { MockServer } from '../../../tests/mock';
import { loadPage, mockForEachTest, type Page } from '../../../tests/page';

vi.mock('../toast', () => ({ toast: vi.fn() }));

let mock: MockServer;
let token: string;
let page: Page;

const server = mockForEachTest({}, false);
beforeEach(async () => {
  ({ mock, token } = server);
  page = await loadPage({ serverUrl: mock.url, token });
});

const list = () => get(page.past.pastRecords);
const shown = () => get(page.record.record);
const seed = async (count: number) => ((await mock.post('/past-records', { count })) as { ids: string[] }).ids;
const lists = async () => (await mock.requests()).filter((r) => r.method === 'GET' && r.path === '/api/v1/sessions');

describe('the list', () => {
  it('loads page after page in the server order while pages are full', async () => {
    const ids = await seed(230);
    await page.past.openPastRecords();
    expect(list()).toMatchObject({ open: true, loading: false, error: null, more: true });
    await page.past.loadMorePastRecords();
    await page.past.loadMorePastRecords();
    expect(list().more).toBe(false);
    await page.past.loadMorePastRecords(); // nothing more to ask for
    expect(list().items.map((i) => i.id)).toEqual(ids);
    expect((await lists()).map((r) => r.query.offset)).toEqual(['0', '100', '200']);
  });

  it.each([
    [99, false],
    [100, true],
    [0, false],
  ])('offers more after a first page of %i', async (count, more) => {
    await seed(count);
    await page.past.openPastRecords();
    expect([list().items.length, list().more]).toEqual([count, more]);
  });

  it('ignores "더 보기" while a page is loading', async () => {
    await seed(150);
    await page.past.openPastRecords();
    await mock.override({ pathRegex: '^/sessions$', delayHeadMs: 100, status: 200, body: [] });
    const first = page.past.loadMorePastRecords();
    await page.past.loadMorePastRecords();
    await first;
    expect((await lists()).length).toBe(2);
  });

  it('keeps a failed first page as its error line, and a failed next page as a toast', async () => {
    await seed(100);
    await mock.override({ pathRegex: '^/sessions$', status: 500 });
    await page.past.openPastRecords();
    expect(list()).toMatchObject({ open: true, loading: false, error: '병원 서버에서 오류가 났습니다.', items: [] });
    await page.past.openPastRecords(); // "다시 불러오기"
    expect(list()).toMatchObject({ error: null, more: true });
    await mock.override({ pathRegex: '^/sessions$', drop: 'before-head' });
    await page.past.loadMorePastRecords();
    expect(page.toast).toHaveBeenCalledWith('병원 서버에 연결할 수 없습니다.', 'error');
    expect([list().items.length, list().loading]).toEqual([100, false]);
  });

  it('opens only in idle, and closes', async () => {
    page.record.patchController({ phase: 'recording' });
    await page.past.openPastRecords();
    expect([list().open, (await lists()).length]).toEqual([false, 0]);
    page.record.patchController({ phase: 'idle' });
    await page.past.openPastRecords();
    page.past.closePastRecords();
    expect(list().open).toBe(false);
  });
});

describe('one record', () => {
  it('opens with its charts, its title and times, and its final transcript', async () => {
    const [id] = await seed(3);
    await mock.post(`/encounters/${id}`, { charts: { status: 'ready', soap_text: 'S: 기침', detail_text: 'CC: 기침' } });
    await page.past.openPastRecords();
    const item = list().items[0];
    await page.past.openPastRecord(item);
    expect(shown()).toMatchObject({
      id,
      stage: 'ready',
      past: { title: '지난 진료 1', startedAt: item.started_at, endedAt: item.ended_at },
      charts: { status: 'ready', soap: 'S: 기침', detail: 'CC: 기침', error: null },
    });
    expect(shown().utterances).toHaveLength(2);
    expect([list().open, page.storage.getItem('qv.session_id')]).toEqual([false, id]);
  });

  it.each([
    ['deleted meanwhile (410)', 410, '이미 삭제된 자료입니다.'],
    ['unknown to the server (404)', 404, '찾을 수 없습니다.'],
  ])('shows the list again when the record is %s', async (_name, status, text) => {
    const [id] = await seed(2);
    await page.past.openPastRecords();
    const item = list().items[0];
    if (status === 410) await fetch(`${mock.url}/api/v1/encounters/${id}`, { method: 'DELETE', headers: { Authorization: `Bearer ${token}` } });
    else await mock.override({ pathRegex: `^/encounters/${id}/transcript$`, status: 404 });
    await expect(page.past.openPastRecord(item)).rejects.toMatchObject({ status, message: text });
    expect([shown().id, page.storage.getItem('qv.session_id'), list().open]).toEqual([null, null, true]);
  });

  it('opens nothing outside idle', async () => {
    const [id] = await seed(1);
    page.record.patchController({ phase: 'uploading' });
    await page.past.openPastRecord({ id, title: null, started_at: null, ended_at: null, duration_sec: 0, has_charts: false });
    expect(shown().id).toBeNull();
  });

  it('renames in the list and on screen, and also a record not in the loaded pages', async () => {
    const ids = await seed(120);
    await page.past.openPastRecords();
    await page.past.openPastRecord(list().items[1]);
    await page.past.renamePastRecord(ids[1], '기침 감기');
    expect([list().items[1].title, shown().past?.title]).toEqual(['기침 감기', '기침 감기']);
    await page.past.renamePastRecord(ids[1], '');
    expect([list().items[1].title, shown().past?.title]).toEqual([null, null]);

    await page.past.openPastRecord({ ...(await listed(ids[110])) });
    await page.past.renamePastRecord(ids[110], '멀리 있는 기록');
    expect(shown().past?.title).toBe('멀리 있는 기록');
    expect(list().items).toHaveLength(100);
    const patches = (await mock.requests()).filter((r) => r.method === 'PATCH');
    expect(patches.map((r) => [r.path, r.json])).toEqual([
      [`/api/v1/sessions/${ids[1]}`, { title: '기침 감기' }],
      [`/api/v1/sessions/${ids[1]}`, { title: '' }],
      [`/api/v1/sessions/${ids[110]}`, { title: '멀리 있는 기록' }],
    ]);
  });

  it('deletes from the list and empties the record on screen; a second delete is refused with 410', async () => {
    const ids = await seed(3);
    await page.past.openPastRecords();
    await page.past.openPastRecord(list().items[0]);
    await page.past.deletePastRecord(ids[2]);
    expect([list().items.map((i) => i.id), shown().id]).toEqual([ids.slice(0, 2), ids[0]]);
    await page.past.deletePastRecord(ids[0]);
    expect([list().items.map((i) => i.id), shown().id, page.storage.getItem('qv.session_id')]).toEqual([[ids[1]], null, null]);
    await expect(page.past.deletePastRecord(ids[0])).rejects.toMatchObject({ status: 410, message: '이미 삭제된 자료입니다.' });
    await expect(page.past.renamePastRecord(ids[0], 'x')).rejects.toMatchObject({ status: 410 });
    const deletes = (await mock.requests()).filter((r) => r.method === 'DELETE').map((r) => r.path);
    expect(deletes).toEqual([ids[2], ids[0], ids[0]].map((id) => `/api/v1/encounters/${id}`));
  });

  it('drops the owed finish of a deleted record, so no later pass asks for it', async () => {
    const ids = await seed(3);
    page.storage.setItem('qv.pending_finish', JSON.stringify([ids[0], ids[1], ids[2]]));
    await page.past.deletePastRecord(ids[1]);
    expect(page.finishing.owedHere()).toEqual([ids[0], ids[2]]);
    // Deleted meanwhile elsewhere: the refusal says it is gone, and the owed finish goes too.
    await fetch(`${mock.url}/api/v1/encounters/${ids[2]}`, { method: 'DELETE', headers: { Authorization: `Bearer ${token}` } });
    await expect(page.past.deletePastRecord(ids[2])).rejects.toMatchObject({ status: 410 });
    expect(page.finishing.owedHere()).toEqual([ids[0]]);
    await page.finishing.completeOwedEncounters();
    const finishes = (await mock.requests()).filter((r) => r.path.endsWith('/finish')).map((r) => r.path);
    expect(finishes).toEqual([`/api/v1/encounters/${ids[0]}/finish`]);
    expect(page.toast).not.toHaveBeenCalledWith('이미 삭제된 자료입니다.', 'error');
  });
});

/** A record as the list gives it, read from the page that holds it. */
async function listed(id: string) {
  for (let offset = 0; ; offset += 100) {
    const reply = await fetch(`${mock.url}/api/v1/sessions?offset=${offset}`, { headers: { Authorization: `Bearer ${token}` } });
    const items = (await reply.json()) as Array<{ id: string }>;
    const found = items.find((i) => i.id === id);
    if (found) return found as Parameters<Page['past']['openPastRecord']>[0];
    if (items.length < 100) throw new Error(`${id} is not listed`);
  }
}
