import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  server: { port: 1420, strictPort: true },
  build: { outDir: 'dist', assetsDir: 'assets', emptyOutDir: true },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.{js,jsx}'],
    globalSetup: ['test/warmup.js'],
    // Tests that mount the whole page take seconds on a busy shared machine; a time limit
    // there only measures the load.
    testTimeout: 20000,
  },
});
