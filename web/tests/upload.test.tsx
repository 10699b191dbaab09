import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { StrictMode } from 'react';
import { describe, expect, it } from 'vitest';
import type { CheckTotals, PartOutcome, UploadFinished, UploadOutcome, UploadProgress } from '../src/records';
import { UploadScreen } from '../src/screens/UploadScreen';
import { SITE_URL } from '../src/site';
import { use_fake_bridge } from './support/fake-bridge';
import { heading, settle } from './support/page';
import { action_buttons, paragraph } from './support/reports';

const TOTALS: CheckTotals = { stores: 1, products: 3, bundles: 1, reviews: 2, questions: 1, files: 3, bytes: 2_500_000 };
const RUNNING_LEAD =
  'You can keep using your computer. If the internet drops or the computer sleeps, we carry on from where we stopped.';

function progress_of(fields: Partial<UploadProgress> = {}): UploadProgress {
  return {
    phase: 'uploading',
    file: 'files/r1.pdf',
    done_bytes: 999,
    total_bytes: 1000,
    done_files: 1,
    total_files: 3,
    message: '',
    ...fields,
  };
}

function outcome_of(fields: Partial<UploadOutcome> = {}): UploadOutcome {
  return { parts: [], failures: [], notes: [], stopped_at: null, ...fields };
}

function finished_of(phase: string, fields: Partial<UploadFinished> = {}): UploadFinished {
  return { phase, message: phase === 'paused' ? 'Paused. Press Resume to carry on.' : 'Everything is uploaded.', outcome: null, ...fields };
}

