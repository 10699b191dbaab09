import { render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { screen_after_gate, shown_screen, type ScreenFacts } from '../src/PageRoot';
import type { Gate, GateKind, ScreenId, SourceId } from '../src/records';
import { Stepper } from '../src/Stepper';
import { use_fake_bridge } from './support/fake-bridge';
import { start_page } from './support/page';

describe('header', () => {
  const fake = use_fake_bridge();

  it.each([
    [['Maple Math Shop', 'Second Shop'], 'Maple Math Shop'],
    [[], 'Signed in'],
  ])('signed in with stores %j shows %s', async (stores, shown) => {
    await start_page(fake(), { account: { signed_in: true, stores } });
    const header = screen.getByRole('banner');
    expect(within(header).getByText(shown)).toBeTruthy();
    expect(within(header).getByText('Veldramart Uploader')).toBeTruthy();
    expect(within(header).getByText('V')).toBeTruthy();
  });

  it('shows no account and no stepper on welcome when signed out', async () => {
    await start_page(fake());
    expect(within(screen.getByRole('banner')).queryByRole('button')).toBeNull();
    expect(screen.queryByRole('list', { name: 'Progress' })).toBeNull();
  });
});

describe('stepper', () => {
  function steps(screen_id: ScreenId) {
    render(<Stepper screen={screen_id} />);
    const items = within(screen.getByRole('list', { name: 'Progress' })).getAllByRole('listitem');
    return items.map((item) => ({
      dot: item.querySelector('.dot')?.textContent,
      label: item.querySelector('.step-label')?.textContent,
      current: item.getAttribute('aria-current'),
    }));
  }

  it('counts products as Check', () => {
    expect(steps('products')).toEqual([
      { dot: '✓', label: 'Sign in', current: null },
      { dot: '✓', label: 'Your products', current: null },
      { dot: '✓', label: 'Find them', current: null },
      { dot: '4', label: 'Check', current: 'step' },
      { dot: '5', label: 'Upload', current: null },
    ]);
  });

  it('counts agree as Upload', () => {
    const shown = steps('agree');
    expect(shown.filter((step) => step.dot === '✓')).toHaveLength(4);
    expect(shown[4]).toEqual({ dot: '5', label: 'Upload', current: 'step' });
  });
});

describe('screen rule', () => {
  const none = { has_scan: false, has_report: false, has_gate: false };
  const all = { has_scan: true, has_report: true, has_gate: true };
  const cases: [ScreenId, SourceId | null, boolean, Partial<ScreenFacts>, string | null][] = [
    ['welcome', null, false, none, 'WelcomeScreen'],
    ['signin', null, false, none, 'SignInScreen'],
    ['source', null, false, none, 'SourceScreen'],
    ['pick', 'folder', false, none, 'FolderPickScreen'],
    ['pick', 'tpt', false, none, 'ExportPickScreen'],
    ['pick', 'shopify', false, none, 'ShopifyScreen'],
    ['pick', 'etsy', true, none, 'EtsyConnectScreen'],
    ['pick', 'etsy', false, none, 'EtsyFileScreen'],
    ['products', 'folder', false, none, null],
    ['products', 'folder', false, { ...none, has_scan: true }, 'ProductsScreen'],
    ['check', 'tpt', false, { ...all, has_report: false }, null],
    ['check', 'tpt', false, { ...none, has_report: true }, 'CheckScreen'],
    ['agree', 'tpt', false, { ...all, has_gate: false }, null],
    ['agree', 'tpt', false, { ...none, has_gate: true }, 'AgreeScreen'],
    ['upload', 'tpt', false, none, 'UploadScreen'],
  ];
  it.each(cases)('%s for source %s (etsy ready %s, %j) shows %s', (screen_id, source, etsy, data, shown) => {
    const facts: ScreenFacts = { ...none, ...data, screen: screen_id, source, sources_ready: { shopify: false, etsy } };
    expect(shown_screen(facts)).toBe(shown);
  });

  it.each([
    ['must_ask', 'agree'],
    ['skipped', 'agree'],
    ['accepted', 'upload'],
    ['no_reviews', 'upload'],
  ] as [GateKind, ScreenId][])('a gate of kind %s leads to %s', (kind, to) => {
    const gate: Gate = { gate: { kind }, reviews: 3, text: 'Type I agree to continue.', why: null };
    expect(screen_after_gate(gate)).toBe(to);
  });
});
