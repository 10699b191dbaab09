import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DraftNeed, FolderDraft, ProductDraft, ScanResult } from '../src/records';
import { render_editor, tick } from './support/editor';
import { use_fake_bridge, type FakeBridge } from './support/fake-bridge';
import { product, scan_of } from './support/scan';
import { bring_into_view } from './support/view-watcher';

function allow_saves(fake: FakeBridge, needs: DraftNeed[] = []) {
  for (let i = 0; i < 20; i++) fake.answer('save_folder', needs);
}

// The draft of the latest save, after the save delay.
async function saved(fake: FakeBridge): Promise<FolderDraft> {
  await tick(400);
  return fake.args_of('save_folder').at(-1)!.draft as FolderDraft;
}

function change(element: Element, value: string) {
  act(() => {
    fireEvent.change(element, { target: { value } });
  });
}

async function click(element: Element) {
  act(() => {
    fireEvent.click(element);
  });
  await tick();
}

function card(n = 0): HTMLElement {
  return screen.getAllByRole('article')[n]!;
}

function option_texts(select: Element): string[] {
  return [...select.querySelectorAll('option')].map((option) => option.textContent ?? '');
}

function select_option(select: HTMLElement, text: string) {
  const option = [...select.querySelectorAll('option')].find((o) => o.textContent === text)!;
  change(select, option.value);
}

