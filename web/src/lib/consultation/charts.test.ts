import { setTimeout as sleep } from 'node:timers/promises';
import { get } from 'svelte/store';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { startMock, type MockServer } from '../../../tests/mock';
import { ApiClient, setApiClient } from '../api';
import {
  CHART_POLL_MS,
  CHART_TIMED_OUT,
  CHART_WAIT_MS,
  chartItems,
  chartsAvailable,
  copyChartAgain,
  copyText,
  showChart,
  showTranscript,
  type ClipboardMeans,
} from './charts';
import { desktopServices } from '../desktop_services';
import { pollUntilFinal } from './finishing';
import { newRecord, patchRecord, record, type Charts } from './record';

/** A client that counts the chart calls the server has answered, so a test can wait for each. */
class CountingClient extends ApiClient {
  answered = 0;
  override async requestCharts(id: string) {
    try {
      return await super.requestCharts(id);
    } finally {
      this.answered += 1;
    }
  }
  override async getCharts(id: string) {
    try {
      return await super.getCharts(id);
    } finally {
      this.answered += 1;
    }
  }
}

let mock: MockServer;
let client: CountingClient;
let clipboard: string[];

beforeAll(async () => {
  mock = await startMock();
});
afterAll(() => mock.close());

beforeEach(async () => {
  await mock.reset();
  const token = await mock.login();
  client = new CountingClient({ getAuth: () => ({ serverUrl: mock.url, token }), onUnauthorized() {} });
  setApiClient(client);
  clipboard = [];
  vi.stubGlobal('navigator', {
    clipboard: { writeText: async (text: string) => void clipboard.push(text) },
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const said = [
  { id: 'f1', kind: 'final', start: 0, text: '어디가 불편해서 오셨어요?', final: true, role: 'doctor' },
  { id: 'f2', kind: 'final', start: 2.5, text: '며칠 전부터 기침이 나요.', final: true, role: 'patient' },
];
const mockSoap = `S: ${said[0].text} ${said[1].text}\nO: 특이 소견 없음\nA: 상기도 감염 의심\nP: 대증 치료, 3일 뒤 재진`;
const mockDetail = `CC: 기침\nPI: ${said[0].text} ${said[1].text}\nPMH: 없음\nPlan: 대증 치료`;

/** A finished encounter on the server, shown as the ready record. */
async function readyRecord(): Promise<string> {
  const { id } = await client.createSession();
  await mock.post(`/encounters/${id}`, { status: 'review', final_utterances: said });
  newRecord(id);
  patchRecord({ stage: 'ready', utterances: said });
  return id;
}

/** Lets calls still on their way arrive, in real time. */
const settle = () => sleep(40);

/** Lets real I/O and the promises after it run, with the fake clock standing still. */
async function until(done: () => boolean): Promise<void> {
  const giveUp = performance.now() + 5_000;
  while (!done()) {
    if (performance.now() > giveUp) throw new Error('waited 5 s of real time in vain');
    await new Promise((resolve) => setImmediate(resolve));
  }
  await new Promise((resolve) => setImmediate(resolve));
}

const charts = (): Charts => get(record).charts;

/** Presses a chart button and waits until the server has answered the request; gives the copy. */
async function press(view: 'soap' | 'detail'): Promise<{ copy: Promise<void> }> {
  const before = client.answered;
  const copy = showChart(view);
  await until(() => client.answered > before);
  return { copy };
}

/** One poll interval on the fake clock, then the poll's answer. */
async function pollOnce(): Promise<void> {
  const before = client.answered;
  await vi.advanceTimersByTimeAsync(CHART_POLL_MS);
  await until(() => client.answered > before);
}

async function pollWhileGenerating(limit = 1_000): Promise<number> {
  let polls = 0;
  while (charts().status === 'generating' && polls < limit) {
    await pollOnce();
    polls += 1;
  }
  return polls;
}

async function chartRequests() {
  return (await mock.requests()).filter((r) => r.path.endsWith('/charts'));
}

describe('making charts', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  });

  it('polls through lost connections until ready, then copies the chart on show', async () => {
    await mock.config({ chartDelayMs: 4_000 });
    await readyRecord();
    await mock.override({ method: 'GET', pathRegex: '/charts$', times: 1, drop: 'before-head' });
    const { copy } = await press('soap');
    expect(charts()).toEqual({ status: 'generating', soap: '', detail: '', error: null });
    expect(get(record).view).toBe('soap');

    await pollOnce(); // connection lost
    await pollOnce(); // generating
    expect(charts().status).toBe('generating');
    await pollOnce(); // ready at 4.5 s
    await copy;

    expect(charts()).toEqual({ status: 'ready', soap: mockSoap, detail: mockDetail, error: null });
    expect(clipboard).toEqual([mockSoap]);
    expect(get(record)).toMatchObject({ copied: 'soap', copyFailed: false });
    const requests = await chartRequests();
    expect(requests.map((r) => r.method)).toEqual(['POST', 'GET', 'GET', 'GET']);
  });

  const failures: Array<[string, () => Promise<void>, string]> = [
    ['the server reports failed with its text', () => mock.config({ chartsFail: true, chartsError: '녹음이 너무 짧습니다.' }), '녹음이 너무 짧습니다.'],
    ['the server reports failed with an empty text', () => mock.config({ chartsFail: true, chartsError: '' }), '알 수 없는 오류가 났습니다.'],
    ['the server reports failed without a text', () => mock.config({ chartsFail: true, chartsError: null }), '차트를 만들지 못했어요.'],
    ['the request cannot reach the server', () => mock.override({ method: 'POST', pathRegex: '/charts$', drop: 'before-head' }), '병원 서버에 연결할 수 없습니다.'],
    ['the request is refused', () => mock.override({ method: 'POST', pathRegex: '/charts$', status: 409, body: { error: { code: 'busy', message: '아직 받아 적는 중입니다.' } } }), '아직 받아 적는 중입니다.'],
    ['a poll is answered with a server error', () => mock.override({ method: 'GET', pathRegex: '/charts$', status: 500 }), '병원 서버에서 오류가 났습니다.'],
  ];
  it.each(failures)('fails when %s', async (_name, arrange, shown) => {
    await mock.config({ chartDelayMs: 1_000 });
    await readyRecord();
    await arrange();
    const { copy } = await press('detail');
    await pollWhileGenerating();
    await copy;
    expect(charts()).toEqual({ status: 'failed', soap: '', detail: '', error: shown });
    expect(clipboard).toEqual([]);
    expect(get(record)).toMatchObject({ view: 'detail', copied: null, copyFailed: false });
  });

  it('gives up at the deadline, after a poll every interval', async () => {
    await mock.config({ chartDelayMs: 2 * CHART_WAIT_MS });
    await readyRecord();
    const started = Date.now();
    const { copy } = await press('soap');
    const polls = await pollWhileGenerating();
    await copy;
    // Six minutes of a look every 1.5 s.
    expect(polls).toBe(240);
    expect(Date.now() - started).toBe(360_000);
    expect(charts()).toEqual({ status: 'failed', soap: '', detail: '', error: CHART_TIMED_OUT });
    expect(clipboard).toEqual([]);
  });

  it('lets a second button join the running job and copies the chart shown when both arrive', async () => {
    await mock.config({ chartDelayMs: 2_000 });
    await readyRecord();
    const { copy: soapCopy } = await press('soap');
    await pollOnce();
    const detailCopy = showChart('detail');
    expect(get(record).view).toBe('detail');
    await pollWhileGenerating();
    await Promise.all([soapCopy, detailCopy]);

    expect((await chartRequests()).filter((r) => r.method === 'POST')).toHaveLength(1);
    expect(clipboard).toEqual([mockDetail]);
    expect(get(record).copied).toBe('detail');
  });

  it('copies nothing when the transcript is shown before the texts arrive, and keeps them', async () => {
    await mock.config({ chartDelayMs: 1_000 });
    await readyRecord();
    const { copy } = await press('soap');
    showTranscript();
    await pollWhileGenerating();
    await copy;
    expect(clipboard).toEqual([]);
    expect(get(record)).toMatchObject({ view: 'transcript', copied: null, copyFailed: false });
    expect(charts()).toMatchObject({ status: 'ready', soap: mockSoap });
  });

  it('leaves a record shown meanwhile untouched when the old job ends', async () => {
    await mock.config({ chartDelayMs: 1_000 });
    const first = await readyRecord();
    const { copy } = await press('soap');
    const second = await readyRecord();
    patchRecord({ view: 'soap' }); // the new record's own chart is on show
    await vi.advanceTimersByTimeAsync(CHART_POLL_MS);
    await copy;
    expect(first).not.toBe(second);
    expect(charts()).toEqual({ status: 'none', soap: '', detail: '', error: null });
    expect(clipboard).toEqual([]);
    expect(get(record).copied).toBeNull();
    // The abandoned job asks the server nothing more, however long the page stays.
    await vi.advanceTimersByTimeAsync(CHART_WAIT_MS);
    await settle();
    expect((await chartRequests()).map((r) => r.method)).toEqual(['POST']);
  });

  it('leaves the same record opened anew untouched when the job of its earlier showing ends', async () => {
    await mock.config({ chartDelayMs: 1_000 });
    const id = await readyRecord();
    const { copy } = await press('soap');
    newRecord(id); // opened again from the past records: a showing of its own
    patchRecord({ stage: 'ready', utterances: said });
    await vi.advanceTimersByTimeAsync(CHART_POLL_MS);
    await copy;
    expect(charts()).toEqual({ status: 'none', soap: '', detail: '', error: null });
    expect(clipboard).toEqual([]);
  });

  it('waits on while the server has not begun the charts yet', async () => {
    await mock.config({ chartDelayMs: 1_000 });
    await readyRecord();
    const none = { status: 'none', soap_text: null, detail_text: null, error: null };
    await mock.override({ method: 'GET', pathRegex: '/charts$', times: 1, body: none });
    const { copy } = await press('soap');
    await pollWhileGenerating();
    await copy;
    expect(charts()).toEqual({ status: 'ready', soap: mockSoap, detail: mockDetail, error: null });
    expect(clipboard).toEqual([mockSoap]);
  });

  it('keeps its job when the record on screen is looked at again, as a late upload "done" makes it', async () => {
    await mock.config({ chartDelayMs: 3_000 });
    const id = await readyRecord();
    const { copy } = await press('soap');
    pollUntilFinal(id); // the finish answered 409 for the record already on screen
    await pollWhileGenerating(10);
    await copy;
    await until(() => get(record).stage === 'ready');
    expect(charts()).toEqual({ status: 'ready', soap: mockSoap, detail: mockDetail, error: null });
    expect(clipboard).toEqual([mockSoap]);
  });

  it('starts a new job on the next press after a failure', async () => {
    await mock.config({ chartDelayMs: 1_000 });
    await readyRecord();
    await mock.override({ method: 'POST', pathRegex: '/charts$', status: 500 });
    await (await press('soap')).copy;
    expect(charts().status).toBe('failed');
    const { copy } = await press('soap');
    expect(charts().status).toBe('generating');
    await pollWhileGenerating();
    await copy;
    expect(clipboard).toEqual([mockSoap]);
  });
});

describe('ready charts', () => {
  async function withCharts(soap: string, detail: string) {
    await readyRecord();
    patchRecord({ charts: { status: 'ready', soap, detail, error: null } });
  }

  it('copies the chart at once, without asking the server', async () => {
    await withCharts('S: 기침', 'CC: 기침');
    patchRecord({ fixed: { from: 'a', to: 'b', count: 1 }, copyFailed: true });
    await showChart('detail');
    expect(clipboard).toEqual(['CC: 기침']);
    expect(get(record)).toMatchObject({ view: 'detail', copied: 'detail', copyFailed: false, fixed: null });
    expect(await chartRequests()).toEqual([]);
  });

  it('never copies a blank chart', async () => {
    await withCharts(' \n\t', 'CC: 기침');
    await showChart('soap');
    await copyChartAgain('soap');
    expect(clipboard).toEqual([]);
    expect(get(record)).toMatchObject({ view: 'soap', copied: null, copyFailed: false });
  });

  it('marks a failed copy, and "복사" copies again', async () => {
    await withCharts('S: 기침', 'CC: 기침');
    vi.stubGlobal('navigator', {});
    await showChart('soap');
    expect(get(record)).toMatchObject({ copied: null, copyFailed: true });

    vi.stubGlobal('navigator', { clipboard: { writeText: async (t: string) => void clipboard.push(t) } });
    await copyChartAgain('soap');
    expect(clipboard).toEqual(['S: 기침']);
    expect(get(record)).toMatchObject({ copied: 'soap', copyFailed: false });
  });

  it('does nothing without a ready record', async () => {
    newRecord(null);
    await showChart('soap');
    const { id } = await client.createSession();
    newRecord(id);
    patchRecord({ stage: 'processing' });
    await showChart('soap');
    expect(get(record)).toMatchObject({ view: 'transcript', charts: { status: 'none' } });
    expect(await chartRequests()).toEqual([]);
  });
});

describe('chartsAvailable', () => {
  const ready = { stage: 'ready', utterances: [{}] };
  it.each([
    ['idle, ready, list closed, something said', 'idle', ready, false, true],
    ['recording', 'recording', ready, false, false],
    ['still processing', 'idle', { ...ready, stage: 'processing' }, false, false],
    ['past records open', 'idle', ready, true, false],
    ['nothing said', 'idle', { ...ready, utterances: [] }, false, false],
  ])('%s', (_name, phase, shown, pastOpen, expected) => {
    expect(chartsAvailable(phase, shown, pastOpen)).toBe(expected);
  });
});

describe('copyText', () => {
  const FAILED = '복사하지 못했습니다. 글을 직접 선택해 복사해 주세요.';

  /** A page's means that record what each was given; `works` says which succeed. */
  function means(works: { desktop?: boolean; write?: boolean; writeText?: boolean; command?: boolean }) {
    const used: Array<[string, unknown]> = [];
    const areas: Array<{ value: string; removed: boolean; readOnly: boolean; style: Record<string, string> }> = [];
    const doc = {
      body: { appendChild: () => {} },
      createElement() {
        const area = {
          value: '',
          readOnly: false,
          removed: false,
          style: {} as Record<string, string>,
          setAttribute() {},
          select() {},
          remove() {
            area.removed = true;
          },
        };
        areas.push(area);
        return area;
      },
      execCommand(name: string) {
        used.push(['command', `${name}:${areas.at(-1)?.value}`]);
        return works.command === true;
      },
    };
    const fail = () => Promise.reject(new Error('refused'));
    const m: ClipboardMeans = {
      desktop:
        works.desktop === undefined
          ? null
          : async (text) => (used.push(['desktop', text]), works.desktop === true),
      clipboard: {
        write: async (items) => {
          const item = items[0] as unknown as { type: string; text: Promise<string> };
          used.push(['write', `${item.type}:${await item.text}`]);
          return works.write ? undefined : fail();
        },
        writeText: async (text) => (used.push(['writeText', text]), works.writeText ? undefined : fail()),
      },
      makeItem: (type, text) => ({ type, text }) as unknown as ClipboardItem,
      document: doc as unknown as Document,
    };
    return { m, used, areas };
  }

  const text = '차트\n두 줄';
  const rows: Array<[string, Parameters<typeof means>[0], string[], boolean]> = [
    ['the desktop shell', { desktop: true, write: true, writeText: true, command: true }, ['desktop'], true],
    ['a desktop clipboard that fails, then the text interface', { desktop: false, writeText: true }, ['desktop', 'writeText'], true],
    ['a clipboard item for a pending text', { write: true, writeText: true }, ['write'], true],
    ['the text interface when the item is refused', { writeText: true }, ['write', 'writeText'], true],
    ['the copy command when both are refused', { command: true }, ['write', 'writeText', 'command'], true],
    ['nothing that works', {}, ['write', 'writeText', 'command'], false],
  ];
  it.each(rows)('uses %s', async (_name, works, order, copies) => {
    const { m, used, areas } = means(works);
    const copied = copyText(Promise.resolve(text), m);
    if (copies) await copied;
    else await expect(copied).rejects.toThrow(FAILED);
    expect(used.map(([how]) => how)).toEqual(order);
    for (const [, given] of used) expect(given).toMatch(/차트\n두 줄$/);
    for (const area of areas) {
      expect(area).toMatchObject({ removed: true, readOnly: true, style: { position: 'fixed', opacity: '0' } });
    }
  });

  it('does not offer a clipboard item for a text at hand', async () => {
    const { m, used } = means({ writeText: true });
    await copyText(text, m);
    expect(used).toEqual([['writeText', text]]);
  });

  it('passes a text that never comes straight out', async () => {
    const { m, used } = means({ desktop: true, writeText: true });
    const gone = new Error('no text');
    await expect(copyText(Promise.reject(gone), m)).rejects.toBe(gone);
    expect(used).toEqual([]);
  });

  it('inside the shell uses the native clipboard command with the text as it is', async () => {
    const calls: Array<[string, unknown]> = [];
    const shell = {
      invoke: async (command: string, args?: Record<string, unknown>) => void calls.push([command, args]),
      listen: async () => () => {},
    };
    const m: ClipboardMeans = { desktop: desktopServices(shell).writeClipboardText, clipboard: null, makeItem: null, document: null };
    await copyText(Promise.resolve(text), m);
    expect(calls).toEqual([['clipboard_write_text', { text }]]);
  });
});

describe('chartItems', () => {
  const rows: Array<[string, string, Array<[string | null, string]>]> = [
    ['a label, a line without one, a full-width colon', 'S: 기침\n이틀 전부터\nPlan： 재진', [['S', '기침\n이틀 전부터'], ['Plan', '재진']]],
    ['text before the first label', '요약입니다\n더 있습니다\nA: 감기', [[null, '요약입니다\n더 있습니다'], ['A', '감기']]],
    ['blank lines and trailing white space', 'O: 열 없음  \n\n   \n\tP : 휴식\r\n', [['O', '열 없음'], ['P', '휴식']]],
    ['white space around label and colon', '  O :  y  ', [['O', 'y']]],
    ['PI is not P', 'PI: 기침\nPMH: 없음', [['PI', '기침'], ['PMH', '없음']]],
    ['letter case counts', 'S: 기침\ns: 소문자', [['S', '기침\ns: 소문자']]],
    ['a label without a body takes the next lines', 'Impression:\n감기\n비염', [['Impression', '감기\n비염']]],
    ['a label word without a colon is text', 'Plan 없음', [[null, 'Plan 없음']]],
    ['every label', 'CC:1\nOnset:2\nPSH:3\nMed:4\nFHx:5\nSHx:6\nAllergy:7\nROS:8\nPE:9', [['CC', '1'], ['Onset', '2'], ['PSH', '3'], ['Med', '4'], ['FHx', '5'], ['SHx', '6'], ['Allergy', '7'], ['ROS', '8'], ['PE', '9']]],
    ['nothing', ' \n', []],
  ];
  it.each(rows)('%s', (_name, chart, items) => {
    expect(chartItems(chart)).toEqual(items.map(([label, body]) => ({ label, body })));
  });
});
