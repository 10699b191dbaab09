// Screen `pick` for an Etsy shop reached through the marketplace service's connection.
import { useEffect, useRef, useState } from 'react';
import { error_text, invoke } from '../bridge';
import { AlertLine, Heading, StatusLine } from '../lines';
import type { EtsyStatus, ScanResult } from '../records';
import { useOpen, useStoreRead } from '../store/use-store-read';
import { etsy_progress_text, PICK } from '../texts';
import { choose_folder, ConnectActions, ConnectedStore } from './pick-parts';

export interface EtsyConnectScreenProps {
  store: string | null;
  on_scan: (scan: ScanResult) => void;
  on_back: () => void;
}

const NOT_CONNECTED: EtsyStatus = { connected: false, shop: null };

export function EtsyConnectScreen({ store, on_scan, on_back }: EtsyConnectScreenProps) {
  const [status, set_status] = useState<EtsyStatus>(NOT_CONNECTED);
  const [waiting, set_waiting] = useState(false);
  const [alert, set_alert] = useState('');
  const open = useOpen();
  const { progress, read } = useStoreRead('etsy-progress', on_scan, set_alert);

  // Once per opening, also when development mode runs the effect twice.
  const asked = useRef(false);
  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    invoke('etsy_status', {}).then(
      (answer) => {
        if (open.current) set_status(answer);
      },
      () => undefined,
    );
  }, [open]);

  async function connect() {
    set_alert('');
    set_waiting(true);
    try {
      await invoke('etsy_connect', {});
      const answer = await invoke('etsy_status', {});
      if (open.current) set_status(answer);
    } catch (failure) {
      if (open.current) set_alert(error_text(failure));
    } finally {
      if (open.current) set_waiting(false);
    }
  }

  async function disconnect() {
    await invoke('etsy_disconnect', {}).catch(() => undefined);
    if (open.current) set_status(NOT_CONNECTED);
  }

  async function read_folder() {
    const files = await choose_folder();
    if (files === null) return;
    await read({ step: 'listings', done: 0, total: 0 }, () => invoke('etsy_read', { files, store }));
  }

  const reading = progress !== null;

  if (!status.connected) {
    return (
      <section className="screen">
        <Heading>{PICK.etsy_heading}</Heading>
        <p className="lead">{PICK.etsy_lead}</p>
        {waiting && <StatusLine>{PICK.etsy_waiting}</StatusLine>}
        <AlertLine text={alert} />
        <ConnectActions
          waiting={waiting}
          connect_label={PICK.etsy_connect}
          can_connect
          on_connect={() => void connect()}
          on_back={on_back}
        />
      </section>
    );
  }

  return (
    <ConnectedStore
      heading={PICK.etsy_heading}
      lead={
        <>
          {PICK.etsy_connected_1}
          <strong>{status.shop ?? PICK.etsy_no_shop}</strong>
          {PICK.etsy_connected_2}
        </>
      }
      facts={PICK.etsy_facts}
      status={progress && <StatusLine>{etsy_progress_text(progress)}</StatusLine>}
      alert={alert}
      reading={reading}
      other_label={PICK.etsy_other}
      busy_label={PICK.etsy_busy}
      on_other={() => void disconnect()}
      on_choose={() => void read_folder()}
      on_back={on_back}
    />
  );
}
