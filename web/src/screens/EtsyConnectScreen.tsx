// Screen `pick` for an Etsy shop reached through the marketplace service's connection.
import { useEffect, useRef, useState } from 'react';
import { error_text, invoke, open_dialog } from '../bridge';
import { AlertLine, Facts, Heading, StatusLine } from '../lines';
import type { EtsyStatus, ScanResult } from '../records';
import { useOpen, useStoreRead } from '../store/use-store-read';
import { COMMON, etsy_progress_text, PICK } from '../texts';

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

  async function choose_folder() {
    const files = await open_dialog({ directory: true }).catch(() => null);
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
        <div className="actions">
          <button type="button" className="ghost" onClick={on_back}>
            {COMMON.back}
          </button>
          {waiting ? (
            <button type="button" className="ghost" onClick={() => void invoke('shopify_cancel', {}).catch(() => undefined)}>
              {PICK.stop_waiting}
            </button>
          ) : (
            <button type="button" className="primary" onClick={() => void connect()}>
              {PICK.etsy_connect}
            </button>
          )}
        </div>
      </section>
    );
  }

  return (
    <section className="screen">
      <Heading>{PICK.etsy_heading}</Heading>
      <p className="lead">
        {PICK.etsy_connected_1}
        <strong>{status.shop ?? PICK.etsy_no_shop}</strong>
        {PICK.etsy_connected_2}
      </p>
      <Facts items={PICK.etsy_facts} />
      {progress && <StatusLine>{etsy_progress_text(progress)}</StatusLine>}
      <AlertLine text={alert} />
      <div className="actions">
        <button type="button" className="ghost" onClick={on_back}>
          {COMMON.back}
        </button>
        <button type="button" className="ghost" disabled={reading} onClick={() => void disconnect()}>
          {PICK.etsy_other}
        </button>
        <button type="button" className="primary" disabled={reading} onClick={() => void choose_folder()}>
          {reading ? PICK.etsy_busy : PICK.choose_folder}
        </button>
      </div>
    </section>
  );
}
