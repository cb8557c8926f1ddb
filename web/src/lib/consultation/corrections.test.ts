import { get } from 'svelte/store';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { startMock, type MockServer } from '../../../tests/mock';
import { api, ApiClient, setApiClient } from '../api';
import {
  CORRECTION_MAX_CHARS,
  applyCorrection,
  closeCorrection,
  correctionSheet,
  editCorrection,
  fixedNotice,
  openCorrection,
  stripWordPunctuation,
  submitCorrection,
  transcriptWords,
} from './corrections';
import { newRecord, patchRecord, record, type Utterance } from './record';

let mock: MockServer;
let clipboard: string[];
let clipboardWorks: boolean;

beforeAll(async () => {
  mock = await startMock();
});
afterAll(() => mock.close());

beforeEach(async () => {
  await mock.reset();
  const token = await mock.login();
  setApiClient(new ApiClient({ getAuth: () => ({ serverUrl: mock.url, token }), onUnauthorized() {} }));
  closeCorrection();
  clipboard = [];
  clipboardWorks = true;
  vi.stubGlobal('navigator', {
    clipboard: {
      writeText: async (text: string) => {
        if (!clipboardWorks) throw new Error('refused');
        clipboard.push(text);
      },
    },
  });
});
afterEach(() => vi.unstubAllGlobals());

const utterance = (id: string, text: string): Utterance => ({
  id,
  kind: 'final',
  start: 0,
  text,
  final: true,
  role: 'doctor',
});

/** A finished encounter on the server with these utterances, shown as the ready record. */
async function readyRecord(said: Utterance[], charts?: { soap: string; detail: string }) {
  const { id } = await api.createSession();
  // The record and the server are set up apart, so the server gets its own copies.
  await mock.post(`/encounters/${id}`, {
    status: 'review',
    final_utterances: structuredClone(said),
    ...(charts && { charts: { status: 'ready', soap_text: charts.soap, detail_text: charts.detail, error: null } }),
  });
  newRecord(id);
  patchRecord({ stage: 'ready', utterances: said });
  if (charts) patchRecord({ charts: { status: 'ready', ...charts, error: null } });
  return id;
}

async function corrections() {
  return (await mock.requests()).filter((r) => r.path.endsWith('/corrections'));
}

describe('opening the sheet', () => {
  it.each([
    ['(기침).', '기침'],
    ['“단어”,', '단어'],
    ["'말'?!", '말'],
    ['‘콧물’…', '콧물'],
    ['"열)"', '열'],
    ['가(운데).', '가(운데'],
    ['…', ''],
    ['("', ''],
  ])('%s becomes %s', (word, bare) => {
    expect(stripWordPunctuation(word)).toBe(bare);
  });

  it('opens with the bare word in both fields and no error', () => {
    openCorrection('(기침).');
    expect(get(correctionSheet)).toEqual({ open: true, from: '기침', to: '기침', error: null, running: false });
  });

  it('opens nothing for a word of punctuation only', () => {
    openCorrection('…!');
    expect(get(correctionSheet).open).toBe(false);
  });

  it('splits an utterance into words at runs of white space', () => {
    expect(transcriptWords('  며칠 전부터\t\n기침이  나요. ')).toEqual(['며칠', '전부터', '기침이', '나요.']);
  });
});

describe('the fields', () => {
  it('take at most the limit, without splitting a character', () => {
    openCorrection('기침');
    editCorrection('to', '가'.repeat(CORRECTION_MAX_CHARS + 5));
    expect(get(correctionSheet).to).toBe('가'.repeat(CORRECTION_MAX_CHARS));
    editCorrection('from', 'a'.repeat(CORRECTION_MAX_CHARS - 1) + '😀');
    expect(get(correctionSheet).from).toBe('a'.repeat(CORRECTION_MAX_CHARS - 1));
  });

  const refused: Array<[string, string, string, string]> = [
    ['an empty field', '기침', '  ', '두 칸을 모두 적어 주세요.'],
    ['a longer word than a field takes', '가'.repeat(CORRECTION_MAX_CHARS + 1), '가', '40자까지만 적을 수 있어요.'],
  ];
  it.each(refused)('refuse %s with an error line and send nothing', async (_name, word, to, shown) => {
    await readyRecord([utterance('f1', word)]);
    openCorrection(word);
    editCorrection('to', to);
    await submitCorrection();
    expect(get(correctionSheet)).toMatchObject({ open: true, error: shown, running: false });
    expect(await corrections()).toEqual([]);
  });

  it('close the sheet without a request when both say the same once trimmed', async () => {
    await readyRecord([utterance('f1', '기침')]);
    openCorrection('기침');
    editCorrection('to', ' 기침 ');
    await submitCorrection();
    expect(get(correctionSheet).open).toBe(false);
    expect(await corrections()).toEqual([]);
  });
});

