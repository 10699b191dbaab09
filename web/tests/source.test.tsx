import { screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { SourcesReady } from '../src/records';
import { use_fake_bridge } from './support/fake-bridge';
import { SIGNED_IN, start_page } from './support/page';

const SIGN_IN_TEXT = "Sign in to Etsy and we'll bring over your listings, pictures, and reviews.";
const FILE_TEXT = "Download your listings file from Etsy, and we'll bring over your listings and pictures.";

describe('source cards', () => {
  const fake = use_fake_bridge();

  async function open_source(ready: SourcesReady | 'fails') {
    if (ready === 'fails') {
      fake().answer('account', SIGNED_IN).answer('subject_list', []).fail('sources_ready', 'offline');
      const { render_page } = await import('./support/page');
      const user = render_page();
      await screen.findByRole('button', { name: 'Sign out' });
      await user.click(screen.getByRole('button', { name: 'Get started' }));
      return;
    }
    const user = await start_page(fake(), { account: SIGNED_IN, sources_ready: ready });
    await user.click(screen.getByRole('button', { name: 'Get started' }));
  }

  function card(title: string) {
    const button = screen.getByRole('button', { name: new RegExp(title) }) as HTMLButtonElement;
    return {
      enabled: !button.disabled,
      soon: within(button).queryByText('Coming soon') !== null,
      pressed: button.getAttribute('aria-pressed'),
    };
  }

  it.each([
    ['fails', 'fails' as const, false, FILE_TEXT],
    ['both false', { shopify: false, etsy: false }, false, FILE_TEXT],
    ['shopify only', { shopify: true, etsy: false }, true, FILE_TEXT],
    ['both true', { shopify: true, etsy: true }, true, SIGN_IN_TEXT],
  ])('sources ready %s', async (_name, ready, shopify, etsy_text) => {
    await open_source(ready);
    expect(card('My Shopify store')).toEqual(
      shopify ? { enabled: true, soon: false, pressed: 'false' } : { enabled: false, soon: true, pressed: null },
    );
    for (const title of ['My TpT export', 'A folder of my files', 'My Etsy shop']) {
      expect(card(title)).toEqual({ enabled: true, soon: false, pressed: 'false' });
    }
    expect(screen.getByRole('button', { name: /My Etsy shop/ }).textContent).toContain(etsy_text);
    expect(screen.queryAllByText('Coming soon')).toHaveLength(shopify ? 0 : 1);
  });

  it('shows the four cards in order with their texts', async () => {
    await open_source({ shopify: true, etsy: true });
    const cards = within(screen.getByRole('main')).getAllByRole('button', { pressed: false });
    expect(cards.map((b) => b.textContent)).toEqual([
      'My TpT exportThe part files the Veldramart Ondrivo saved to your computer.',
      "A folder of my filesYour own folders of PDFs and cover pictures. We'll sort them into products.",
      "My Shopify storeSign in to Shopify and we'll bring over your products, pictures, and reviews.",
      'My Etsy shop' + SIGN_IN_TEXT,
    ]);
    expect(screen.getByText('Pick one. You can come back and bring products from somewhere else later.')).toBeTruthy();
  });
});
