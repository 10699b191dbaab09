import { act, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { payload, run_bursts } from './support/burst';
import { use_fake_bridge } from './support/fake-bridge';
import { heading } from './support/page';

describe('progress burst', () => {
  const fake = use_fake_bridge();

  it(
    'shows the last of 10,000 payloads sent one per task, then the closing end',
    async () => {
      const [warm, small, large] = await run_bursts(fake(), [100, 100, 10_000]);
      for (const burst of [warm!, small!, large!]) {
        expect(burst.commits).toBeGreaterThan(0);
        expect(Number.isFinite(burst.mean_ms)).toBe(true);
      }
      const last = payload(10_199);
      expect(last.done_files).toBe(10_200);
      expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('51');
      expect(document.querySelector('.percent')!.textContent).toBe('51%');
      expect(document.querySelector('.upload-counts')!.textContent).toBe('10.2 GB of 20.0 GB · 10,200 of 20,000 files');
      expect(screen.getByText('Sending files/f10199.pdf')).toBeTruthy();
      act(() =>
        fake().emit('upload-finished', { phase: 'failed', message: 'Veldramart found problems.', outcome: null }),
      );
      expect(heading()).toBe('Start Your Upload');
      expect(screen.getByRole('alert').textContent).toBe('Veldramart found problems.');
    },
    120_000,
  );
});
