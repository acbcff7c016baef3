/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

// The shell loads the page from its own scheme and, in development, from this server on port 1420;
// the orchestrator only admits those two origins, so the port is fixed.
export default defineConfig({
  plugins: [preact()],
  server: { host: 'localhost', port: 1420, strictPort: true },
  preview: { host: 'localhost', port: 1420, strictPort: true },
  // A single script chunk has nothing to preload, so the preload polyfill would be dead weight.
  build: { outDir: 'dist', emptyOutDir: true, modulePreload: { polyfill: false } },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
  },
});
