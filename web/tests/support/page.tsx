// Starts the page against the fake program, as the desktop window would.
import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { StrictMode } from 'react';
import { PageRoot } from '../../src/PageRoot';
import type { Account, SourcesReady } from '../../src/records';
import type { FakeBridge } from './fake-bridge';

export const SIGNED_OUT: Account = { signed_in: false, stores: [] };
export const SIGNED_IN: Account = { signed_in: true, stores: ['Maple Math Shop'] };

export interface StartAnswers {
  account?: Account;
  sources_ready?: SourcesReady;
  subjects?: string[];
}

export function render_page() {
  const user = userEvent.setup();
  render(
    <StrictMode>
      <PageRoot />
    </StrictMode>,
  );
  return user;
}

// Scripts the three start calls and renders the page; waits until the account is settled.
export async function start_page(fake: FakeBridge, answers: StartAnswers = {}) {
  const account = answers.account ?? SIGNED_OUT;
  fake
    .answer('account', account)
    .answer('subject_list', answers.subjects ?? ['Math'])
    .answer('sources_ready', answers.sources_ready ?? { shopify: false, etsy: false });
  const user = render_page();
  if (account.signed_in) await screen.findByRole('button', { name: 'Sign out' });
  else await settle();
  return user;
}

// Lets answered calls reach the page.
export async function settle() {
  const { act } = await import('@testing-library/react');
  for (let i = 0; i < 3; i++) await act(async () => {});
}

export function heading(): string | null {
  return screen.queryByRole('heading', { level: 1 })?.textContent ?? null;
}

// Signs in through the sign-in screen with a key the fake program accepts.
export async function sign_in_through_screen(
  fake: FakeBridge,
  user: ReturnType<typeof userEvent.setup>,
  account: Account = SIGNED_IN,
) {
  await user.click(screen.getByRole('button', { name: 'Get started' }));
  fake.answer('sign_in', account);
  await user.type(screen.getByLabelText('Veldramart API key'), 'key-1');
  await user.click(screen.getByRole('button', { name: 'Sign in' }));
  await screen.findByRole('heading', { name: 'Choose Where Your Products Are Now' });
}
