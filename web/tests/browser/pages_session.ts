// One page server, browser and mock clinic server per test file, a fresh app per test: the
// shared setup of the page tests.

import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach } from 'vitest';
import { startMock, type MockServer } from '../mock';
import { launchChromium, openApp, startPageServer, type App, type AppOptions, type FakeAnswer, type PageServer } from './harness';

export interface PagesSession {
  pages: PageServer;
  mock: MockServer;
  /** A second server, for addresses other than the stored one. */
  other: MockServer;
  browser: Browser;
  app: App;
  page: Page;
  token: string;
  /** Storage of a signed-in user of `mock`. */
  signedIn(extra?: Record<string, string>): Record<string, string>;
  /** Opens the app (inside the shell unless told otherwise) at a path; `before` runs before the load. */
  open(at: string, options?: AppOptions & { before?: (page: Page) => Promise<void> }): Promise<App>;
  /** The path and query shown. */
  path(): string;
  /** Names of the commands called so far, in order. */
  commands(): Promise<string[]>;
  /** Changes a command's scripted answer while the page runs. */
  answer(command: string, answer: FakeAnswer | null): Promise<void>;
  /** The visible toasts' texts. */
  toasts(): Promise<string[]>;
}

export function pagesSession(): PagesSession {
  const s = {} as PagesSession;
  let current: App | null = null;
  beforeAll(async () => {
    [s.pages, s.mock, s.other, s.browser] = await Promise.all([startPageServer(), startMock(), startMock(), launchChromium()]);
  });
  afterAll(async () => {
    await current?.close();
    await s.browser?.close();
    await Promise.all([s.pages?.close(), s.mock?.close(), s.other?.close()]);
  });
  beforeEach(async () => {
    await current?.close();
    current = null;
    await Promise.all([s.mock.reset(), s.other.reset()]);
    s.token = await s.mock.login();
  });
  s.signedIn = (extra = {}) => ({ 'qv.server_url': s.mock.url, 'qv.token': s.token, ...extra });
  s.open = async (at, options = {}) => {
    await current?.close();
    current = await openApp(s.browser, { desktop: true, ...options });
    s.app = current;
    s.page = current.page;
    await options.before?.(current.page);
    await current.page.goto(s.pages.url + at);
    return current;
  };
  s.path = () => {
    const url = new URL(s.page.url());
    return url.pathname + url.search;
  };
  s.commands = async () => (await s.app.calls()).map((c) => c.command).filter((c) => c !== 'event.listen');
  s.answer = (command, answer) =>
    s.page.evaluate(
      ([c, a]) => {
        const answers = (window as unknown as { __fakeBridge: { answers: Record<string, unknown> } }).__fakeBridge.answers;
        if (a === null) delete answers[c as string];
        else answers[c as string] = a;
      },
      [command, answer] as const,
    );
  s.toasts = () => s.page.locator('.toasts > *').allTextContents().then((t) => t.map((x) => x.trim()));
  return s;
}
