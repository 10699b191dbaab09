// Screen `pick` for a folder of product folders.
import { open_dialog } from '../bridge';
import { AlertLine, Facts, Heading } from '../lines';
import { COMMON, PICK } from '../texts';

export interface FolderPickScreenProps {
  busy: boolean;
  alert: string;
  on_folder: (folder: string) => void;
  on_back: () => void;
}

const [fact_cover, fact_previews, fact_newest] = PICK.folder_facts;

export function FolderPickScreen({ busy, alert, on_folder, on_back }: FolderPickScreenProps) {
  async function choose() {
    const folder = await open_dialog({ directory: true }).catch(() => null);
    if (folder !== null) on_folder(folder);
  }
  return (
    <section className="screen">
      <Heading>{PICK.folder_heading}</Heading>
      <p className="lead">
        {PICK.folder_lead_1}
        <strong>{PICK.folder_lead_bold}</strong>
        {PICK.folder_lead_2}
      </p>
      <Facts
        items={[
          fact_cover,
          <>
            {fact_previews[0]}
            <strong>{fact_previews[1]}</strong>
            {fact_previews[2]}
            <strong>{fact_previews[3]}</strong>
            {fact_previews[4]}
          </>,
          fact_newest,
        ]}
      />
      <AlertLine text={alert} />
      <div className="actions">
        <button type="button" className="ghost" onClick={on_back}>
          {COMMON.back}
        </button>
        <button type="button" className="primary" disabled={busy} onClick={() => void choose()}>
          {busy ? PICK.folder_busy : PICK.choose_folder}
        </button>
      </div>
    </section>
  );
}
