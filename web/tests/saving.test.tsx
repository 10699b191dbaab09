import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DraftNeed, FolderDraft } from '../src/records';
import { render_editor, tick } from './support/editor';
import { use_fake_bridge } from './support/fake-bridge';
import { product, scan_of } from './support/scan';

const need = (folder: string, what = 'title'): DraftNeed => ({ folder, title: '', what, message: 'Give it a title.' });
const title = (n = 0) => screen.getAllByLabelText('Title')[n] as HTMLInputElement;
function type_into(field: HTMLInputElement, text: string) {
  act(() => {
    fireEvent.change(field, { target: { value: field.value + text } });
  });
}
const next = () => screen.getByRole('button', { name: 'Next' }) as HTMLButtonElement;

describe('saving', () => {
  const fake = use_fake_bridge();
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('saves once 400 ms after opening, and once 400 ms after the last of ten keystrokes', async () => {
    render_editor(scan_of([product('A')]));
    fake().answer('save_folder', []).answer('save_folder', []);
    await tick(399);
    expect(fake().names()).toEqual([]);
    await tick(1);
    expect(fake().names()).toEqual(['save_folder']);
    for (const letter of 'abcdefghij') type_into(title(), letter);
    await tick(399);
    expect(fake().args_of('save_folder')).toHaveLength(1);
    await tick(1);
    const sent = fake().args_of('save_folder')[1]!.draft as FolderDraft;
    expect(sent.products[0]!.title).toBe('Product Aabcdefghij');
  });

  it('only the latest save counts, and "Next" waits for the answer after the last fix', async () => {
    render_editor(scan_of([product('A', { title: '' })], {}, { needs: [need('A')] }));
    expect(screen.getByText('1 product needs you')).toBeTruthy();
    const first = fake().hold('save_folder');
    await tick(400);
    type_into(title(), 'Fractions');
    const second = fake().hold('save_folder');
    await tick(400);
    expect(next().disabled).toBe(true);
    second.answer([]);
    await tick();
    expect(screen.getByText('1 product is ready')).toBeTruthy();
    expect(next().disabled).toBe(false);
    first.answer([need('A')]);
    await tick();
    expect(next().disabled).toBe(false);
    expect(screen.queryByText('Give it a title.')).toBeNull();
  });

  it('a failed save keeps the needs', async () => {
    render_editor(scan_of([product('A', { title: '' })], {}, { needs: [need('A')] }));
    fake().fail('save_folder', 'disk full');
    await tick(400);
    expect(screen.getByText('1 product needs you')).toBeTruthy();
    expect(screen.getByText('Give it a title.')).toBeTruthy();
    expect(title().getAttribute('aria-invalid')).toBe('true');
    expect(title().className).toContain('bad');
  });

  it('a pending edit is sent when the editor closes, and written back for the next opening', async () => {
    const { changes, view } = render_editor(scan_of([product('A')]));
    fake().answer('save_folder', []);
    await tick(400);
    type_into(title(), '!');
    fake().answer('save_folder', []);
    view.unmount();
    await tick();
    expect(fake().args_of('save_folder')).toHaveLength(2);
    expect((fake().args_of('save_folder')[1]!.draft as FolderDraft).products[0]!.title).toBe('Product A!');
    expect(changes.at(-1)!.draft.products[0]!.title).toBe('Product A!');
  });
});
