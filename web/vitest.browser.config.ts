import { defineConfig } from 'vitest/config';

// Headless Chromium over the built pages; each file starts its own page server, mock and browser.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    // Bounds against hangs only: a passing poll returns at once, and a loaded machine can take
    // more than ten seconds to boot a page in Chromium.
    expect: { poll: { timeout: 30_000 } },
    hookTimeout: 60_000,
  },
});
