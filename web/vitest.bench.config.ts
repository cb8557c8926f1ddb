import { defineConfig } from 'vitest/config';

// The web interface's benchmark: sizes of the embedded build and the working screen's first paint
// in the real program window (ctest label bench, under a private X server).
export default defineConfig({
  test: {
    include: ['tests/bench/**/*.ts'],
    environment: 'node',
    testTimeout: 300_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
