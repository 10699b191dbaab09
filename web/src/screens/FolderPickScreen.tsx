// Screen `pick` for a folder of product folders.
import { AlertLine, Facts, Heading } from '../lines';
import { PICK } from '../texts';
import { FolderActions } from './pick-parts';

export interface FolderPickScreenProps {
  busy: boolean;
  alert: string;
  on_folder: (folder: string) => void;
  on_back: () => void;
}

const [fact_cover, fact_previews, fact_newest] = PICK.folder_facts;

export function FolderPickScreen({ busy, alert, on_folder, on_back }: FolderPickScreenProps) {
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
      <FolderActions busy={busy} on_folder={on_folder} on_back={on_back} />
    </section>
  );
}
