import { defineConfig } from 'vitest/config';

// Headless Chromium over the built pages; each file starts its own page server, mock and browser.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 30_000,
    expect: { poll: { timeout: 10_000 } },
    hookTimeout: 60_000,
  },
});
