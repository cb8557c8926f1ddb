import { defineConfig } from 'vitest/config';

// Foreign origins and secrets inside the real program's window (tests/security/CMakeLists.txt runs
// it under a private X server, sound server and D-Bus session with a keyring).
export default defineConfig({
  test: {
    include: ['tests/security/**/*.test.ts'],
    environment: 'node',
    testTimeout: 90_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
