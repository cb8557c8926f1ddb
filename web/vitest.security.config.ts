import { defineConfig } from 'vitest/config';

// Foreign origins and secrets inside the real program's window (tests/security/CMakeLists.txt runs
// it under a private X server, sound server and D-Bus session with a keyring).
export default defineConfig({
  test: {
    include: ['tests/security/**/*.test.ts'],
    environment: 'node',
    testTimeout: 90_000,
    // Against hangs only: starting the program window took over a minute once in a loaded CI run.
    hookTimeout: 180_000,
    fileParallelism: false,
  },
});
