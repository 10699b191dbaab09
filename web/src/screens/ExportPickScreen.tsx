// Screen `pick` for an Ondrivo export.
import { COMMON } from '../texts';

export interface ExportPickScreenProps {
  busy: boolean;
  alert: string;
  on_folder: (folder: string) => void;
  on_back: () => void;
}

export function ExportPickScreen({ on_back }: ExportPickScreenProps) {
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
