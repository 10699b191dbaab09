// Renders the products editor alone against the fake program, under fake timers.
import { act, render } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { StrictMode } from 'react';
import { vi } from 'vitest';
import type { CheckReport, ScanResult } from '../../src/records';
import { ProductsScreen } from '../../src/screens/ProductsScreen';

export interface EditorOptions {
  subjects?: string[];
  stores?: string[];
}

export function render_editor(scan: ScanResult, options: EditorOptions = {}) {
  const user = userEvent.setup({ delay: null, advanceTimers: vi.advanceTimersByTime });
  const changes: ScanResult[] = [];
  const reports: CheckReport[] = [];
  const view = render(
    <StrictMode>
      <ProductsScreen
        scan={scan}
        subjects={options.subjects ?? ['Math', 'Science']}
        stores={options.stores ?? ['Maple Math Shop']}
        on_change={(next) => changes.push(next)}
        on_report={(report) => reports.push(report)}
        on_back={() => undefined}
      />
    </StrictMode>,
  );
  return { user, changes, reports, view };
}

export async function tick(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
