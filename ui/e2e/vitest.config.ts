import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

// The browser tests run in node against the built page in ../dist, one file at a time.
export default defineConfig({
  root: fileURLToPath(new URL('..', import.meta.url)),
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    // Every file holds ports 8770 and 1420: one at a time.
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
