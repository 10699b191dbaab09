import { fireEvent, render, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { describe, expect, it } from 'vitest';
import { AgreeScreen } from '../src/screens/AgreeScreen';
import { use_fake_bridge } from './support/fake-bridge';
import { heading, settle } from './support/page';
import { action_buttons, gate_of, open_gate, paragraph } from './support/reports';

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const field = () => screen.getByLabelText('Type I agree to bring your reviews') as HTMLInputElement;
const IN_ALL = '3 products, 3 files, 3 MB in all.';

describe('agreement screen', () => {
  const fake = use_fake_bridge();

  it('shows the terms one paragraph a line, the last one bold', () => {
    render(
      <StrictMode>
        <AgreeScreen gate={gate_of('must_ask', { text: 'a\n\nb' })} on_gate={() => undefined} on_back={() => undefined} on_next={() => undefined} />
      </StrictMode>,
    );
    const terms = [...document.querySelectorAll('.terms > p')];
    expect(terms.map((p) => p.textContent)).toEqual(['a', '', 'b']);
    expect(terms.map((p) => p.querySelector('strong') !== null)).toEqual([false, false, true]);
    expect(field().placeholder).toBe('I agree');
    expect(field().autocomplete).toBe('off');
    expect(action_buttons()).toEqual(['Upload without reviews', 'Agree and continue']);
  });

  it.each([
    ['I agree', true],
    [' I agree ', true],
    ['\u00a0I agree\u0085', true],
    ['\n\tI agree\u3000', true],
    ['i agree', false],
    ['I  agree', false],
    ['I agree.', false],
    ['\ufeffI agree', false],
    ['', false],
  ])('"Agree and continue" for %j is enabled: %s', (typed, enabled) => {
    render(<AgreeScreen gate={gate_of('must_ask')} on_gate={() => undefined} on_back={() => undefined} on_next={() => undefined} />);
    fireEvent.change(field(), { target: { value: typed } });
    expect(button('Agree and continue').disabled).toBe(!enabled);
  });

  it('agreeing sends the words as typed and goes on when accepted, with the reviews', async () => {
    const user = await open_gate(fake(), gate_of('must_ask'));
    expect(heading()).toBe('Bring Your 2 Reviews Too');
    expect(paragraph('Veldramart can import your reviews once you agree to these terms. Your products upload either way.')).not.toBeNull();
    await user.type(field(), ' I agree ');
    const held = fake().hold('agree');
    await user.click(button('Agree and continue'));
    expect(button('Saving…').disabled).toBe(true);
    expect(button('Upload without reviews').disabled).toBe(true);
    fake().answer('is_uploading', false);
    held.answer(gate_of('accepted'));
    await settle();
    expect(fake().args_of('agree')).toEqual([{ typed: ' I agree ' }]);
    expect(heading()).toBe('Start Your Upload');
    expect(paragraph(IN_ALL + ' Your reviews come too.')).not.toBeNull();
  });

  it('an answer that is not accepted stays and shows the new gate; its "Back" returns to the check', async () => {
    const user = await open_gate(fake(), gate_of('must_ask', { reviews: 1 }));
    expect(heading()).toBe('Bring Your 1 Review Too');
    await user.type(field(), 'I agree');
    fake().answer('agree', gate_of('skipped', { reviews: 1, why: 'Veldramart couldn\'t check <b>it</b>.' }));
    await user.click(button('Agree and continue'));
    await settle();
    expect(heading()).toBe("Your Reviews Can't Come This Time");
    expect(paragraph('Veldramart couldn\'t check <b>it</b>.')).not.toBeNull();
    expect(paragraph('Your 1 review stay in your export, so you can add them in a later upload.')).not.toBeNull();
    expect(action_buttons()).toEqual(['Back', 'Upload my products']);
    fake().answer('subject_list', ['Math']);
    await user.click(button('Back'));
    expect(heading()).toBe('Everything Checks Out');
  });

  it('"Upload without reviews" sends "" and goes on whatever the answer, without the reviews', async () => {
    const user = await open_gate(fake(), gate_of('must_ask'));
    fake().answer('agree', gate_of('skipped')).answer('is_uploading', false);
    await user.click(button('Upload without reviews'));
    await settle();
    expect(fake().args_of('agree')).toEqual([{ typed: '' }]);
    expect(heading()).toBe('Start Your Upload');
    expect(paragraph(IN_ALL)).not.toBeNull();
  });

  it('a failure shows its text and keeps the gate', async () => {
    const user = await open_gate(fake(), gate_of('must_ask'));
    fake().fail('agree', 'Sign in again: your API key is not saved on this computer.');
    await user.click(button('Upload without reviews'));
    expect((await screen.findByRole('alert')).textContent).toBe('Sign in again: your API key is not saved on this computer.');
    expect(heading()).toBe('Bring Your 2 Reviews Too');
    expect(button('Upload without reviews').disabled).toBe(false);
  });

  it('"Upload my products" on a skipped gate goes to the upload screen', async () => {
    const user = await open_gate(fake(), gate_of('skipped'));
    fake().answer('is_uploading', false);
    await user.click(button('Upload my products'));
    await settle();
    expect(heading()).toBe('Start Your Upload');
  });
});
