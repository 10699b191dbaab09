// Screen `pick` for an Etsy shop read through its sign-in.
import type { ScanResult } from '../records';
import { COMMON } from '../texts';

export interface EtsyConnectScreenProps {
  store: string | null;
  on_scan: (scan: ScanResult) => void;
  on_back: () => void;
}

export function EtsyConnectScreen({ on_back }: EtsyConnectScreenProps) {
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