describe('products editor', () => {
  const fake = use_fake_bridge();
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    [
      'folder',
      1,
      'We found 1 product in /home/seller/Products. Check each one and fix anything marked in red. Your files stay where they are; nothing is moved or copied.',
    ],
    [
      'etsy',
      2,
      'We found 2 products in your Etsy shop and matched them to the files in /home/seller/Products. Check each one and fix anything marked in red. Your files stay where they are.',
    ],
  ])('lead, currency note and skipped folders from %s', (source, n, lead) => {
    allow_saves(fake());
    const products = Array.from({ length: n }, (_, i) => product(`P${i}`));
    render_editor(
      scan_of(products, { source, skipped: ['Empty', 'Old'] }, { currency: source === 'etsy' ? 'EUR' : null, notes: ['<i>x</i>'] }),
    );
    expect(document.querySelector('.lead')!.textContent).toBe(lead);
    const notes = [...document.querySelectorAll('.note-line')].map((p) => p.textContent);
    expect(notes).toEqual(
      source === 'etsy'
        ? ['Your Etsy prices are in EUR. Veldramart prices are in US dollars, so check each price.', '<i>x</i>']
        : ['<i>x</i>'],
    );
    expect(document.querySelector('details.notes summary')!.textContent).toBe('We skipped 2 folders with nothing to sell in them');
    expect(screen.getByRole('button', { name: source === 'etsy' ? 'Back' : 'Choose a different folder' })).toBeTruthy();
    expect(screen.queryByText('Bring Your Reviews')).toBeNull();
  });

  it.each([
    ['a COLLEGE grade opens with all grades', ['COLLEGE'], true],
    ['only 3 and 4 show the basic grades and More', ['3', '4'], false],
  ])('%s', async (_name, grades, all) => {
    allow_saves(fake());
    render_editor(scan_of([product('A', { grades })]));
    const group = within(card()).getByRole('group', { name: 'Grades' });
    const buttons = within(group).getAllByRole('button');
    if (all) {
      expect(buttons.map((b) => b.textContent)).toContain('College');
      expect(within(group).queryByRole('button', { name: 'More' })).toBeNull();
    } else {
      expect(buttons.map((b) => b.textContent)).toEqual([
        'Pre-K', 'K', '1', '2', '3', '4', '5', '6', '7', '8', '9', '10', '11', '12', 'More',
      ]);
      expect(within(group).getByRole('button', { name: '3' }).getAttribute('aria-pressed')).toBe('true');
      await click(within(group).getByRole('button', { name: '3' }));
      await click(within(group).getByRole('button', { name: 'K' }));
      expect((await saved(fake())).products[0]!.grades).toEqual(['4', 'K']);
      await click(within(group).getByRole('button', { name: 'More' }));
      expect(within(group).getByRole('button', { name: 'Adult' })).toBeTruthy();
    }
  });

  it('cover: a picture from the list leaves the previews; "Choose a picture…" takes the relative path', async () => {
    allow_saves(fake());
    render_editor(scan_of([product('A', { pictures: ['A/a.png', 'A/b.png'], previews: ['A/a.png', 'A/b.png'] })]));
    const cover = within(card()).getByLabelText('Cover picture');
    expect(option_texts(cover)).toEqual(['Choose a cover', 'a.png', 'b.png', 'Choose a picture…']);
    select_option(cover, 'b.png');
    let draft = await saved(fake());
    expect(draft.products[0]!.cover).toBe('A/b.png');
    expect(draft.products[0]!.previews).toEqual(['A/a.png']);
    expect(within(card()).getByText('1 preview picture')).toBeTruthy();

    fake().dialog('/home/seller/Products/A/a.png').answer('relative_path', 'A/a.png');
    select_option(within(card()).getByLabelText('Cover picture'), 'Choose a picture…');
    await tick();
    draft = await saved(fake());
    expect(draft.products[0]!.cover).toBe('A/a.png');
    expect(draft.products[0]!.previews).toEqual([]);
    expect(fake().args_of('plugin:dialog|open')[0]).toEqual({
      directory: false,
      multiple: false,
      defaultPath: '/home/seller/Products',
      filters: [{ name: 'Pictures', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp'] }],
    });
    expect(fake().args_of('relative_path')).toEqual([
      { root: '/home/seller/Products', path: '/home/seller/Products/A/a.png' },
    ]);
  });

  it.each(['Cover picture', 'File You Sell'])('a cancelled dialog from the %s list shows the value again', async (label) => {
    allow_saves(fake());
    render_editor(scan_of([product('A', { pictures: ['A/a.png'], cover: 'A/a.png' })]));
    const list = within(card()).getByLabelText(label) as HTMLSelectElement;
    const before = list.selectedOptions[0]!.textContent;
    fake().dialog(null);
    select_option(list, label === 'Cover picture' ? 'Choose a picture…' : 'Choose a file…');
    await tick();
    expect(list.selectedOptions[0]!.textContent).toBe(before);
    expect(fake().args_of('relative_path')).toEqual([]);
  });

  it('"Choose a file…" ticks " Bring this product"; a failed relative_path changes nothing', async () => {
    allow_saves(fake());
    render_editor(scan_of([product('A', { include: false })]));
    fake().dialog('/x/y.pdf').fail('relative_path', 'no');
    select_option(within(card()).getByLabelText('File You Sell'), 'Choose a file…');
    await tick();
    expect((within(card()).getByRole('checkbox') as HTMLInputElement).checked).toBe(false);
    fake().dialog('/x/y.pdf').answer('relative_path', '/x/y.pdf');
    select_option(within(card()).getByLabelText('File You Sell'), 'Choose a file…');
    await tick();
    expect((within(card()).getByRole('checkbox') as HTMLInputElement).checked).toBe(true);
    expect(option_texts(within(card()).getByLabelText('File You Sell'))).toContain('y.pdf');
    const draft = await saved(fake());
    expect(draft.products[0]).toMatchObject({ sold_file: '/x/y.pdf', include: true });
  });

  it.each([
    ['one without a subject: no bulk list', 1],
    ['two without: "Use It" fills both', 2],
  ])('%s', async (_name, without) => {
    allow_saves(fake());
    const products = [product('A', { subject: '' }), product('B', { subject: without === 2 ? 'Gone' : 'Math' }), product('C')];
    render_editor(scan_of(products));
    const bulk = screen.queryByLabelText('Subject for products without one');
    if (without === 1) return expect(bulk).toBeNull();
    expect(option_texts(bulk!)[0]).toBe('Subject for the 2 without one');
    const use = screen.getByRole('button', { name: 'Use It' }) as HTMLButtonElement;
    expect(use.disabled).toBe(true);
    select_option(bulk!, 'Science');
    await click(use);
    const draft = await saved(fake());
    expect(draft.products.map((p) => p.subject)).toEqual(['Science', 'Science', 'Math']);
  });

  it.each([
    ['folder', '.', 'This folder'],
    ['folder', 'Math/Fractions', 'Math/Fractions'],
    ['etsy', 'row-12', 'On Etsy: row 12 of your listings file'],
    ['etsy', '3456', 'On Etsy: listing 3456'],
    ['shopify', 'fractions-pack', 'On Shopify: fractions-pack'],
  ])('from %s, folder %j reads %j', (source, folder, text) => {
    allow_saves(fake());
    render_editor(scan_of([product(folder)], { source }));
    const line = card().querySelector('.folder-line')!;
    expect(line.textContent).toBe(text);
    expect(line.getAttribute('title')).toBe(folder);
  });

  it.each([
    ['folder', 2, ' (newest)'],
    ['shopify', 2, ' (best match)'],
    ['folder', 1, ''],
  ])('sold choices from %s, %d of them: first labelled %j', (source, n, label) => {
    allow_saves(fake());
    const choices = [
      { path: 'A/new.pdf', size: 0, modified: 86_400 * 31 },
      { path: 'A/old.pdf', size: 1_500_000, modified: 0 },
    ].slice(0, n);
    render_editor(scan_of([product('A', { sold_file: 'A/new.pdf', sold_choices: choices })], { source }));
    const texts = option_texts(within(card()).getByLabelText('File You Sell'));
    expect(texts[0]).toBe(`new.pdf · 1 KB · edited Feb 1, 1970${label}`);
    if (n === 2) expect(texts[1]).toBe('old.pdf · 1.5 MB · edited ');
  });

  it('prices: grouped dollars, blank gives null with the every-price placeholder, text keeps the last price', async () => {
    allow_saves(fake());
    render_editor(scan_of([product('A', { price_cents: 500 })]));
    const price = within(card()).getByLabelText('Price') as HTMLInputElement;
    expect(price.value).toBe('5.00');
    expect(price.placeholder).toBe('3.00');
    change(price, '$1,234.5');
    expect((await saved(fake())).products[0]!.price_cents).toBe(123450);
    change(price, 'abc');
    expect((await saved(fake())).products[0]!.price_cents).toBe(123450);
    expect(price.value).toBe('abc');
    change(price, ' ');
    expect((await saved(fake())).products[0]!.price_cents).toBeNull();
    const every = screen.getByLabelText('Price for Every Product') as HTMLInputElement;
    change(every, '4.5');
    await tick();
    expect(price.placeholder).toBe('4.50');
    change(every, '');
    expect((await saved(fake())).default_price_cents).toBe(0);
  });

  it('fields the page does not edit come back as received', async () => {
    allow_saves(fake());
    const odd = { ...product('A'), extra: { deep: [1, 'x'] }, source_id: 'sku-9' } as ProductDraft;
    const scan: ScanResult = scan_of([odd, product('B')], { unknown_member: 42, skipped: ['Empty'] } as Partial<FolderDraft>);
    render_editor(scan);
    change(within(card(1)).getByLabelText('Title'), 'New B');
    const draft = await saved(fake());
    expect(draft).toEqual({ ...scan.draft, products: [odd, { ...product('B'), title: 'New B' }] });
  });

  it('a description stays text', () => {
    allow_saves(fake());
    render_editor(scan_of([product('A', { description: '<img src=x onerror=alert(1)>', note: '<b>n</b>' })]));
    expect((within(card()).getByLabelText('Edit the Description') as HTMLTextAreaElement).value).toBe(
      '<img src=x onerror=alert(1)>',
    );
    expect(within(card()).getByText('<b>n</b>')).toBeTruthy();
    expect(document.querySelector('img, b')).toBeNull();
  });

  it('"Show only these" keeps a focused card until focus leaves, and turns off at 0', async () => {
    const need = (folder: string): DraftNeed => ({ folder, title: '', what: 'title', message: 'Give it a title.' });
    const scan = scan_of([product('A', { title: '' }), product('B'), product('C', { title: '' })], {}, {
      needs: [need('A'), need('C')],
    });
    fake().answer('save_folder', [need('A'), need('C')]);
    render_editor(scan);
    await tick(400);
    await click(screen.getByLabelText('Show only these'));
    expect(screen.getAllByRole('article')).toHaveLength(2);
    const field = within(card()).getByLabelText('Title') as HTMLInputElement;
    act(() => field.focus());
    change(field, 'Fractions');
    fake().answer('save_folder', [need('C')]);
    await tick(400);
    expect(screen.getByText('1 product needs you')).toBeTruthy();
    expect(screen.getAllByRole('article')).toHaveLength(2);
    act(() => field.blur());
    await tick();
    expect(screen.getAllByRole('article')).toHaveLength(1);
    change(within(card()).getByLabelText('Title'), 'Decimals');
    fake().answer('save_folder', []);
    await tick(400);
    expect(screen.queryByLabelText('Show only these')).toBeNull();
    expect(screen.getAllByRole('article')).toHaveLength(3);
  });

  it('Shopify reviews: only the reviews are taken, the edits made meanwhile stay and are saved', async () => {
    allow_saves(fake());
    render_editor(scan_of([product('A')], { source: 'shopify' }));
    expect(screen.getByText(/No reviews yet/)).toBeTruthy();
    fake().dialog('/d/reviews.csv');
    const held = fake().hold('shopify_reviews');
    await click(screen.getByRole('button', { name: 'Choose the reviews file' }));
    change(within(card()).getByLabelText('Title'), 'Edited');
    const review = { source_id: 'r1', rating: 5, body: 'Great' };
    held.answer({
      draft: { ...scan_of([product('A')]).draft, reviews: [review] },
      added: 1,
      unmatched: 2,
      notes: ['One row had no rating.'],
    });
    await tick();
    expect(screen.getByText('We found 1 review for your products.')).toBeTruthy();
    expect(
      screen.getByText("2 reviews are for products that aren't in your Shopify store anymore, so they stay behind."),
    ).toBeTruthy();
    expect(screen.getByText('One row had no rating.')).toBeTruthy();
    expect(screen.getByText(/1 review ready/)).toBeTruthy();
    const draft = await saved(fake());
    expect(draft.reviews).toEqual([review]);
    expect(draft.products[0]!.title).toBe('Edited');
    await click(screen.getByRole('button', { name: 'Remove' }));
    expect(screen.queryByText('We found 1 review for your products.')).toBeNull();
    expect((await saved(fake())).reviews).toEqual([]);
  });

  it('"Next" builds; a failure shows its text; the store list and blank store name', async () => {
    allow_saves(fake());
    const { reports } = render_editor(scan_of([product('A')], { store_name: '' }), { stores: ['Maple', 'Oak'] });
    const next = screen.getByRole('button', { name: 'Next' }) as HTMLButtonElement;
    expect(next.disabled).toBe(true);
    const store = screen.getByLabelText('Store');
    expect(option_texts(store)).toEqual(['Choose your store', 'Maple', 'Oak']);
    select_option(store, 'Oak');
    expect(next.disabled).toBe(false);
    const held = fake().hold('build_folder');
    await click(next);
    expect(next.textContent).toBe('Getting your products ready…');
    expect(next.disabled).toBe(true);
    held.fail('Could not write the set folder.');
    await tick();
    expect(screen.getByRole('alert').textContent).toBe('Could not write the set folder.');
    const report = { kind: 'set', parts: 1, totals: {}, issues: [], notes: [], subjects: [] };
    fake().answer('build_folder', report);
    await click(next);
    expect(reports).toEqual([report]);
    expect((fake().args_of('build_folder')[1]!.draft as FolderDraft).store_name).toBe('Oak');
  });

  it('an empty subject list is asked for again', async () => {
    allow_saves(fake());
    fake().answer('subject_list', ['Math', 'Art']);
    render_editor(scan_of([product('A', { subject: 'Art' })]), { subjects: [] });
    await tick();
    expect((within(card()).getByLabelText('Subject') as HTMLSelectElement).selectedOptions[0]!.textContent).toBe('Art');
    expect(fake().args_of('subject_list')).toEqual([{}]);
  });
});

