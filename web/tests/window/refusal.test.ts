// Only the test build, and only when asked with "--automation", lets a WebDriver session drive
// its window; the released program never does. The refusal comes at once, well inside the
// harness's time limit, which also ends the wait for a program that never connects.

import { expect, it } from 'vitest';
import { programPath, startWindow } from './harness';

it.each([
  ['the released program', programPath.replace(/quorvel-test-build$/, 'quorvel'), ['--automation']],
  ['the test build without --automation', programPath, []],
])('%s refuses a WebDriver session', async (_name, program, args) => {
  const error = await startWindow({ program, args, sessionTimeoutMs: 20_000 }).then(
    async (app) => (await app.stop(), null),
    (e: Error) => e,
  );
  expect(String(error)).toMatch(/Failed to match capabilities|browsing context/);
});

it('gives up on a program that ends before it connects, within the time limit', async () => {
  const started = Date.now();
  const error = await startWindow({ program: '/bin/true', args: [], sessionTimeoutMs: 3_000 }).then(
    async (app) => (await app.stop(), null),
    (e: Error) => e,
  );
  expect(String(error)).toMatch(/WebDriver session: no answer within 3000 ms/);
  expect(Date.now() - started).toBeLessThan(15_000);
});
