// Screen `pick` for a Shopify store.
import type { ScanResult } from '../records';
import { COMMON } from '../texts';

export interface ShopifyScreenProps {
  store: string | null;
  on_scan: (scan: ScanResult) => void;
  on_back: () => void;
}

export function ShopifyScreen({ on_back }: ShopifyScreenProps) {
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