describe('cover thumbnails', () => {
  const fake = use_fake_bridge();
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('one picture per box on first view, none out of view, a failure says so, no cover says so', async () => {
    allow_saves(fake());
    render_editor(
      scan_of([product('A', { cover: 'A/c.png' }), product('B', { cover: 'B/c.png' }), product('C')]),
    );
    await tick();
    expect(fake().args_of('picture')).toEqual([]);
    expect(within(card(2)).getByText('No cover')).toBeTruthy();
    fake().answer('picture', 'data:image/png;base64,AAAA');
    const first_box = card(0).querySelector('.thumb')!;
    bring_into_view((target) => target === first_box);
    await tick();
    bring_into_view((target) => target === first_box);
    await tick();
    expect(fake().args_of('picture')).toEqual([{ root: '/home/seller/Products', path: 'A/c.png' }]);
    expect(within(card(0)).getByRole('img').getAttribute('alt')).toBe('Cover of Product A');
    fake().fail('picture', 'not a picture');
    bring_into_view();
    await tick();
    expect(within(card(1)).getByText("Can't show this picture")).toBeTruthy();
    expect(fake().args_of('picture')).toHaveLength(2);
  });

  it('a late answer after the path changed is dropped', async () => {
    allow_saves(fake());
    render_editor(scan_of([product('A', { cover: 'A/a.png', pictures: ['A/a.png', 'A/b.png'] })]));
    const held = fake().hold('picture');
    bring_into_view();
    await tick();
    select_option(within(card()).getByLabelText('Cover picture'), 'b.png');
    fake().answer('picture', 'data:image/png;base64,BBBB');
    bring_into_view();
    await tick();
    held.answer('data:image/png;base64,AAAA');
    await tick();
    expect(within(card()).getByRole('img').getAttribute('src')).toBe('data:image/png;base64,BBBB');
  });
});
