// Build and test settings of the page. The marketplace's website comes from VD_SITE_URL
// (set by the CMake build) and reaches the page as one constant.
import { defineConfig } from 'vitest/config';

const DEFAULT_SITE_URL = 'https://veldramart.com/';

function site_url(): string {
  const text = process.env.VD_SITE_URL || DEFAULT_SITE_URL;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw new Error(`VD_SITE_URL is not an address: ${text}`);
  }
  if (url.protocol !== 'https:' || !url.hostname.includes('veldramart')) {
    throw new Error(`VD_SITE_URL must be an https address on a veldramart host: ${text}`);
  }
  return url.href;
}

export default defineConfig({
  publicDir: false,
  define: { __VD_SITE_URL__: JSON.stringify(site_url()) },
  oxc: { jsx: { runtime: 'automatic' } },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/support/setup.ts'],
  },
});
