// Screen `products`: the editor of the products found.
import type { CheckReport, ScanResult } from '../records';
import { COMMON } from '../texts';

export interface ProductsScreenProps {
  scan: ScanResult;
  subjects: string[];
  stores: string[];
  on_change: (scan: ScanResult) => void;
  on_report: (report: CheckReport) => void;
  on_back: () => void;
}

export function ProductsScreen({ on_back, scan }: ProductsScreenProps) {
  return (
    <section className="screen">
      <div className="actions">
        <button type="button" className="ghost" onClick={on_back}>
          {scan.draft.source === 'shopify' || scan.draft.source === 'etsy' ? COMMON.back : COMMON.choose_different_folder}
        </button>
      </div>
    </section>
  );
}
