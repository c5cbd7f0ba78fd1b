// The element gallery: every shared element and style family on one page,
// built like the real page, for the browser harness's style checks and
// screenshots. Not part of the product.
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { tamsuFonts } from '../../fonts.ts';

const here = fileURLToPath(new URL('.', import.meta.url));

export default defineConfig({
  root: here,
  publicDir: `${here}../../public`,
  plugins: [react(), tamsuFonts()],
  build: {
    outDir: `${here}../../test-results/gallery`,
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: { output: { codeSplitting: false } },
  },
});
