// The two charts of the record on screen: making them on the server, waiting for them, copying the
// chosen one to the clipboard the moment it is ready, and reading a chart as its labelled items.

import { get } from 'svelte/store';
import { api, errorText, isNetworkError } from '../api';
import { writeClipboardText } from '../desktop_services';
import { patchRecord, record, recordIdentity, type ChartView } from './record';
import { isDesktop } from '../shell';

export const CHART_POLL_MS = 1_500;
export const CHART_WAIT_MS = 360_000;

export const CHART_FAILED = '차트를 만들지 못했어요.';
export const CHART_TIMED_OUT = '차트가 아직 만들어지지 않았어요. 잠시 뒤에 다시 눌러 주세요.';
export const COPY_FAILED = '복사하지 못했습니다. 글을 직접 선택해 복사해 주세요.';

export interface ChartTexts {
  soap: string;
  detail: string;
}

/** The server's charts of an encounter, as far as the page reads them. */
interface ChartsReply {
  status?: string;
  soap_text?: unknown;
  detail_text?: unknown;
  error?: unknown;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const text = (value: unknown) => (typeof value === 'string' ? value : '');

/** The wait of a chart job whose record has left the screen: nobody is left to show its charts. */
export class ChartsAbandoned extends Error {
  constructor() {
    super('charts no longer wanted');
    this.name = 'ChartsAbandoned';
  }
}

/**
 * Asks the server for both charts of the encounter and waits for them. A lost connection while
 * waiting is waited out until the deadline; any other failure, the server's own "failed" and the
 * deadline reject. Before each look `wanted` is asked; once it says no, the wait ends with
 * `ChartsAbandoned`.
 */
export async function generateCharts(id: string, wanted: () => boolean = () => true): Promise<ChartTexts> {
  await api.requestCharts(id);
  const deadline = Date.now() + CHART_WAIT_MS;
  while (Date.now() < deadline) {
    await sleep(CHART_POLL_MS);
    if (!wanted()) throw new ChartsAbandoned();
    let reply: ChartsReply | null;
    try {
      reply = await api.getCharts(id);
    } catch (error) {
      if (isNetworkError(error)) continue;
      throw error;
    }
    const status = reply?.status;
    if (status === 'generating' || status === 'none') continue;
    if (status === 'failed') {
      // An empty text is the server's own; errorText turns it into the general one.
      throw new Error(typeof reply?.error === 'string' ? reply.error : CHART_FAILED);
    }
    return { soap: text(reply?.soap_text), detail: text(reply?.detail_text) };
  }
  throw new Error(CHART_TIMED_OUT);
}

/** True while the record on screen is still the one of that identity and id. */
export function isStillRecord(identity: number, id: string | null): boolean {
  return recordIdentity() === identity && get(record).id === id;
}

interface ChartJob {
  identity: number;
  result: Promise<ChartTexts>;
}

// The one generation in flight; it belongs to the record it started for, so a new record forgets it
// without being told, and the job stops asking the server at its next look.
let job: ChartJob | null = null;

function runningJob(): ChartJob | null {
  return job && job.identity === recordIdentity() ? job : null;
}

function startChartJob(id: string): ChartJob {
  const identity = recordIdentity();
  patchRecord({ charts: { status: 'generating', soap: '', detail: '', error: null } });
  const started: ChartJob = { identity, result: generateCharts(id, () => isStillRecord(identity, id)) };
  job = started;
  started.result.then(
    (texts) => {
      if (isStillRecord(identity, id)) {
        patchRecord({ charts: { status: 'ready', ...texts, error: null } });
      }
    },
    (error) => {
      if (isStillRecord(identity, id)) {
        patchRecord({ charts: { status: 'failed', soap: '', detail: '', error: errorText(error) } });
      }
    },
  ).finally(() => {
    if (job === started) job = null;
  });
  return started;
}

/** The action of the two chart buttons and of "다시 만들기". */
export function showChart(view: ChartView): Promise<void> {
  const r = get(record);
  if (!r.id || r.stage !== 'ready') return Promise.resolve();
  patchRecord({ view, fixed: null, copyFailed: false });
  if (r.charts.status === 'ready') return copyView(view, r.charts[view]);
  let current = r.charts.status === 'generating' ? runningJob() : null;
  current ??= startChartJob(r.id);
  return copyView(view, current.result.then((texts) => texts[view]));
}

/** The action of the banner buttons "복사" and "다시 복사". */
export function copyChartAgain(view: ChartView): Promise<void> {
  const r = get(record);
  if (r.charts.status !== 'ready') return Promise.resolve();
  return copyView(view, r.charts[view]);
}

/** The action of "대화 내용 보기". */
export function showTranscript(): void {
  patchRecord({ view: 'transcript' });
}

/** A copy that has nothing to do: the text is blank, or the screen moved on before it arrived. */
class CopySkipped extends Error {
  constructor() {
    super('copy skipped');
    this.name = 'CopySkipped';
  }
}

/**
 * Copies a chart's text for `view` if, when the text is at hand, it is not blank and that chart is
 * still the one on show; records whether the copy worked.
 */
async function copyView(view: ChartView, chart: string | Promise<string>): Promise<void> {
  const identity = recordIdentity();
  const id = get(record).id;
  const stillShown = () => isStillRecord(identity, id) && get(record).view === view;
  const usable = (value: string) => {
    if (value.trim() === '' || !stillShown()) throw new CopySkipped();
    return value;
  };
  let wanted: string | Promise<string>;
  if (typeof chart === 'string') {
    if (chart.trim() === '' || !stillShown()) return;
    wanted = chart;
  } else {
    // A failed generation is shown by the card, not by the copy banner.
    wanted = chart.then(usable, () => {
      throw new CopySkipped();
    });
  }
  try {
    await copyText(wanted);
    if (isStillRecord(identity, id)) patchRecord({ copied: view, copyFailed: false });
  } catch (error) {
    if (error instanceof CopySkipped) return;
    if (get(record).charts.status === 'ready' && stillShown()) {
      patchRecord({ copied: null, copyFailed: true });
    }
  }
}

/** What `copyText` can use; each one is tried in this order, and a missing one is passed over. */
export interface ClipboardMeans {
  /** The desktop shell's clipboard: true when the text was placed. */
  desktop: ((text: string) => Promise<boolean>) | null;
  clipboard: { write?: Clipboard['write']; writeText?: Clipboard['writeText'] } | null;
  /** Builds a clipboard item of one type from a text still to come. */
  makeItem: ((type: string, text: Promise<string>) => ClipboardItem) | null;
  document: Document | null;
}

/** The means of this page, read when a copy starts. */
export function pageClipboardMeans(): ClipboardMeans {
  const nav = (globalThis as { navigator?: Navigator }).navigator;
  const Item = (globalThis as { ClipboardItem?: typeof ClipboardItem }).ClipboardItem;
  return {
    desktop: isDesktop ? writeClipboardText : null,
    clipboard: nav?.clipboard ?? null,
    makeItem: Item ? (type, pending) => new Item({ [type]: pending }) : null,
    document: (globalThis as { document?: Document }).document ?? null,
  };
}

/** The document's copy command over a hidden text area; true when the command reports success. */
function copyWithTextArea(doc: Document, value: string): boolean {
  const area = doc.createElement('textarea');
  area.value = value;
  area.readOnly = true;
  area.setAttribute('aria-hidden', 'true');
  Object.assign(area.style, { position: 'fixed', top: '0', left: '0', opacity: '0' });
  doc.body.appendChild(area);
  try {
    area.select();
    return doc.execCommand('copy');
  } finally {
    area.remove();
  }
}

/**
 * Places the text on the clipboard by the first means that works. A text still to come is handed to
 * the browser as it is, so that the clipboard write can start within the user's click; when the text
 * itself fails to come, that failure is passed on as it is.
 */
export async function copyText(
  value: string | Promise<string>,
  means: ClipboardMeans = pageClipboardMeans(),
): Promise<void> {
  // Inside the shell the text is waited for first, so it is never handed over pending.
  if (means.desktop) {
    const ready = await value;
    try {
      if (await means.desktop(ready)) return;
    } catch {
      // the next means
    }
  }
  if (!means.desktop && typeof value !== 'string' && means.makeItem && means.clipboard?.write) {
    try {
      await means.clipboard.write([means.makeItem('text/plain', value)]);
      return;
    } catch {
      // the next means
    }
  }
  const ready = await value;
  if (means.clipboard?.writeText) {
    try {
      await means.clipboard.writeText(ready);
      return;
    } catch {
      // the next means
    }
  }
  if (means.document?.body) {
    try {
      if (copyWithTextArea(means.document, ready)) return;
    } catch {
      // no means left
    }
  }
  throw new Error(COPY_FAILED);
}

export interface ChartItem {
  /** Null for text before the first label. */
  label: string | null;
  body: string;
}

export const chartLabelPattern =
  /^(S|O|A|P|CC|Onset|PI|PMH|PSH|Med|FHx|SHx|Allergy|ROS|PE|Impression|Plan)\s*[:：]\s*(.*)$/;

/** A chart text as its labelled items; lines without a label belong to the item above them. */
export function chartItems(chart: string): ChartItem[] {
  const items: ChartItem[] = [];
  for (const raw of chart.split('\n')) {
    const line = raw.trimEnd();
    const labelled = chartLabelPattern.exec(line.trimStart());
    if (labelled) {
      items.push({ label: labelled[1], body: labelled[2] });
    } else if (line.trim() !== '') {
      const last = items.at(-1);
      if (!last) items.push({ label: null, body: line });
      else last.body = last.body === '' ? line : `${last.body}\n${line}`;
    }
  }
  return items;
}

/** Whether the chart buttons can be used: a finished record with something said, nothing recording. */
export function chartsAvailable(
  phase: string,
  shown: { stage: string; utterances: unknown[] },
  pastRecordsOpen: boolean,
): boolean {
  return phase === 'idle' && shown.stage === 'ready' && !pastRecordsOpen && shown.utterances.length > 0;
}
