import { defineConfig } from 'vitest/config';
import { defaultServerUrl } from './build_settings.js';

// The library modules are plain TypeScript: their tests need no page and no kit plugin.
export default defineConfig({
  define: {
    __QUORVEL_DEFAULT_SERVER_URL__: JSON.stringify(defaultServerUrl),
  },
  test: {
    include: ['src/**/*.test.ts', 'mock/**/*.test.ts'],
    environment: 'node',
    testTimeout: 15_000,
    // Generous for a loaded CI machine; a passing poll returns at once.
    expect: { poll: { timeout: 5_000 } },
  },
});
