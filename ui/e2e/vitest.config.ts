import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

// The browser test runs on its own: one file, in node, against the built page in ../dist.
export default defineConfig({
  root: fileURLToPath(new URL('..', import.meta.url)),
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
