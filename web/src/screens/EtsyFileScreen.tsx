// Screen `pick` for an Etsy shop read from its listings file.
import type { ScanResult } from '../records';
import { COMMON } from '../texts';

export interface EtsyFileScreenProps {
  store: string | null;
  on_scan: (scan: ScanResult) => void;
  on_back: () => void;
}

export function EtsyFileScreen({ on_back }: EtsyFileScreenProps) {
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
