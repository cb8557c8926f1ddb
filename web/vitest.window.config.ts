import { defineConfig } from 'vitest/config';

// The real program in its own window through WebKitWebDriver; ctest runs it under a private X
// server and D-Bus session. One program at a time: each test file starts its own.
export default defineConfig({
  test: {
    include: ['tests/window/**/*.test.ts'],
    environment: 'node',
    testTimeout: 90_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    expect: { poll: { timeout: 15_000 } },
  },
});
