// Drives the upload screen through bursts of "upload-progress" payloads, one per task as the
// program sends them, and records the <Profiler> commit times of each burst (mount excluded).
import { act, render } from '@testing-library/react';
import { Profiler, type ProfilerOnRenderCallback } from 'react';
import type { UploadProgress } from '../../src/records';
import { UploadScreen } from '../../src/screens/UploadScreen';
import type { FakeBridge } from './fake-bridge';

export const MB = 1_000_000;
export const TOTAL_FILES = 20_000;

// The i-th payload of a run: each one a file further.
export function payload(i: number): UploadProgress {
  return {
    phase: 'uploading',
    file: `files/f${i}.pdf`,
    done_bytes: (i + 1) * MB,
    total_bytes: TOTAL_FILES * MB,
    done_files: i + 1,
    total_files: TOTAL_FILES,
    message: '',
  };
}

export interface Burst {
  events: number;
  commits: number;
  // Sum of the commits' render times over the events of the burst.
  mean_ms: number;
}

// setImmediate runs after the render that the payload before scheduled, so every payload
// reaches the page in a task of its own.
function next_task(): Promise<void> {
  return new Promise((resolve) => setImmediate(resolve));
}

// Mounts the screen with an upload running, then sends bursts of the given sizes back to back;
// payloads are numbered across the bursts.
export async function run_bursts(fake: FakeBridge, sizes: number[]): Promise<Burst[]> {
  let durations: number[] | null = null;
  const on_render: ProfilerOnRenderCallback = (_id, phase, actual) => {
    if (durations && phase !== 'mount') durations.push(actual);
  };
  fake.answer('is_uploading', true);
  render(
    <Profiler id="upload" onRender={on_render}>
      <UploadScreen totals={null} with_reviews={false} on_back={() => undefined} />
    </Profiler>,
  );
  for (let i = 0; i < 3; i++) await act(async () => {});
  const scope = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
  const was = scope.IS_REACT_ACT_ENVIRONMENT;
  // The payloads arrive as the program's events do, outside any act().
  scope.IS_REACT_ACT_ENVIRONMENT = false;
  const bursts: Burst[] = [];
  let sent = 0;
  try {
    for (const size of sizes) {
      const seen: number[] = [];
      durations = seen;
      for (let k = 0; k < size; k++) {
        await next_task();
        fake.emit('upload-progress', payload(sent++));
      }
      await next_task();
      await next_task();
      durations = null;
      const total = seen.reduce((sum, ms) => sum + ms, 0);
      bursts.push({ events: size, commits: seen.length, mean_ms: total / size });
    }
  } finally {
    scope.IS_REACT_ACT_ENVIRONMENT = was;
  }
  return bursts;
}