function tally(created: number) {
  return { created, skipped: 0, failed: 0 };
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const bar = () => screen.queryByRole('progressbar');
const box = () => document.querySelector('div[role="alert"]');

describe('upload screen', () => {
  const fake = use_fake_bridge();
  let backs = 0;

  // Opens the screen; is_uploading answers `running`.
  async function open(running: boolean, totals: CheckTotals | null = TOTALS, with_reviews = false) {
    backs = 0;
    fake().answer('is_uploading', running);
    const view = render(
      <StrictMode>
        <UploadScreen totals={totals} with_reviews={with_reviews} on_back={() => (backs += 1)} />
      </StrictMode>,
    );
    await settle();
    return { user: userEvent.setup(), view };
  }

  function emit(event: 'upload-progress' | 'upload-finished', payload: unknown) {
    act(() => fake().emit(event, payload));
  }

  it('listens to both events before asking whether an upload runs, and stops listening when it closes', async () => {
    // Each listen starts only when the test lets it; development mode opens the screen twice.
    const listen = fake().page.listen;
    const release: (() => void)[] = [];
    fake().page.listen = (event, handler) =>
      new Promise((resolve) => release.push(() => resolve(listen(event, handler))));
    fake().answer('is_uploading', false);
    const view = render(
      <StrictMode>
        <UploadScreen totals={TOTALS} with_reviews={false} on_back={() => undefined} />
      </StrictMode>,
    );
    expect(release).toHaveLength(4);
    for (const [i, names] of [[], [], [], ['is_uploading']].entries()) {
      release[i]!();
      await settle();
      expect(fake().names()).toEqual(names);
    }
    // The first opening's listens, resolved after it closed, stopped at once.
    expect([fake().listening('upload-progress'), fake().listening('upload-finished')]).toEqual([1, 1]);
    view.unmount();
    await settle();
    expect([fake().listening('upload-progress'), fake().listening('upload-finished')]).toEqual([0, 0]);
  });

  it('not started: totals, "Back" and "Start upload"; no progress block', async () => {
    const { user } = await open(false, TOTALS, true);
    expect(heading()).toBe('Start Your Upload');
    expect(paragraph('3 products, 3 files, 3 MB in all. Your reviews come too.')).not.toBeNull();
    expect(bar()).toBeNull();
    expect(action_buttons()).toEqual(['Back', 'Start upload']);
    await user.click(button('Back'));
    expect(backs).toBe(1);
  });

  it('without totals there is no lead', async () => {
    await open(false, null);
    expect(document.querySelector('.lead')).toBeNull();
  });

  it('running on opening: 0% until the first progress, "Pause" without "Back"', async () => {
    await open(true);
    expect(heading()).toBe('Uploading Your Products');
    expect(paragraph(RUNNING_LEAD)).not.toBeNull();
    expect(bar()!.getAttribute('aria-valuenow')).toBe('0');
    expect(document.querySelector('.upload-line')!.textContent).toBe('0%');
    expect(bar()!.closest('[aria-live]')!.getAttribute('aria-live')).toBe('polite');
    expect(action_buttons()).toEqual(['Pause']);
  });

  it.each([
    [0, 0, 0, 0, 0, '0%', '0 bytes of 0 bytes · 0 of 0 files'],
    [999, 1000, 1, 3, 99, '99%', '999 bytes of 1 KB · 1 of 3 files'],
    [1500, 1000, 4, 3, 100, '100%', '2 KB of 1 KB · 4 of 3 files'],
    [1_250_000, 2_500_000, 1234, 2000, 50, '50%', '1 MB of 3 MB · 1,234 of 2,000 files'],
  ])('%d of %d bytes, %d of %d files: %d%', async (done_bytes, total_bytes, done_files, total_files, now, percent, counts) => {
    await open(true);
    emit('upload-progress', progress_of({ done_bytes, total_bytes, done_files, total_files }));
    expect(bar()!.getAttribute('aria-valuenow')).toBe(String(now));
    expect((bar()!.firstElementChild as HTMLElement).style.width).toBe(`${now}%`);
    expect(document.querySelector('.percent')!.textContent).toBe(percent);
    expect(document.querySelector('.upload-counts')!.textContent).toBe(counts);
  });

  it('the waiting box, the checking line and "Sending {file}" while running only', async () => {
    await open(true);
    emit('upload-progress', progress_of({ phase: 'checking', file: '', message: 'Checking your products with Veldramart' }));
    expect(screen.getByText('Checking your products with Veldramart').className).toBe('quiet');
    expect(screen.queryByText(/^Sending/)).toBeNull();
    const waiting = 'Waiting for the internet. We\'ll carry on by ourselves. (timed out)';
    emit('upload-progress', progress_of({ phase: 'waiting', file: '', message: waiting }));
    expect(screen.getByText(waiting).className).toBe('waiting');
    emit('upload-progress', progress_of({ file: 'files/r1.pdf' }));
    expect(screen.getByText('Sending files/r1.pdf')).toBeTruthy();
    expect(screen.queryByText(waiting)).toBeNull();
    emit('upload-progress', progress_of({ phase: 'failed', file: 'files/r1.pdf', message: '1 item(s) didn\'t upload.' }));
    emit('upload-finished', finished_of('failed', { message: '1 item(s) didn\'t upload.' }));
    expect(screen.queryByText('Sending files/r1.pdf')).toBeNull();
  });

  it('paused: the last progress stays, "Resume upload", no alert box; "Pause" only asks', async () => {
    const { user } = await open(true);
    emit('upload-progress', progress_of());
    fake().fail('pause_upload', 'ignored');
    await user.click(button('Pause'));
    await settle();
    expect(fake().args_of('pause_upload')).toEqual([{}]);
    expect(heading()).toBe('Uploading Your Products');
    expect(screen.queryByRole('alert')).toBeNull();
    emit('upload-progress', progress_of({ phase: 'paused', file: '', message: 'Paused. Press Resume to carry on.' }));
    emit('upload-finished', finished_of('paused'));
    expect(heading()).toBe('Upload Paused');
    expect(bar()!.getAttribute('aria-valuenow')).toBe('99');
    expect(box()).toBeNull();
    expect(action_buttons()).toEqual(['Back', 'Resume upload']);
    expect(paragraph('3 products, 3 files, 3 MB in all.')).not.toBeNull();
  });

  it.each(['failed', 'error'])('ended with phase %s: the alert box, its failures behind "Show details", "Resume upload"', async (phase) => {
    const { user } = await open(true);
    const message = 'Veldramart found problems:\n<img src=x onerror=alert(1)>';
    const failures = phase === 'failed' ? ['R1: <b>refused</b>', 'R2: too big'] : [];
    emit('upload-finished', finished_of(phase, { message, outcome: phase === 'failed' ? outcome_of({ failures, stopped_at: 'p1' }) : null }));
    expect(heading()).toBe('Start Your Upload');
    expect(box()!.querySelector('.pre')!.textContent).toBe(message);
    expect(document.querySelector('img')).toBeNull();
    expect(action_buttons()).toEqual(['Back', 'Resume upload']);
    if (phase === 'error') {
      expect(screen.queryByRole('button', { name: 'Show details' })).toBeNull();
      return;
    }
    await user.click(button('Show details'));
    expect(box()!.querySelector('code')!.textContent).toBe('R1: <b>refused</b>\nR2: too big');
    await user.click(button('Hide details'));
    expect(box()!.querySelector('code')).toBeNull();
  });

  it('done: what this run created over its parts, the notes, and "Open Veldramart"', async () => {
    const { user } = await open(true);
    const parts: PartOutcome[] = [
      { name: 'p1', status: 'done', summary: { bundles: tally(1), resources: tally(3), reviews: tally(2) } },
      { name: 'p2', status: 'done', summary: { resources: tally(4) } },
      { name: 'p3', status: 'skipped', summary: {} },
    ];
    emit('upload-finished', finished_of('done', { outcome: outcome_of({ parts, notes: ['One review <i>stays</i>.'] }) }));
    expect(heading()).toBe('Your Products Are on Veldramart');
    expect(
      paragraph('7 products, 1 bundle and 2 reviews arrived as drafts. Open your store on Veldramart to look them over and publish.'),
    ).not.toBeNull();
    expect(screen.getByText('1 note from the upload').tagName).toBe('SUMMARY');
    expect(screen.getByText('One review <i>stays</i>.')).toBeTruthy();
    expect(action_buttons()).toEqual(['Open Veldramart']);
    fake().answer('plugin:opener|open_url', null);
    await user.click(button('Open Veldramart'));
    expect(fake().args_of('plugin:opener|open_url')).toEqual([{ url: SITE_URL }]);
    expect(heading()).toBe('Your Products Are on Veldramart');
  });

  it('done without an outcome created nothing', async () => {
    await open(true);
    emit('upload-finished', finished_of('done'));
    expect(paragraph('0 products, 0 bundles and 0 reviews arrived as drafts. Open your store on Veldramart to look them over and publish.')).not.toBeNull();
    expect(screen.queryByText(/from the upload/)).toBeNull();
  });

  it('answers and events count in the order they arrive', async () => {
    const first = fake().hold('is_uploading');
    render(<UploadScreen totals={TOTALS} with_reviews={false} on_back={() => undefined} />);
    await settle();
    // An end, then an answer that an upload runs: a new run started.
    emit('upload-finished', finished_of('failed', { message: 'Stopped.' }));
    expect(heading()).toBe('Start Your Upload');
    first.answer(true);
    await settle();
    expect(heading()).toBe('Uploading Your Products');
    // An end after the answer ends it.
    emit('upload-finished', finished_of('paused'));
    expect(heading()).toBe('Upload Paused');
  });

  it('starting: a failure shows its text; "Resume upload" forgets the end before the answer, then runs', async () => {
    const { user } = await open(false);
    fake().fail('start_upload', 'Sign in again: your API key is not saved on this computer.');
    await user.click(button('Start upload'));
    expect((await screen.findByRole('alert')).textContent).toBe('Sign in again: your API key is not saved on this computer.');
    expect(heading()).toBe('Start Your Upload');
    emit('upload-progress', progress_of({ phase: 'failed' }));
    emit('upload-finished', finished_of('failed', { message: 'It failed.' }));
    const held = fake().hold('start_upload');
    await user.click(button('Resume upload'));
    expect(box()).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(button('Resume upload').disabled).toBe(true);
    held.answer(null);
    await settle();
    expect(heading()).toBe('Uploading Your Products');
    expect(action_buttons()).toEqual(['Pause']);
    expect(fake().args_of('start_upload')).toEqual([{}, {}]);
  });
});
