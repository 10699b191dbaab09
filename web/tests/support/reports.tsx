// Small check reports and gates, and the way from the start of the page to the check screen.
import { screen } from '@testing-library/react';
import type { CheckReport, Gate, GateKind } from '../../src/records';
import type { FakeBridge } from './fake-bridge';
import { settle, SIGNED_IN, start_page } from './page';

export function report_of(fields: Partial<CheckReport> = {}): CheckReport {
  return {
    kind: 'parts',
    parts: 2,
    totals: { stores: 1, products: 3, bundles: 1, reviews: 2, questions: 1, files: 3, bytes: 2_500_000 },
    issues: [],
    notes: [],
    subjects: [],
    ...fields,
  };
}

export function issue(n: number) {
  return { place: `part-01 row ${n}`, message: `Problem ${n}.`, detail: `line one of ${n}\nline two of ${n}` };
}

export function subject(key: string, suggestion: string | null = null) {
  return { key, title: `Title ${key}`, suggestion };
}

export const TERMS = 'You bring reviews you may share.\n\nType I agree to continue.';

export function gate_of(kind: GateKind, fields: Partial<Gate> = {}): Gate {
  return {
    gate: kind === 'skipped' ? { kind, reason: 'declined' } : { kind },
    reviews: 2,
    text: TERMS,
    why: kind === 'skipped' ? "You didn't agree to the import terms, so your reviews stay behind." : null,
    ...fields,
  };
}

// Signs in, picks "My TpT export" and a folder that the fake checks into `report`.
export async function open_check(fake: FakeBridge, report: CheckReport, subjects: string[] = ['Math', 'Art']) {
  const user = await start_page(fake, { account: SIGNED_IN });
  await user.click(screen.getByRole('button', { name: 'Get started' }));
  await user.click(screen.getByRole('button', { name: /My TpT export/ }));
  await user.click(screen.getByRole('button', { name: 'Next' }));
  fake.dialog('/home/s/Downloads').answer('check_folder', report).answer('subject_list', subjects);
  await user.click(screen.getByRole('button', { name: 'Choose folder' }));
  await settle();
  return user;
}

// The texts of the screen's own buttons, in order.
export function action_buttons(): string[] {
  return [...document.querySelectorAll('.actions button')].map((button) => button.textContent ?? '');
}

// A paragraph whose whole text is `text`, however its parts are marked up.
export function paragraph(text: string): HTMLElement | null {
  return screen.queryByText((_content, element) => element?.tagName === 'P' && element.textContent === text);
}

// From the start of the page through a clean check to the screen that `gate` leads to.
export async function open_gate(fake: FakeBridge, gate: Gate, report: CheckReport = report_of()) {
  const user = await open_check(fake, report);
  fake.answer('reviews_gate', gate);
  if (gate.gate.kind === 'accepted' || gate.gate.kind === 'no_reviews') fake.answer('is_uploading', false);
  await user.click(screen.getByRole('button', { name: 'Next' }));
  await settle();
  return user;
}
