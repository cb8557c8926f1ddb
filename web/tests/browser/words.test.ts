// Korean wraps between words: at every text size down to the narrowest window the large buttons
// keep each word whole, and at the largest size in a 380 px window no page breaks a word inside.

import { describe, expect, it } from 'vitest';
import { brokenWords } from '../page_checks';
import { pagesSession } from './pages_session';

const s = pagesSession();
const context = (width: number) => ({ viewport: { width, height: 760 }, locale: 'ko-KR', timezoneId: 'Asia/Seoul' });
const answers = { uploads_pending: { result: [] }, recording_status: { result: null } };
const broken = () => s.page.evaluate(brokenWords);

describe('the large buttons and the footer', () => {
  const cases = [90, 100, 115, 130, 150].flatMap((zoom) => [380, 400, 520].map((width) => [zoom, width] as const));
  it.each(cases)('text size %s, a %s px window: each word whole', async (zoom, width) => {
    await s.open('/', { storage: s.signedIn({ 'qv.zoom': String(zoom) }), answers, context: context(width) });
    await s.page.getByTestId('big-button').waitFor();
    const words = await s.page.locator('[data-testid=working-screen]').evaluate((screen) =>
      [...screen.querySelectorAll('.actions button, .footer .status, .footer .tool')].map((button) => {
        // The line of each character: one line a word at most.
        const tops = new Set<number>();
        const range = document.createRange();
        const walker = document.createTreeWalker(button, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          for (let i = 0; i < node.textContent!.length; i++) {
            range.setStart(node, i);
            range.setEnd(node, i + 1);
            const box = range.getClientRects()[0];
            if (box && box.width > 0 && node.textContent![i].trim()) tops.add(Math.round(box.top));
          }
        }
        return { text: button.textContent!.trim(), lines: tops.size, overflows: button.scrollWidth > button.clientWidth };
      }),
    );
    for (const word of words) {
      // From the window's own minimum width on, every label is one line; narrower still, a
      // label may wrap between its words.
      expect(word.lines, word.text).toBeLessThanOrEqual(width >= 400 ? 1 : word.text.split(/\s+/).length);
      expect(word.overflows, word.text).toBe(false);
    }
    // "연결됨" and the tools share the footer's one line.
    if (width >= 400) {
      const [status, tools] = await s.page.locator('.footer').evaluate((f) =>
        ['.status', '.tools'].map((css) => {
          const r = f.querySelector(css)!.getBoundingClientRect();
          return { top: Math.round(r.top), bottom: Math.round(r.bottom) };
        }),
      );
      expect(status).toEqual(tools);
    }
    expect(await broken()).toEqual([]);
  });
});

describe('every page at 150 % in a 380 px window', () => {
  const wide = { 'qv.zoom': '150' };
  const queued = [
    { client_id: 'a', encounter_id: 'e-a', duration_sec: 65, created_at: '2026-12-26T08:05:00Z', attempts: 3, last_error: '병원 서버에서 오류가 났습니다 (503).' },
    { client_id: 'b', encounter_id: 'e-b', duration_sec: 3725, created_at: '2026-12-26T09:15:00Z', attempts: 0, last_error: null },
  ];
  it.each([
    ['/', '진료를 시작할 때'],
    ['/settings', '자동으로 끝내기'],
    ['/settings?s=zoom', '가장 크게'],
    ['/settings?s=mic', '녹음에 쓸 마이크'],
    ['/settings?s=auto', '자동으로 끝내지 않기'],
    ['/settings?s=terms', '자주 고치는 말'],
    ['/settings?s=server', '서버 연결'],
    ['/settings?s=account', '새 비밀번호 한 번 더'],
    ['/uploads', '2건'],
  ])('%s breaks no word inside', async (at, text) => {
    await s.open(at, {
      storage: s.signedIn(wide),
      answers: { ...answers, uploads_pending: { result: queued }, audio_list_inputs: { result: [] } },
      context: context(380),
    });
    await s.page.getByText(text).first().waitFor();
    await s.page.waitForTimeout(200);
    expect(await broken()).toEqual([]);
    await s.page.screenshot({ path: `build/shots/words-${at.replace(/\W+/g, '-')}.png` });
  });

  it('the login page breaks no word inside', async () => {
    await s.open('/login', { storage: { 'qv.server_url': s.mock.url, ...wide }, context: context(380) });
    await s.page.locator('#login-id').waitFor();
    expect(await broken()).toEqual([]);
  });

  it('the past records, a past transcript and its chart break no word inside', async () => {
    await s.mock.config({ chartDelayMs: 100 });
    await s.mock.post('/past-records', { count: 3 });
    await s.open('/', { storage: s.signedIn(wide), answers: { ...answers, clipboard_write_text: { result: null } }, context: context(380) });
    await s.page.getByRole('button', { name: '지난 기록' }).click();
    await s.page.locator('.row-title').first().waitFor();
    expect(await broken()).toEqual([]);
    await s.page.locator('.row-open').first().click();
    await s.page.getByText('지난 기록을 보고 있어요').waitFor();
    expect(await broken()).toEqual([]);
    await s.page.getByRole('button', { name: 'SOAP 차트' }).click();
    await expect.poll(() => s.page.locator('.card').innerText(), { timeout: 10_000 }).toContain('다시 복사');
    expect(await broken()).toEqual([]);
  });
});
