import { screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Held } from './support/fake-bridge';
import { use_fake_bridge } from './support/fake-bridge';
import { heading, render_page, settle, sign_in_through_screen, SIGNED_IN, SIGNED_OUT } from './support/page';

const START = ['account', 'subject_list', 'sources_ready'] as const;
type StartCall = (typeof START)[number];

describe('start', () => {
  const fake = use_fake_bridge();

  it.each([
    [['account', 'subject_list', 'sources_ready']],
    [['sources_ready', 'subject_list', 'account']],
    [['subject_list', 'account', 'sources_ready']],
  ] as [StartCall[]][])('calls all three at once, once each, and takes answers in the order %j', async (order) => {
    const held = Object.fromEntries(START.map((cmd) => [cmd, fake().hold(cmd)])) as Record<StartCall, Held>;
    const user = render_page();
    await settle();
    expect([...fake().names()].sort()).toEqual([...START].sort());
    expect(heading()).toBe('Bring Your Products to Veldramart');

    const answers: Record<StartCall, unknown> = {
      account: SIGNED_IN,
      subject_list: ['Math', 'Art'],
      sources_ready: { shopify: true, etsy: false },
    };
    for (const cmd of order) {
      held[cmd].answer(answers[cmd]);
      await settle();
    }
    expect(screen.getByText('Maple Math Shop')).toBeTruthy();
    await user.click(screen.getByRole('button', { name: 'Get started' }));
    expect((screen.getByRole('button', { name: /My Shopify store/ }) as HTMLButtonElement).disabled).toBe(false);
    expect(fake().calls).toHaveLength(3);
  });

  it('shows nothing when the start calls fail', async () => {
    for (const cmd of START) fake().fail(cmd, `${cmd} went wrong`);
    const user = render_page();
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Sign out' })).toBeNull();
    await user.click(screen.getByRole('button', { name: 'Get started' }));
    expect(heading()).toBe('Sign In With Your Veldramart API Key');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    ['a signed-in answer after Sign out leaves the page signed out', true, 'sign out'],
    ['a signed-out answer after a sign-in leaves the page signed in', false, 'stay'],
  ])('%s', async (_name, late_signed_in, then) => {
    const account = fake().hold('account');
    fake().answer('subject_list', []).answer('sources_ready', { shopify: false, etsy: false });
    const user = render_page();
    await sign_in_through_screen(fake(), user, { signed_in: true, stores: ['New Shop'] });
    if (then === 'sign out') {
      fake().answer('sign_out', null);
      await user.click(screen.getByRole('button', { name: 'Sign out' }));
      await screen.findByRole('heading', { name: 'Sign In With Your Veldramart API Key' });
    }
    account.answer(late_signed_in ? { signed_in: true, stores: ['Old Shop'] } : SIGNED_OUT);
    await settle();
    expect(screen.queryByText('Old Shop')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Sign out' }) !== null).toBe(then === 'stay');
  });
});
