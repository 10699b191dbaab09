// Screen `welcome`: what the program does.
import { Facts, Heading } from '../lines';
import { WELCOME } from '../texts';

export interface WelcomeScreenProps {
  on_start: () => void;
}

export function WelcomeScreen({ on_start }: WelcomeScreenProps) {
  return (
    <section className="screen welcome">
      <Heading>{WELCOME.heading}</Heading>
      <p className="lead">{WELCOME.lead}</p>
      <Facts items={WELCOME.facts} />
      <div className="actions">
        <button type="button" className="primary" onClick={on_start}>
          {WELCOME.start}
        </button>
      </div>
    </section>
  );
}
