import { render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { StrictMode } from 'react';
import { describe, expect, it } from 'vitest';
import type { CheckReport, GateKind, SourceId } from '../src/records';
import { CheckScreen } from '../src/screens/CheckScreen';
import { use_fake_bridge } from './support/fake-bridge';
import { heading, settle } from './support/page';
import { action_buttons, gate_of, issue, open_check, paragraph, report_of, subject } from './support/reports';

const FOLDER = '/home/s/Downloads';

function render_check(report: CheckReport, source: SourceId = 'tpt') {
  render(
    <StrictMode>
      <CheckScreen
        source={source}
        report={report}
        folder={FOLDER}
        busy={false}
        alert=""
        on_back={() => undefined}
        on_check_again={() => undefined}
        on_next={() => undefined}
        on_report={() => undefined}
      />
    </StrictMode>,
  );
}

function lead_line(): string | null {
  return screen.queryByText(FOLDER, { selector: 'code' })?.parentElement?.textContent ?? null;
}

const selects = () => screen.getAllByRole('combobox') as HTMLSelectElement[];
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('check screen', () => {
  const fake = use_fake_bridge();

  const PLAIN_LEAD =
    'This folder has no files named like veldramart-export-…-part-01.zip. Choose the folder where the Ondrivo saved them, usually Downloads.';
  const FIX_TPT = 'Fix these in the Ondrivo and export again, or ask Veldramart support for help.';
  const FIX_OTHER = 'Go back to your products to fix these, or ask Veldramart support for help.';
  const cases: [string, Partial<CheckReport>, SourceId, string, string | null, string[], string | null][] = [
    ['plain', { kind: 'plain' }, 'tpt', "We Didn't Find an Ondrivo Export Here", null, ['Choose a different folder'], PLAIN_LEAD],
    ['one issue', { parts: 3, issues: [issue(1)] }, 'tpt', 'Fix 1 Thing', `3 parts in ${FOLDER}`, ['Choose a different folder', 'Check again'], FIX_TPT],
    [
      'issues with subjects',
      { kind: 'set', issues: [issue(1), issue(2), issue(3)], subjects: [subject('a')] },
      'folder',
      'Fix 3 Things',
      FOLDER,
      ['Back to your products'],
      FIX_OTHER,
    ],
    ['one subject', { parts: 1, subjects: [subject('a')] }, 'tpt', 'Choose a Few Subjects', `1 part in ${FOLDER}`, ['Choose a different folder', 'Save subjects'], null],
    ['clean', { notes: ['n1'] }, 'tpt', 'Everything Checks Out', `2 parts in ${FOLDER}`, ['Choose a different folder', 'Next'], null],
    ['clean from a store', { kind: 'set' }, 'shopify', 'Everything Checks Out', FOLDER, ['Back to your products', 'Next'], null],
  ];
  it.each(cases)('%s from %s: heading, lead line, buttons', (_name, fields, source, title, lead, names, text) => {
    fake().answer('subject_list', ['Math']);
    render_check(report_of(fields), source);
    expect(heading()).toBe(title);
    expect(lead_line()).toBe(lead);
    expect(action_buttons()).toEqual(names);
    if (text) expect(paragraph(text)).not.toBeNull();
    // Subjects are asked for only once the issues are gone; notes only on a clean report.
    expect(screen.queryAllByRole('combobox')).toHaveLength(title === 'Choose a Few Subjects' ? 1 : 0);
    expect(screen.queryByText(/about your export/) !== null).toBe(title === 'Everything Checks Out' && fields.notes !== undefined);
  });

  it('shows the four counts, grouped, with the size and files', () => {
    fake().answer('subject_list', []);
    const totals = { stores: 1, products: 1234, bundles: 1, reviews: 0, questions: 0, files: 1, bytes: 1_234_567_890 };
    render_check(report_of({ totals }));
    const counts = [...document.querySelectorAll('.counts > div')].map((count) => count.textContent);
    expect(counts).toEqual(['1,234products', '1bundles', '0reviews', '1.2 GB1 file']);
  });

  it('shows one issue\'s details at a time, with its line breaks, as text', async () => {
    fake().answer('subject_list', []);
    const bad = { place: 'p', message: '<img src=x onerror=alert(1)>', detail: 'a\n<b>b</b>' };
    render_check(report_of({ issues: [issue(1), bad] }));
    const user = userEvent.setup();
    const shows = screen.getAllByRole('button', { name: 'Show details' });
    await user.click(shows[0]!);
    expect(screen.getByText(/line one of 1/).textContent).toBe('line one of 1\nline two of 1');
    await user.click(screen.getAllByRole('button', { name: 'Show details' })[0]!);
    expect(screen.queryByText(/line one of 1/)).toBeNull();
    expect(screen.getByText(/<b>b<\/b>/).textContent).toBe('a\n<b>b</b>');
    expect(screen.getByText('<img src=x onerror=alert(1)>', { exact: false })).toBeTruthy();
    expect(document.querySelector('img')).toBeNull();
    await user.click(button('Hide details'));
    expect(screen.queryAllByRole('button', { name: 'Hide details' })).toHaveLength(0);
    expect(document.querySelector('pre')).toBeNull();
  });

  it.each([
    [1, 'this product'],
    [2, 'these 2 products'],
  ])('%d subjects to choose say %s', (n, words) => {
    fake().answer('subject_list', ['Math']);
    render_check(report_of({ subjects: [subject('a'), subject('b')].slice(0, n) }));
    expect(
      screen.getByText(
        `TpT had subjects that Veldramart doesn't use, so pick the closest one for ${words}. We've filled in a guess where we could.`,
      ),
    ).toBeTruthy();
  });

  it('starts from the suggestions; "Save subjects" waits for every choice', async () => {
    fake().answer('subject_list', ['Math', 'Art']);
    render_check(report_of({ subjects: [subject('a', 'Art'), subject('b'), subject('constructor')] }));
    await settle();
    const user = userEvent.setup();
    expect(selects().map((select) => select.value)).toEqual(['Art', '', '']);
    expect(screen.getByLabelText('Title a')).toBe(selects()[0]);
    expect([...selects()[1]!.options].map((option) => option.text)).toEqual(['Choose a subject', 'Math', 'Art']);
    expect(button('Save subjects').disabled).toBe(true);
    await user.selectOptions(selects()[1]!, 'Math');
    await user.selectOptions(selects()[2]!, 'Math');
    expect(button('Save subjects').disabled).toBe(false);
    await user.selectOptions(selects()[0]!, 'Choose a subject');
    expect(button('Save subjects').disabled).toBe(true);
  });

  it('without a subject list the suggestions still count as chosen', async () => {
    fake().fail('subject_list', 'no list');
    render_check(report_of({ subjects: [subject('a', 'Art')] }));
    await settle();
    expect([...selects()[0]!.options].map((option) => option.text)).toEqual(['Choose a subject']);
    expect(button('Save subjects').disabled).toBe(false);
  });
});

describe('check screen in the page', () => {
  const fake = use_fake_bridge();

  it('"Save subjects" sends the choices; a failure keeps them, an answer resets them from the new report', async () => {
    const user = await open_check(fake(), report_of({ subjects: [subject('a', 'Art'), subject('b')] }));
    await user.selectOptions(selects()[1]!, 'Math');
    const failed = fake().hold('choose_subjects');
    await user.click(button('Save subjects'));
    expect(button('Saving…').disabled).toBe(true);
    failed.fail('Choose your folder again.');
    expect((await screen.findByRole('alert')).textContent).toBe('Choose your folder again.');
    expect(selects().map((select) => select.value)).toEqual(['Art', 'Math']);

    fake().answer('choose_subjects', report_of({ subjects: [subject('a', 'Math'), subject('c')] }));
    await user.click(button('Save subjects'));
    await settle();
    expect(fake().args_of('choose_subjects')).toEqual([
      { chosen: { a: 'Art', b: 'Math' } },
      { chosen: { a: 'Art', b: 'Math' } },
    ]);
    expect(selects().map((select) => select.value)).toEqual(['Math', '']);
    expect(screen.queryByRole('alert')).toBeNull();

    fake().answer('choose_subjects', report_of());
    await user.selectOptions(selects()[1]!, 'Art');
    await user.click(button('Save subjects'));
    expect(await screen.findByRole('heading', { name: 'Everything Checks Out' })).toBeTruthy();
  });

  it('"Check again" checks the same folder; its failure keeps the report, its answer replaces it', async () => {
    const user = await open_check(fake(), report_of({ issues: [issue(1)] }));
    const held = fake().hold('check_folder');
    await user.click(button('Check again'));
    expect(button('Check again').disabled).toBe(true);
    held.fail('That folder could not be opened.');
    expect((await screen.findByRole('alert')).textContent).toBe('That folder could not be opened.');
    expect(heading()).toBe('Fix 1 Thing');
    fake().answer('check_folder', report_of({ subjects: [subject('a', 'Art')] }));
    await user.click(button('Check again'));
    await settle();
    expect(heading()).toBe('Choose a Few Subjects');
    expect(selects()[0]!.value).toBe('Art');
    expect(fake().args_of('check_folder')).toEqual([{ path: FOLDER }, { path: FOLDER }, { path: FOLDER }]);
  });

  it.each([
    ['must_ask', 'Bring Your 2 Reviews Too'],
    ['skipped', "Your Reviews Can't Come This Time"],
    ['accepted', 'Start Your Upload'],
    ['no_reviews', 'Start Your Upload'],
  ] as [GateKind, string][])('"Next" on a gate of kind %s shows %s', async (kind, to) => {
    const user = await open_check(fake(), report_of());
    const held = fake().hold('reviews_gate');
    await user.click(button('Next'));
    expect(button('Checking…').disabled).toBe(true);
    if (kind === 'accepted' || kind === 'no_reviews') fake().answer('is_uploading', false);
    held.answer(gate_of(kind));
    await settle();
    expect(heading()).toBe(to);
    const current = within(screen.getByRole('list', { name: 'Progress' })).getByText('Upload');
    expect(current.closest('li')?.getAttribute('aria-current')).toBe('step');
  });

  it('a failed "Next" shows its text and keeps the report; "Choose a different folder" goes back', async () => {
    const user = await open_check(fake(), report_of());
    fake().fail('reviews_gate', 'Sign in again: your API key is not saved on this computer.');
    await user.click(button('Next'));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'Sign in again: your API key is not saved on this computer.',
    );
    expect(heading()).toBe('Everything Checks Out');
    await user.click(button('Choose a different folder'));
    expect(heading()).toBe('Find Your Ondrivo Files');
  });
});
