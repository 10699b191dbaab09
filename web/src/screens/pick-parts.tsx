// Pieces the pick screens share: choosing a folder, the folder screens' buttons, and the two
// forms of a store screen (connecting, and connected with its read).
import type { ReactNode } from 'react';
import { invoke, open_dialog } from '../bridge';
import { AlertLine, Facts, Heading } from '../lines';
import { COMMON, PICK } from '../texts';

// The folder the seller chose, or null when the dialog was cancelled or failed.
export function choose_folder(): Promise<string | null> {
  return open_dialog({ directory: true }).catch(() => null);
}

// "Back" and "Choose folder" of the folder and export screens.
export function FolderActions({
  busy,
  on_folder,
  on_back,
}: {
  busy: boolean;
  on_folder: (folder: string) => void;
  on_back: () => void;
}) {
  async function choose() {
    const folder = await choose_folder();
    if (folder !== null) on_folder(folder);
  }
  return (
    <div className="actions">
      <button type="button" className="ghost" onClick={on_back}>
        {COMMON.back}
      </button>
      <button type="button" className="primary" disabled={busy} onClick={() => void choose()}>
        {busy ? PICK.folder_busy : PICK.choose_folder}
      </button>
    </div>
  );
}

// The buttons of a store screen before it is connected; waiting, "Stop waiting" ends the wait
// (one cancel serves both stores).
export function ConnectActions({
  waiting,
  connect_label,
  can_connect,
  on_connect,
  on_back,
}: {
  waiting: boolean;
  connect_label: string;
  can_connect: boolean;
  on_connect: () => void;
  on_back: () => void;
}) {
  return (
    <div className="actions">
      <button type="button" className="ghost" onClick={on_back}>
        {COMMON.back}
      </button>
      {waiting ? (
        <button type="button" className="ghost" onClick={() => void invoke('shopify_cancel', {}).catch(() => undefined)}>
          {PICK.stop_waiting}
        </button>
      ) : (
        <button type="button" className="primary" disabled={!can_connect} onClick={on_connect}>
          {connect_label}
        </button>
      )}
    </div>
  );
}

// A connected store: what it brings, the read's progress, and the folder that starts the read.
export function ConnectedStore({
  heading,
  lead,
  facts,
  status,
  alert,
  reading,
  other_label,
  busy_label,
  on_other,
  on_choose,
  on_back,
}: {
  heading: string;
  lead: ReactNode;
  facts: ReactNode[];
  status: ReactNode;
  alert: string;
  reading: boolean;
  other_label: string;
  busy_label: string;
  on_other: () => void;
  on_choose: () => void;
  on_back: () => void;
}) {
  return (
    <section className="screen">
      <Heading>{heading}</Heading>
      <p className="lead">{lead}</p>
      <Facts items={facts} />
      {status}
      <AlertLine text={alert} />
      <div className="actions">
        <button type="button" className="ghost" onClick={on_back}>
          {COMMON.back}
        </button>
        <button type="button" className="ghost" disabled={reading} onClick={on_other}>
          {other_label}
        </button>
        <button type="button" className="primary" disabled={reading} onClick={on_choose}>
          {reading ? busy_label : PICK.choose_folder}
        </button>
      </div>
    </section>
  );
}
