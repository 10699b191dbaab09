import { act, fireEvent, render, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PageRoot } from '../src/PageRoot';
import type { FolderDraft } from '../src/records';
import { tick } from './support/editor';
import { use_fake_bridge } from './support/fake-bridge';
import { heading, SIGNED_IN } from './support/page';
import { report_of } from './support/reports';
import { product, scan_of } from './support/scan';

async function click(name: string | RegExp) {
  act(() => {
    fireEvent.click(screen.getByRole('button', { name }));
  });
  await tick();
}

describe('editor in the page', () => {
  const fake = use_fake_bridge();
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('edits made before "Next" show after "Back to your products" and are sent again', async () => {
    fake()
      .answer('account', SIGNED_IN)
      .answer('subject_list', ['Math'])
      .answer('sources_ready', { shopify: false, etsy: false });
    render(
      <StrictMode>
        <PageRoot />
      </StrictMode>,
    );
    await tick();
    await click('Get started');
    await click(/A folder of my files/);
    await click('Next');
    fake().dialog('/home/seller/Products').answer('scan_folder', scan_of([product('A')]));
    await click('Choose folder');
    expect(heading()).toBe('Look Over Your Products');
    fake().answer('save_folder', []).answer('save_folder', []);
    await tick(400);
    act(() => {
      fireEvent.change(screen.getByLabelText('Title'), { target: { value: 'Fractions' } });
    });
    fake().answer('build_folder', report_of({ kind: 'set' })).answer('subject_list', ['Math']);
    await click('Next');
    expect(fake().args_of('scan_folder')).toEqual([{ path: '/home/seller/Products', store: 'Maple Math Shop' }]);
    // The edit typed less than 400 ms before leaving is still saved.
    expect(fake().args_of('save_folder')).toHaveLength(2);
    await click('Back to your products');
    expect((screen.getByLabelText('Title') as HTMLInputElement).value).toBe('Fractions');
    fake().answer('save_folder', []);
    await tick(400);
    expect((fake().args_of('save_folder')[2]!.draft as FolderDraft).products[0]!.title).toBe('Fractions');
    expect(screen.getByText('1 product is ready')).toBeTruthy();
  });
});
