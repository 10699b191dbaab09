// The header band: the brand, and while signed in the store and "Sign out".
import { HEADER, PRODUCT_NAME } from './texts';

export interface HeaderProps {
  signed_in: boolean;
  first_store: string | null;
  on_sign_out: () => void;
}

export function Header({ signed_in, first_store, on_sign_out }: HeaderProps) {
  return (
    <header className="top">
      <div className="brand">
        <span className="mark" aria-hidden="true">
          {PRODUCT_NAME.charAt(0)}
        </span>
        <span className="name">{PRODUCT_NAME}</span>
      </div>
      {signed_in && (
        <div className="account">
          <span className="who">{first_store ?? HEADER.signed_in}</span>
          <button type="button" className="link" onClick={on_sign_out}>
            {HEADER.sign_out}
          </button>
        </div>
      )}
    </header>
  );
}
