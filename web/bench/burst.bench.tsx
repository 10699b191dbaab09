// Commit time per "upload-progress" payload: 10,000 payloads one per task against 100 in the
// same run, after 100 to warm up. Run alone with `npm run bench`, not part of `npm test`.
import { cleanup } from '@testing-library/react';
import { expect, it } from 'vitest';
import { run_bursts } from '../tests/support/burst';
import { FakeBridge } from '../tests/support/fake-bridge';

it('progress-burst', async () => {
  const fake = new FakeBridge();
  fake.install();
  const [, small, large] = await run_bursts(fake, [100, 100, 10_000]);
  cleanup();
  fake.uninstall();
  const ratio = large!.mean_ms / small!.mean_ms;
  console.log(
    `progress-burst: 100 events ${small!.mean_ms.toFixed(4)} ms per event (${small!.commits} commits), ` +
      `10000 events ${large!.mean_ms.toFixed(4)} ms per event (${large!.commits} commits), ratio ${ratio.toFixed(2)}`,
  );
  expect(ratio).toBeLessThanOrEqual(2);
});