describe('applying a correction', () => {
  it('replaces the changed utterances, keeps the others and counts the places', async () => {
    const said = [
      utterance('f1', '어디가 불편해서 오셨어요?'),
      utterance('f2', '기침이 나고 밤에도 기침을 해요.'),
      utterance('f3', '마른 기침이에요.'),
    ];
    await readyRecord(said);
    openCorrection('기침이');
    editCorrection('from', ' 기침 ');
    editCorrection('to', '잔기침');
    await submitCorrection();

    expect(get(correctionSheet).open).toBe(false);
    const shown = get(record);
    expect(shown.utterances.map((u) => u.text)).toEqual([
      '어디가 불편해서 오셨어요?',
      '잔기침이 나고 밤에도 잔기침을 해요.',
      '마른 잔기침이에요.',
    ]);
    expect(shown.utterances[0]).toBe(said[0]);
    expect(shown.fixed).toEqual({ from: '기침', to: '잔기침', count: 3 });
    expect((await corrections()).map((r) => r.json)).toEqual([{ from: '기침', to: '잔기침' }]);
    expect(fixedNotice(shown.fixed!)).toEqual({
      mark: '✓ 기침 → 잔기침',
      rest: ' (3곳) 고쳤어요. 다음 녹음부터는 자동으로 고쳐요.',
    });
  });

  const failures: Array<[string, Parameters<MockServer['override']>[0], string]> = [
    ['refused by the server', { status: 400, body: { error: { code: 'bad_request', message: '고칠 말이 너무 깁니다.' } } }, '고칠 말이 너무 깁니다.'],
    ['not sent for a lost connection', { drop: 'before-head' }, '병원 서버에 연결할 수 없습니다.'],
  ];
  it.each(failures)('keeps the sheet open with the text when %s', async (_name, failure, shown) => {
    const said = [utterance('f1', '기침이 나요.')];
    await readyRecord(said);
    await mock.override({ method: 'POST', pathRegex: '/corrections$', ...failure });
    openCorrection('기침이');
    editCorrection('to', '잔기침이');
    await submitCorrection();
    expect(get(correctionSheet)).toEqual({ open: true, from: '기침이', to: '잔기침이', error: shown, running: false });
    expect(get(record)).toMatchObject({ utterances: said, fixed: null });
  });

  it('keeps the sheet open and its buttons off while the request runs', async () => {
    await readyRecord([utterance('f1', '기침이 나요.')]);
    await mock.override({ method: 'POST', pathRegex: '/corrections$', delayHeadMs: 150, body: { utterances: [], replaced: 0 } });
    openCorrection('기침이');
    editCorrection('to', '잔기침이');
    const submitted = submitCorrection();
    expect(get(correctionSheet).running).toBe(true);
    closeCorrection();
    await submitCorrection();
    expect(get(correctionSheet).open).toBe(true);
    await submitted;
    expect(get(correctionSheet).open).toBe(false);
    expect(await corrections()).toHaveLength(1);
  });

  it('leaves a record shown meanwhile untouched', async () => {
    await readyRecord([utterance('f1', '기침이 나요.')]);
    await mock.override({
      method: 'POST',
      pathRegex: '/corrections$',
      delayHeadMs: 150,
      body: { utterances: [utterance('f1', '잔기침이 나요.')], replaced: 1, soap_changed: true },
    });
    const applied = applyCorrection('기침', '잔기침');
    const other = [utterance('f1', '다른 진료입니다.')];
    newRecord('11111111-1111-4111-8111-111111111111');
    patchRecord({ stage: 'ready', utterances: other });
    await applied;
    expect(get(record)).toMatchObject({ utterances: other, fixed: null });
  });

  it('does nothing without a record', async () => {
    newRecord(null);
    await applyCorrection('기침', '잔기침');
    expect(await corrections()).toEqual([]);
  });
});

describe('charts after a correction', () => {
  const said = [utterance('f1', '기침이 나요.')];
  const soap = 'S: 기침\nP: 휴식';
  const detail = 'CC: 두통';

  it('takes the changed texts and copies the changed chart that was copied last', async () => {
    await readyRecord(said, { soap, detail });
    patchRecord({ copied: 'soap', view: 'transcript' });
    await applyCorrection('기침', '잔기침');
    expect(get(record).charts).toEqual({ status: 'ready', soap: 'S: 잔기침\nP: 휴식', detail, error: null });
    expect(clipboard).toEqual(['S: 잔기침\nP: 휴식']);
    expect(get(record)).toMatchObject({ copied: 'soap', copyFailed: false });
  });

  it.each([
    ['the SOAP chart changed, the detailed one was copied', 'detail' as const, '기침', '잔기침', 'S: 잔기침\nP: 휴식', detail],
    ['the detailed chart changed, the SOAP one was copied', 'soap' as const, '두통', '편두통', soap, 'CC: 편두통'],
  ])('copies nothing when %s', async (_name, copied, from, to, newSoap, newDetail) => {
    await readyRecord(said, { soap, detail });
    patchRecord({ copied });
    await applyCorrection(from, to);
    expect(get(record).charts).toMatchObject({ soap: newSoap, detail: newDetail });
    expect(clipboard).toEqual([]);
    expect(get(record)).toMatchObject({ copied, copyFailed: false });
  });

  it('marks the copy failed when copying the new text fails', async () => {
    await readyRecord(said, { soap, detail });
    patchRecord({ copied: 'soap' });
    clipboardWorks = false;
    await applyCorrection('기침', '잔기침');
    expect(get(record)).toMatchObject({ copied: null, copyFailed: true });
  });

  it('keeps the texts on screen when the reload fails, and the correction stands', async () => {
    await readyRecord(said, { soap, detail });
    patchRecord({ copied: 'soap' });
    await mock.override({ method: 'GET', pathRegex: '/charts$', status: 500 });
    await applyCorrection('기침', '잔기침');
    expect(get(record)).toMatchObject({
      charts: { status: 'ready', soap, detail },
      copied: 'soap',
      fixed: { from: '기침', to: '잔기침', count: 2 },
    });
    expect(clipboard).toEqual([]);
  });

  it('asks for no charts when none are ready or none changed', async () => {
    await readyRecord(said);
    await applyCorrection('기침', '잔기침');
    await readyRecord(said, { soap, detail });
    await applyCorrection('없는 말', '다른 말');
    expect((await mock.requests()).filter((r) => r.path.endsWith('/charts'))).toEqual([]);
  });
});
