// Screen `upload`: starts and follows the upload.
import type { CheckTotals } from '../records';
import { COMMON } from '../texts';

export interface UploadScreenProps {
  totals: CheckTotals | null;
  with_reviews: boolean;
  on_back: () => void;
}

export function UploadScreen({ on_back }: UploadScreenProps) {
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
