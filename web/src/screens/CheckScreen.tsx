// Screen `check`: the check report and the subjects still to choose.
import type { CheckReport, SourceId } from '../records';
import { COMMON } from '../texts';

export interface CheckScreenProps {
  source: SourceId | null;
  report: CheckReport;
  folder: string;
  busy: boolean;
  alert: string;
  on_back: () => void;
  on_check_again: () => void;
  on_next: () => void;
  on_report: (report: CheckReport) => void;
}

export function CheckScreen({ on_back, source }: CheckScreenProps) {
  return (
    <section className="screen">
      <div className="actions">
        <button type="button" className="ghost" onClick={on_back}>
          {source === 'tpt' ? COMMON.choose_different_folder : COMMON.back_to_products}
        </button>
      </div>
    </section>
  );
}
