import { screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { use_fake_bridge } from './support/fake-bridge';
import { heading, settle, SIGNED_IN, start_page } from './support/page';

async function open_sign_in(fake: Parameters<typeof start_page>[0]) {
  const user = await start_page(fake);
  await user.click(screen.getByRole('button', { name: 'Get started' }));
  return user;
}

const field = () => screen.getByLabelText('Veldramart API key') as HTMLInputElement;
const sign_in_button = () => screen.getByRole('button', { name: /Sign in|Checking your key…/ }) as HTMLButtonElement;

describe('sign-in', () => {
  const fake = use_fake_bridge();

  it('shows the lead with the site host and the hidden key field', async () => {
    await open_sign_in(fake());
    const lead = screen.getByText(/click your picture at the top right/);
    expect(lead.textContent).toBe(
      'On veldramart.com, click your picture at the top right, then Advanced › API key, and copy your key. ' +
        "If you downloaded it earlier, it's in veldramart-api-key.txt in your Downloads. Uploading needs a Paid plan. " +
        "We keep the key in this computer's password store.",
    );
    expect([...lead.querySelectorAll('strong')].map((b) => b.textContent)).toEqual([
      'Advanced › API key',
      'veldramart-api-key.txt',
    ]);
    expect(field().type).toBe('password');
    expect(field().placeholder).toBe('Paste your API key');
    expect(field().getAttribute('autocomplete')).toBe('off');
    expect(field().getAttribute('spellcheck')).toBe('false');
  });

  it('Enter in a blank field calls sign_in and shows its answer while the button stays disabled', async () => {
    const user = await open_sign_in(fake());
    fake().fail('sign_in', 'Paste your API key first.');
    await user.type(field(), '{Enter}');
    expect((await screen.findByRole('alert')).textContent).toBe('Paste your API key first.');
    expect(fake().args_of('sign_in')).toEqual([{ apiKey: '' }]);
    expect(sign_in_button().disabled).toBe(true);
  });

  it('sends the key as typed, is busy while it runs, and empties the key after a success', async () => {
    const user = await open_sign_in(fake());
    const held = fake().hold('sign_in');
    await user.type(field(), ' k ');
    await user.click(sign_in_button());
    expect(sign_in_button().textContent).toBe('Checking your key…');
    expect(sign_in_button().disabled).toBe(true);
    await user.type(field(), '{Enter}');
    expect(fake().args_of('sign_in')).toEqual([{ apiKey: ' k ' }]);

    held.answer(SIGNED_IN);
    await screen.findByRole('heading', { name: 'Choose Where Your Products Are Now' });
    fake().answer('sign_out', null);
    await user.click(screen.getByRole('button', { name: 'Sign out' }));
    await screen.findByRole('heading', { name: 'Sign In With Your Veldramart API Key' });
    expect(field().value).toBe('');
  });

  it('keeps the key after a failure and shows the error text as text', async () => {
    const user = await open_sign_in(fake());
    const text = '<img src=x onerror=alert(1)>';
    fake().fail('sign_in', text, 'error');
    await user.type(field(), 'key-1');
    await user.click(sign_in_button());
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    expect(document.querySelector('img')).toBeNull();
    expect(field().value).toBe('key-1');
    expect(sign_in_button().textContent).toBe('Sign in');
    expect(sign_in_button().disabled).toBe(false);
    await settle();
    expect(heading()).toBe('Sign In With Your Veldramart API Key');
  });
});
