// The editor's commit-time measure; run alone with `npm run bench`, not part of `npm test`.
import { defineConfig } from 'vitest/config';
import base from '../vite.config.ts';

export default defineConfig({
  ...base,
  test: {
    ...base.test,
    include: ['bench/**/*.bench.tsx'],
    testTimeout: 900_000,
  },
});
