// The lines every screen uses: heading, alert, status, note and facts.
import type { ReactNode } from 'react';

// A screen's heading; it takes the focus after a move, so it can be focused from script.
export function Heading({ children }: { children: ReactNode }) {
  return <h1 tabIndex={-1}>{children}</h1>;
}

export function AlertLine({ text }: { text: string }) {
  if (!text) return null;
  return (
    <p className="error" role="alert">
      {text}
    </p>
  );
}

export function StatusLine({ children }: { children: ReactNode }) {
  return (
    <p className="quiet" role="status">
      {children}
    </p>
  );
}

export function NoteLine({ children }: { children: ReactNode }) {
  return <p className="note-line">{children}</p>;
}

export function Facts({ items }: { items: ReactNode[] }) {
  return (
    <ul className="facts">
      {items.map((item, i) => (
        <li key={i}>{item}</li>
      ))}
    </ul>
  );
}
