// Screen `products`: the editor of the products found. The draft lives in a store of its own
// (see draft-store); it is saved 400 ms after the last change, and only the latest save's
// answer counts.
import { useCallback, useEffect, useId, useRef, useState, useSyncExternalStore } from 'react';
import { error_text, invoke, open_dialog } from '../bridge';
import { AlertLine, Heading, NoteLine } from '../lines';
import { DraftStore } from '../products/draft-store';
import type { CheckReport, ScanResult } from '../records';
import {
  bulk_first_text,
  COMMON,
  DIALOG_FILTERS,
  file_name_of,
  format_cents,
  need_count_text,
  parse_price,
  PRODUCTS,
  products_lead_count,
  ready_count_text,
  reviews_found_lines,
  reviews_ready_text,
  skipped_summary,
} from '../texts';
import { ProductCard, type PickKind } from './ProductCard';

export interface ProductsScreenProps {
  scan: ScanResult;
  subjects: string[];
  stores: string[];
  on_change: (scan: ScanResult) => void;
  on_report: (report: CheckReport) => void;
  on_back: () => void;
}

const SAVE_DELAY_MS = 400;

export function ProductsScreen({ scan, subjects: given_subjects, stores, on_change, on_report, on_back }: ProductsScreenProps) {
  const [store] = useState(() => new DraftStore(scan.draft, scan.needs, given_subjects));
  const [asked_subjects, set_asked_subjects] = useState<string[] | null>(null);
  const subjects = given_subjects.length > 0 ? given_subjects : (asked_subjects ?? given_subjects);
  const summary = useSyncExternalStore(store.subscribe, () => store.summary());
  const draft = store.draft_fields();
  const [show_only, set_show_only] = useState(false);
  const [focus_folder, set_focus_folder] = useState<string | null>(null);
  const [building, set_building] = useState(false);
  const [alert, set_alert] = useState('');
  const [price_text, set_price_text] = useState(() => format_cents(scan.draft.default_price_cents));
  const [review_lines, set_review_lines] = useState<string[]>([]);
  const [bulk, set_bulk] = useState(-1);
  const open = useRef(true);
  const on_change_now = useRef(on_change);
  on_change_now.current = on_change;
  const ids = useId();

  // Saving: one pending timer; saves are numbered and only the latest answer counts.
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const save_number = useRef(0);
  const write_back = useCallback(() => {
    on_change_now.current({ ...scan, draft: store.draft(), needs: store.needs() });
  }, [scan, store]);
  const save = useCallback(() => {
    timer.current = null;
    const number = ++save_number.current;
    const sent = store.draft();
    invoke('save_folder', { draft: sent }).then(
      (needs) => {
        if (number !== save_number.current) return;
        store.set_needs(needs);
        write_back();
      },
      () => undefined,
    );
  }, [store, write_back]);
  const schedule = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(save, SAVE_DELAY_MS);
  }, [save]);

  useEffect(() => {
    open.current = true;
    schedule();
    const stop = store.subscribe_edits(() => {
      write_back();
      schedule();
    });
    return () => {
      open.current = false;
      stop();
      // An edit typed just before leaving is still sent. Checked a moment later: a remount
      // in development runs the effect again at once and keeps its own timer.
      queueMicrotask(() => {
        if (open.current || timer.current === null) return;
        clearTimeout(timer.current);
        save();
      });
    };
  }, [store, schedule, save, write_back]);

  // Without a subject list no subject could be chosen: ask once more.
  const asked = useRef(false);
  useEffect(() => {
    if (given_subjects.length > 0 || asked.current) return;
    asked.current = true;
    invoke('subject_list', {}).then(
      (answer) => {
        if (open.current) set_asked_subjects(answer);
      },
      () => undefined,
    );
  }, [given_subjects.length]);

  useEffect(() => {
    store.set_subjects(subjects);
  }, [store, subjects]);

  useEffect(() => {
    if (summary.needing.length === 0) set_show_only(false);
  }, [summary.needing.length]);

  const root = draft.root;
  const store_source = draft.source === 'shopify' ? 'Shopify' : draft.source === 'etsy' ? 'Etsy' : null;

  const pick = useCallback(
    async (kind: PickKind): Promise<string | null> => {
      const filter = kind === 'pictures' ? DIALOG_FILTERS.pictures : DIALOG_FILTERS.sold;
      const root_now = store.draft_fields().root;
      const path = await open_dialog({ directory: false, defaultPath: root_now, filters: [filter] }).catch(() => null);
      if (path === null) return null;
      try {
        return await invoke('relative_path', { root: root_now, path });
      } catch {
        return null;
      }
    },
    [store],
  );

  const needing = new Set(summary.needing);
  const shown = show_only
    ? summary.order.filter((folder) => needing.has(folder) || folder === focus_folder)
    : summary.order;

  function on_every_price(text: string) {
    set_price_text(text);
    if (text.trim() === '') return store.change_draft({ default_price_cents: 0 });
    const cents = parse_price(text);
    if (cents !== null) store.change_draft({ default_price_cents: cents });
  }

  async function choose_banner() {
    const path = await pick('pictures');
    if (path !== null) store.change_draft({ banner: path });
  }

  async function choose_reviews() {
    const path = await open_dialog({ directory: false, filters: [DIALOG_FILTERS.reviews] }).catch(() => null);
    if (path === null) return;
    set_alert('');
    try {
      const answer = await invoke('shopify_reviews', { draft: store.draft(), path });
      if (!open.current) return;
      // Only the reviews: edits made while the file was read stay.
      store.change_draft({ reviews: answer.draft.reviews });
      set_review_lines([...reviews_found_lines(answer.added, answer.unmatched), ...answer.notes]);
    } catch (failure) {
      if (open.current) set_alert(error_text(failure));
    }
  }

  function use_bulk() {
    const subject = subjects[bulk];
    if (subject === undefined) return;
    const known = new Set(subjects);
    const folders = summary.order.filter((folder) => {
      const product = store.product(folder)!;
      return product.include && !known.has(product.subject);
    });
    store.change_products(folders, { subject });
    set_bulk(-1);
  }

  async function next() {
    set_building(true);
    set_alert('');
    try {
      const report = await invoke('build_folder', { draft: store.draft() });
      if (open.current) on_report(report);
    } catch (failure) {
      if (open.current) set_alert(error_text(failure));
    } finally {
      if (open.current) set_building(false);
    }
  }

  const count = products_lead_count(summary.order.length);
  const needing_count = summary.needing.length;
  const store_field =
    stores.length > 0 ? (
      <select
        id={`${ids}-store`}
        className="field"
        value={String(stores.indexOf(draft.store_name))}
        onChange={(event) => {
          const i = Number(event.target.value);
          if (i >= 0) store.change_draft({ store_name: stores[i] ?? '' });
        }}
      >
        <option value="-1">{draft.store_name || PRODUCTS.choose_store}</option>
        {stores.map((name, i) => (
          <option key={i} value={String(i)}>
            {name}
          </option>
        ))}
      </select>
    ) : (
      <input
        id={`${ids}-store`}
        className="field"
        placeholder={PRODUCTS.store_placeholder}
        value={draft.store_name}
        onChange={(event) => store.change_draft({ store_name: event.target.value })}
      />
    );

  return (
    <section className="screen wide">
      <Heading>{PRODUCTS.heading}</Heading>
      <p className="lead">
        {PRODUCTS.found}
        {count}
        {store_source ? (
          <>
            {PRODUCTS.in_your}
            {store_source === 'Etsy' ? PRODUCTS.etsy_shop : PRODUCTS.shopify_store}
            {PRODUCTS.matched}
            <code>{root}</code>
            {PRODUCTS.store_rest}
          </>
        ) : (
          <>
            {PRODUCTS.in_folder}
            <code>{root}</code>
            {PRODUCTS.folder_rest}
          </>
        )}
      </p>
      {scan.currency && (
        <NoteLine>
          {PRODUCTS.currency_1}
          {store_source}
          {PRODUCTS.currency_2}
          {scan.currency}
          {PRODUCTS.currency_3}
        </NoteLine>
      )}
      {scan.notes.map((note, i) => (
        <NoteLine key={i}>{note}</NoteLine>
      ))}
      <div className="panel">
        <h2>{PRODUCTS.setup}</h2>
          <div>
            <label className="field-label" htmlFor={`${ids}-store`}>
              {PRODUCTS.store}
            </label>
            {store_field}
          </div>
          <div>
            <label className="field-label" htmlFor={`${ids}-price`}>
              {PRODUCTS.every_price}
            </label>
            <span className="money">
              ${' '}
              <input
                id={`${ids}-price`}
                className="field"
                inputMode="decimal"
                placeholder="0.00"
                value={price_text}
                onChange={(event) => on_every_price(event.target.value)}
              />
            </span>
            <p className="hint">{PRODUCTS.every_price_hint}</p>
          </div>
          <div>
            <div className="field-label">{PRODUCTS.banner}</div>
            <span>{draft.banner ? file_name_of(draft.banner) : PRODUCTS.none}</span>{' '}
            <button type="button" className="link" onClick={() => void choose_banner()}>
              {PRODUCTS.choose_picture_link}
            </button>
            {draft.banner && (
              <>
                {' '}
                <button type="button" className="link" onClick={() => store.change_draft({ banner: null })}>
                  {PRODUCTS.remove}
                </button>
              </>
            )}
          </div>
      </div>
      {draft.source === 'shopify' && (
        <div className="panel plain">
          <h2>{PRODUCTS.reviews_heading}</h2>
          <p>
            {PRODUCTS.reviews_text_1}
            <strong>{PRODUCTS.reviews_text_bold}</strong>
            {PRODUCTS.reviews_text_2}
          </p>
          <p>
            {reviews_ready_text(summary.reviews)}{' '}
            <button type="button" className="link" onClick={() => void choose_reviews()}>
              {summary.reviews > 0 ? PRODUCTS.choose_other_reviews : PRODUCTS.choose_reviews}
            </button>
            {summary.reviews > 0 && (
              <>
                {' '}
                <button
                  type="button"
                  className="link"
                  onClick={() => {
                    store.change_draft({ reviews: [] });
                    set_review_lines([]);
                  }}
                >
                  {PRODUCTS.remove}
                </button>
              </>
            )}
          </p>
          {review_lines.map((line, i) => (
            <p key={i} className="hint">
              {line}
            </p>
          ))}
        </div>
      )}
      <div className="toolbar">
        {needing_count !== 0 ? (
          <span className="need-count">{need_count_text(needing_count)}</span>
        ) : (
          <span className="ready-count">{ready_count_text(summary.included)}</span>
        )}
        {needing_count !== 0 && (
          <label className="check">
            <input type="checkbox" checked={show_only} onChange={(event) => set_show_only(event.target.checked)} />
            {PRODUCTS.show_only}
          </label>
        )}
        {summary.without_subject > 1 && (
          <>
            <select
              aria-label={PRODUCTS.bulk_label}
              className="compact"
              value={String(bulk)}
              onChange={(event) => set_bulk(Number(event.target.value))}
            >
              <option value="-1">{bulk_first_text(summary.without_subject)}</option>
              {subjects.map((subject, i) => (
                <option key={i} value={String(i)}>
                  {subject}
                </option>
              ))}
            </select>
            <button type="button" className="compact" disabled={bulk < 0} onClick={use_bulk}>
              {PRODUCTS.use_it}
            </button>
          </>
        )}
      </div>
      <div
        className="cards"
        onFocus={(event) => set_focus_folder(event.target.closest('[data-folder]')?.getAttribute('data-folder') ?? null)}
        onBlur={(event) => {
          const to = event.relatedTarget as Element | null;
          if (!to || !event.currentTarget.contains(to)) set_focus_folder(null);
        }}
      >
        {shown.map((folder) => (
          <div key={folder} data-folder={folder}>
            <ProductCard
              store={store}
              folder={folder}
              root={root}
              subjects={subjects}
              types={scan.types}
              grades={scan.grades}
              store_source={store_source}
              source={draft.source}
              pick={pick}
            />
          </div>
        ))}
      </div>
      {draft.skipped.length > 0 && (
        <details className="notes">
          <summary>{skipped_summary(draft.skipped.length)}</summary>
          <ul>
            {draft.skipped.map((folder, i) => (
              <li key={i}>
                <code>{folder}</code>
              </li>
            ))}
          </ul>
        </details>
      )}
      <AlertLine text={alert} />
      <div className="actions sticky">
        <button type="button" className="ghost" onClick={on_back}>
          {store_source ? COMMON.back : COMMON.choose_different_folder}
        </button>
        <button
          type="button"
          className="primary"
          disabled={building || needing_count !== 0 || summary.included === 0 || summary.store_name.trim() === ''}
          onClick={() => void next()}
        >
          {building ? PRODUCTS.next_busy : COMMON.next}
        </button>
      </div>
    </section>
  );
}
