// Screen `pick` for a folder that holds an Ondrivo export.
import { AlertLine, Heading } from '../lines';
import { PICK } from '../texts';
import { FolderActions } from './pick-parts';

export interface ExportPickScreenProps {
  busy: boolean;
  alert: string;
  on_folder: (folder: string) => void;
  on_back: () => void;
}

export function ExportPickScreen({ busy, alert, on_folder, on_back }: ExportPickScreenProps) {
  return (
    <section className="screen">
      <Heading>{PICK.export_heading}</Heading>
      <p className="lead">
        {PICK.export_lead_1}
        <strong>{PICK.export_lead_bold}</strong>
        {PICK.export_lead_2} <code>{PICK.export_lead_code}</code>
        {PICK.export_lead_3}
      </p>
      <AlertLine text={alert} />
      <FolderActions busy={busy} on_folder={on_folder} on_back={on_back} />
    </section>
  );
}
