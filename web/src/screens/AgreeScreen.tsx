// Screen `agree`: the reviews agreement.
import type { Gate } from '../records';
import { COMMON } from '../texts';

export interface AgreeScreenProps {
  gate: Gate;
  on_gate: (gate: Gate) => void;
  on_back: () => void;
  on_next: () => void;
}

export function AgreeScreen({ on_back }: AgreeScreenProps) {
  return (
    <section className="screen">
      <div className="actions">
        <button type="button" className="ghost" onClick={on_back}>
          {COMMON.back}
        </button>
      </div>
    </section>
  );
}
