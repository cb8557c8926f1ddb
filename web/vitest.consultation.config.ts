import { defineConfig } from 'vitest/config';

// Consultations in the real program's window (tests/window/consultation); ctest runs them under a
// private X server, D-Bus session and sound server whose microphone hears the speech the test
// plays. One program at a time.
export default defineConfig({
  test: {
    include: ['tests/window/consultation/**/*.test.ts'],
    environment: 'node',
    testTimeout: 420_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
