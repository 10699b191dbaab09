// Screen `pick` for a Shopify store: connect it, then read it with a folder of product files.
import { useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';
import { error_text, invoke } from '../bridge';
import { AlertLine, Heading, StatusLine } from '../lines';
import type { ScanResult } from '../records';
import { useOpen, useStoreRead } from '../store/use-store-read';
import { PICK, SHOPIFY_DOMAIN, shopify_progress_text } from '../texts';
import { choose_folder, ConnectActions, ConnectedStore } from './pick-parts';

export interface ShopifyScreenProps {
  store: string | null;
  on_scan: (scan: ScanResult) => void;
  on_back: () => void;
}

export function ShopifyScreen({ store, on_scan, on_back }: ShopifyScreenProps) {
  const [shop, set_shop] = useState<string | null>(null);
  const [typed, set_typed] = useState('');
  const [waiting, set_waiting] = useState(false);
  const [alert, set_alert] = useState('');
  const open = useOpen();
  const { progress, read } = useStoreRead('shopify-progress', on_scan, set_alert);
  const field_id = useId();

  // Once per opening, also when development mode runs the effect twice.
  const asked = useRef(false);
  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    invoke('shopify_status', {}).then(
      (answer) => {
        if (open.current && answer.shop) set_shop(answer.shop);
      },
      () => undefined,
    );
  }, [open]);

  async function connect() {
    set_alert('');
    set_waiting(true);
    try {
      const answer = await invoke('shopify_connect', { shop: typed });
      if (open.current) set_shop(answer);
    } catch (failure) {
      if (open.current) set_alert(error_text(failure));
    } finally {
      if (open.current) set_waiting(false);
    }
  }

  function on_key_down(event: KeyboardEvent<HTMLInputElement>) {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    if (typed.trim() !== '' && !waiting) void connect();
  }

  async function disconnect() {
    await invoke('shopify_disconnect', {}).catch(() => undefined);
    if (open.current) set_shop(null);
  }

  async function read_folder() {
    const files = await choose_folder();
    if (files === null) return;
    await read({ step: 'products', done: 0, total: 0 }, () => invoke('shopify_read', { files, store }));
  }

  const reading = progress !== null;

  if (shop === null) {
    return (
      <section className="screen">
        <Heading>{PICK.shopify_heading}</Heading>
        <p className="lead">{PICK.shopify_lead}</p>
        <label className="field-label" htmlFor={field_id}>
          {PICK.shopify_field}
        </label>
        <div className="store-row">
          <input
            id={field_id}
            className="field"
            autoComplete="off"
            autoCapitalize="off"
            autoCorrect="off"
            spellCheck={false}
            placeholder={PICK.shopify_placeholder}
            disabled={waiting}
            value={typed}
            onChange={(event) => set_typed(event.target.value)}
            onKeyDown={on_key_down}
          />
          <span className="quiet">.{SHOPIFY_DOMAIN}</span>
        </div>
        <p className="hint">
          {PICK.shopify_hint_1}
          <strong>{PICK.shopify_hint_bold}</strong>.{SHOPIFY_DOMAIN}.
        </p>
        {waiting && <StatusLine>{PICK.shopify_waiting}</StatusLine>}
        <AlertLine text={alert} />
        <ConnectActions
          waiting={waiting}
          connect_label={PICK.shopify_connect}
          can_connect={typed.trim() !== ''}
          on_connect={() => void connect()}
          on_back={on_back}
        />
      </section>
    );
  }

  return (
    <ConnectedStore
      heading={PICK.shopify_heading}
      lead={
        <>
          {PICK.shopify_connected_1}
          <strong>{shop}</strong>
          {PICK.shopify_connected_2}
        </>
      }
      facts={PICK.shopify_facts}
      status={progress && <StatusLine>{shopify_progress_text(progress)}</StatusLine>}
      alert={alert}
      reading={reading}
      other_label={PICK.shopify_other}
      busy_label={PICK.shopify_busy}
      on_other={() => void disconnect()}
      on_choose={() => void read_folder()}
      on_back={on_back}
    />
  );
}
