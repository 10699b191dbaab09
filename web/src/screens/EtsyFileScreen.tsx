// Screen `pick` for Etsy's listings file and a folder of product files.
import { useState } from 'react';
import { invoke, open_dialog } from '../bridge';
import { AlertLine, Facts, Heading, StatusLine } from '../lines';
import type { ScanResult } from '../records';
import { useStoreRead } from '../store/use-store-read';
import { COMMON, DIALOG_FILTERS, etsy_progress_text, file_name_of, PICK } from '../texts';
import { choose_folder } from './pick-parts';

export interface EtsyFileScreenProps {
  store: string | null;
  on_scan: (scan: ScanResult) => void;
  on_back: () => void;
}

export function EtsyFileScreen({ store, on_scan, on_back }: EtsyFileScreenProps) {
  const [csv, set_csv] = useState<string | null>(null);
  const [alert, set_alert] = useState('');
  const { progress, read } = useStoreRead('etsy-progress', on_scan, set_alert);
  const reading = progress !== null;

  async function choose_csv() {
    const path = await open_dialog({ directory: false, filters: [DIALOG_FILTERS.listings] }).catch(() => null);
    if (path === null) return;
    set_alert('');
    set_csv(path);
  }

  async function read_folder() {
    if (csv === null) return;
    const files = await choose_folder();
    if (files === null) return;
    await read({ step: 'pictures', done: 0, total: 0 }, () => invoke('etsy_read_csv', { csv, files, store }));
  }

  return (
    <section className="screen">
      <Heading>{PICK.file_heading}</Heading>
      <p className="lead">{PICK.file_lead}</p>
      <ol className="steps-list">
        {PICK.file_steps.map((parts, i) => (
          <li key={i}>
            {/* Every second piece is bold. */}
            {parts.map((part, k) => (k % 2 === 1 ? <strong key={k}>{part}</strong> : part))}
          </li>
        ))}
      </ol>
      <Facts items={PICK.file_facts} />
      {csv !== null && (
        <p>
          {PICK.file_chosen}
          <strong>{file_name_of(csv)}</strong>
        </p>
      )}
      {progress && <StatusLine>{etsy_progress_text(progress)}</StatusLine>}
      <AlertLine text={alert} />
      <div className="actions">
        <button type="button" className="ghost" onClick={on_back}>
          {COMMON.back}
        </button>
        <button
          type="button"
          className={csv === null ? 'primary' : 'ghost'}
          disabled={reading}
          onClick={() => void choose_csv()}
        >
          {csv === null ? PICK.file_choose : PICK.file_choose_other}
        </button>
        <button type="button" className="primary" disabled={csv === null || reading} onClick={() => void read_folder()}>
          {reading ? PICK.etsy_busy : PICK.choose_folder}
        </button>
      </div>
    </section>
  );
}
