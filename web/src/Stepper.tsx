// The step strip under the header.
import type { ScreenId } from './records';
import { STEPPER, STEPS, type StepId } from './texts';

export function step_of(screen: ScreenId): StepId | null {
  switch (screen) {
    case 'welcome':
      return null;
    case 'products':
      return 'check';
    case 'agree':
      return 'upload';
    default:
      return screen;
  }
}

export function Stepper({ screen }: { screen: ScreenId }) {
  const current = STEPS.findIndex((step) => step.id === step_of(screen));
  return (
    <ol className="stepper" aria-label={STEPPER.label}>
      {STEPS.map((step, i) => {
        const done = i < current;
        const is_current = i === current;
        return (
          <li
            key={step.id}
            className={done ? 'done' : is_current ? 'current' : undefined}
            aria-current={is_current ? 'step' : undefined}
          >
            <span className="dot">{done ? STEPPER.done : i + 1}</span>
            <span className="step-label">{step.label}</span>
          </li>
        );
      })}
    </ol>
  );
}
