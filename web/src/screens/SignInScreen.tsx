// Screen `signin`: the seller pastes the marketplace API key.
import { useId, type KeyboardEvent } from 'react';
import { AlertLine, Heading } from '../lines';
import { SITE_HOST } from '../site';
import { COMMON, SIGN_IN } from '../texts';

export interface SignInScreenProps {
  typed_key: string;
  busy: boolean;
  alert: string;
  on_type: (key: string) => void;
  on_sign_in: () => void;
  on_back: () => void;
}

export function SignInScreen({ typed_key, busy, alert, on_type, on_sign_in, on_back }: SignInScreenProps) {
  const field_id = useId();
  // Enter signs in even with a blank key, so the program can say what is missing.
  const on_key_down = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    if (!busy) on_sign_in();
  };
  return (
    <section className="screen">
      <Heading>{SIGN_IN.heading}</Heading>
      <p className="lead">
        {SIGN_IN.lead_on}
        {SITE_HOST}
        {SIGN_IN.lead_click}
        <strong>{SIGN_IN.lead_menu}</strong>
        {SIGN_IN.lead_copy}
        <strong>{SIGN_IN.lead_file}</strong>
        {SIGN_IN.lead_rest}
      </p>
      <label className="field-label" htmlFor={field_id}>
        {SIGN_IN.field_label}
      </label>
      <input
        id={field_id}
        className="field"
        type="password"
        autoComplete="off"
        autoCapitalize="off"
        autoCorrect="off"
        spellCheck={false}
        placeholder={SIGN_IN.placeholder}
        value={typed_key}
        onChange={(event) => on_type(event.target.value)}
        onKeyDown={on_key_down}
      />
      <AlertLine text={alert} />
      <div className="actions">
        <button type="button" className="ghost" onClick={on_back}>
          {COMMON.back}
        </button>
        <button type="button" className="primary" disabled={busy || typed_key.trim() === ''} onClick={on_sign_in}>
          {busy ? SIGN_IN.busy : SIGN_IN.submit}
        </button>
      </div>
    </section>
  );
}
