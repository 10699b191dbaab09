import { screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { use_fake_bridge } from './support/fake-bridge';
import { heading, settle, sign_in_through_screen, SIGNED_IN, SIGNED_OUT, start_page } from './support/page';

const WELCOME = 'Bring Your Products to Veldramart';
const SIGN_IN = 'Sign In With Your Veldramart API Key';
const SOURCE = 'Choose Where Your Products Are Now';

describe('moves', () => {
  const fake = use_fake_bridge();

  it.each([
    ['signed in', SIGNED_IN, SOURCE],
    ['signed out', SIGNED_OUT, SIGN_IN],
  ])('"Get started" when %s', async (_name, account, to) => {
    const user = await start_page(fake(), { account });
    await user.click(screen.getByRole('button', { name: 'Get started' }));
    expect(heading()).toBe(to);
    expect(document.activeElement).toBe(screen.getByRole('heading', { level: 1 }));
  });

  it('"Get started" before the account answers goes to sign-in', async () => {
    const account = fake().hold('account');
    fake().answer('subject_list', []).answer('sources_ready', { shopify: false, etsy: false });
    const { render_page } = await import('./support/page');
    const user = render_page();
    await user.click(screen.getByRole('button', { name: 'Get started' }));
    expect(heading()).toBe(SIGN_IN);
    account.answer(SIGNED_IN);
    await screen.findByRole('button', { name: 'Sign out' });
  });

  it.each(['click', 'Enter'])('"Sign in" by %s goes to the source screen once sign_in answers', async (how) => {
    const user = await start_page(fake());
    await user.click(screen.getByRole('button', { name: 'Get started' }));
    const held = fake().hold('sign_in');
    await user.type(screen.getByLabelText('Veldramart API key'), how === 'Enter' ? 'key-1{Enter}' : 'key-1');
    if (how === 'click') await user.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(heading()).toBe(SIGN_IN);
    held.answer(SIGNED_IN);
    await screen.findByRole('heading', { name: SOURCE });
    expect(fake().args_of('sign_in')).toEqual([{ apiKey: 'key-1' }]);
  });

  it('sign-in "Back" goes to welcome, and every move clears the alert', async () => {
    const user = await start_page(fake());
    await user.click(screen.getByRole('button', { name: 'Get started' }));
    fake().fail('sign_in', 'The marketplace did not accept this key.');
    await user.type(screen.getByLabelText('Veldramart API key'), 'bad{Enter}');
    expect((await screen.findByRole('alert')).textContent).toBe('The marketplace did not accept this key.');
    await user.click(screen.getByRole('button', { name: 'Back' }));
    expect(heading()).toBe(WELCOME);
    await user.click(screen.getByRole('button', { name: 'Get started' }));
    expect(heading()).toBe(SIGN_IN);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('source "Next" waits for a card, a pick screen\'s "Back" returns with the card still pressed', async () => {
    const user = await start_page(fake(), { account: SIGNED_IN });
    await user.click(screen.getByRole('button', { name: 'Get started' }));
    const next = () => screen.getByRole('button', { name: 'Next' }) as HTMLButtonElement;
    expect(next().disabled).toBe(true);
    await user.click(screen.getByRole('button', { name: /A folder of my files/ }));
    expect(next().disabled).toBe(false);
    await user.click(next());
    expect(heading()).toBe('Choose the Folder With Your Products');
    expect(screen.getByRole('list', { name: 'Progress' }).querySelector('[aria-current="step"]')?.textContent).toContain(
      'Find them',
    );
    await user.click(screen.getByRole('button', { name: 'Back' }));
    expect(heading()).toBe(SOURCE);
    expect(screen.getByRole('button', { name: /A folder of my files/ }).getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('button', { name: /My TpT export/ }).getAttribute('aria-pressed')).toBe('false');
  });

  it.each([
    ['answers', null],
    ['fails', 'Could not remove your key: locked'],
  ])('"Sign out" goes to sign-in when sign_out %s', async (_name, failure) => {
    const user = await start_page(fake());
    await sign_in_through_screen(fake(), user);
    if (failure) fake().fail('sign_out', failure);
    else fake().answer('sign_out', null);
    await user.click(screen.getByRole('button', { name: 'Sign out' }));
    await screen.findByRole('heading', { name: SIGN_IN });
    await settle();
    expect(screen.queryByRole('button', { name: 'Sign out' })).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(fake().args_of('sign_out')).toEqual([{}]);
  });
});
