import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';
import { tamsuFonts } from './fonts.ts';

// The built interface is compiled into the program, so dist/ is kept small
// and its file list fixed: one script, one style sheet, the font files under
// fixed names, the two logos and the page.
const isolatedTests = ['src/bridge/stores.test.ts'];

export default defineConfig({
  plugins: [react(), tamsuFonts()],
  server: { port: 5173, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The policy's font-src 'self' refuses data: fonts, and images stay
    // files too.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['test/setup.ts'],
    restoreMocks: true,
    // A case may wait up to the testing library's limit (test/setup.ts)
    // more than once; on a busy machine five seconds for the whole case
    // is not enough.
    testTimeout: 20000,
    // The files share their workers' modules and page: a fresh page and
    // module graph for every file cost four fifths of the suite's time.
    // A file whose cases count on nothing else having touched the page
    // (listeners on `document` that other files' stores leave behind) gets
    // its own.
    projects: [
      {
        extends: true,
        test: {
          name: 'shared',
          include: ['src/**/*.test.{ts,tsx}', 'test/**/*.test.{ts,tsx}'],
          exclude: isolatedTests,
          isolate: false,
        },
      },
      { extends: true, test: { name: 'isolated', include: isolatedTests } },
    ],
  },
});
