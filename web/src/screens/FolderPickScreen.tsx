// Screen `pick` for a folder of product folders.
import { COMMON } from '../texts';

export interface FolderPickScreenProps {
  busy: boolean;
  alert: string;
  on_folder: (folder: string) => void;
  on_back: () => void;
}

export function FolderPickScreen({ on_back }: FolderPickScreenProps) {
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
