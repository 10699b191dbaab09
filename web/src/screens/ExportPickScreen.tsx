// Screen `pick` for a folder that holds an Ondrivo export.
import { open_dialog } from '../bridge';
import { AlertLine, Heading } from '../lines';
import { COMMON, PICK } from '../texts';

export interface ExportPickScreenProps {
  busy: boolean;
  alert: string;
  on_folder: (folder: string) => void;
  on_back: () => void;
}

export function ExportPickScreen({ busy, alert, on_folder, on_back }: ExportPickScreenProps) {
  async function choose() {
    const folder = await open_dialog({ directory: true }).catch(() => null);
    if (folder !== null) on_folder(folder);
  }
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
