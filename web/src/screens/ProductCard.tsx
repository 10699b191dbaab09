// One product of the draft on its card; it reads its own product and needs from the draft
// store, so typing into it re-renders this card alone.
import { memo, useId, useReducer, useState, useSyncExternalStore } from 'react';
import type { DraftStore } from '../products/draft-store';
import type { ProductDraft } from '../records';
import {
  BASIC_GRADES,
  file_name_of,
  folder_line_text,
  format_cents,
  grade_label,
  parse_price,
  previews_text,
  PRODUCTS,
  sold_choice_text,
  subject_first_text,
} from '../texts';
import { CoverThumbnail } from './CoverThumbnail';

export type PickKind = 'pictures' | 'sold';

export interface ProductCardProps {
  store: DraftStore;
  folder: string;
  root: string;
  subjects: readonly string[];
  types: readonly string[];
  grades: readonly string[];
  store_source: string | null;
  source: string;
  pick: (kind: PickKind) => Promise<string | null>;
}

const DIGITAL = 'Digital Download';
const BASIC = new Set(BASIC_GRADES);

function without(list: readonly string[], item: string): string[] {
  return list.filter((entry) => entry !== item);
}

function marked(flag: boolean, base: string) {
  return { className: flag ? `${base} bad` : base, 'aria-invalid': flag ? ('true' as const) : undefined };
}

export const ProductCard = memo(function ProductCard(props: ProductCardProps) {
  const { store, folder } = props;
  const product = useSyncExternalStore(
    (listener) => store.subscribe_product(folder, listener),
    () => store.product(folder),
  );
  const needs = useSyncExternalStore(
    (listener) => store.subscribe_product(folder, listener),
    () => store.needs_of(folder),
  );
  const default_price = useSyncExternalStore(store.subscribe_draft, () => store.draft_fields().default_price_cents);
  if (!product) return null;
  return <CardBody {...props} product={product} needs={needs} default_price={default_price} />;
});

function CardBody({
  store,
  folder,
  root,
  subjects,
  types,
  grades,
  store_source,
  source,
  pick,
  product,
  needs,
  default_price,
}: ProductCardProps & { product: ProductDraft; needs: ReturnType<DraftStore['needs_of']>; default_price: number }) {
  const id = useId();
  const [price_text, set_price_text] = useState(() => format_cents(product.price_cents));
  const [all_grades, set_all_grades] = useState(() => product.grades.some((code) => !BASIC.has(code)));
  // After a dialog entry the list must show the draft's value again, even when nothing changed.
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const change = (fields: Partial<ProductDraft>) => store.change_product(folder, fields);
  const has_needs = product.include && needs.length > 0;
  const is = (what: string) => needs.some((need) => need.what === what);

  // Cover list: indexes into its entries, since a path can be any text.
  const cover_entries: { label: string; path: string | null; pick?: boolean }[] = [];
  if (product.cover === null) cover_entries.push({ label: PRODUCTS.choose_cover, path: null });
  for (const picture of product.pictures) cover_entries.push({ label: file_name_of(picture), path: picture });
  if (product.cover !== null && !product.pictures.includes(product.cover)) {
    cover_entries.push({ label: file_name_of(product.cover), path: product.cover });
  }
  cover_entries.push({ label: PRODUCTS.choose_picture, path: null, pick: true });
  const cover_index = Math.max(
    0,
    cover_entries.findIndex((entry) => !entry.pick && entry.path === product.cover),
  );

  function set_cover(path: string | null) {
    change(path === null ? { cover: null } : { cover: path, previews: without(product.previews, path) });
  }

  async function on_cover(index: number) {
    const entry = cover_entries[index];
    if (!entry) return;
    if (!entry.pick) return set_cover(entry.path);
    const path = await pick('pictures');
    redraw();
    if (path !== null) {
      const now = store.product(folder);
      store.change_product(folder, { cover: path, previews: without(now?.previews ?? [], path) });
    }
  }

  const sold_entries: { label: string; path: string | null; pick?: boolean }[] = [];
  if (product.sold_file === null) sold_entries.push({ label: PRODUCTS.choose_sold, path: null });
  product.sold_choices.forEach((choice, i) => {
    let label = sold_choice_text(choice);
    if (i === 0 && product.sold_choices.length > 1) label += store_source ? PRODUCTS.best_match : PRODUCTS.newest;
    sold_entries.push({ label, path: choice.path });
  });
  if (product.sold_file !== null && !product.sold_choices.some((choice) => choice.path === product.sold_file)) {
    sold_entries.push({ label: file_name_of(product.sold_file), path: product.sold_file });
  }
  sold_entries.push({ label: PRODUCTS.choose_file, path: null, pick: true });
  const sold_index = Math.max(
    0,
    sold_entries.findIndex((entry) => !entry.pick && entry.path === product.sold_file),
  );

  async function on_sold(index: number) {
    const entry = sold_entries[index];
    if (!entry) return;
    if (!entry.pick) return change({ sold_file: entry.path });
    const path = await pick('sold');
    redraw();
    if (path !== null) store.change_product(folder, { sold_file: path, include: true });
  }

  const subject_index = subjects.indexOf(product.subject);
  const shown_types = types.filter((type) => type !== DIGITAL);
  const type_index = product.resource_type === null ? -1 : shown_types.indexOf(product.resource_type);
  const grade_codes = all_grades ? grades : BASIC_GRADES;

  function on_price(text: string) {
    set_price_text(text);
    if (text.trim() === '') return change({ price_cents: null });
    const cents = parse_price(text);
    if (cents !== null) change({ price_cents: cents });
  }

  function toggle_grade(code: string) {
    change({ grades: product.grades.includes(code) ? without(product.grades, code) : [...product.grades, code] });
  }

  const class_name = ['card', !product.include ? 'left-out' : '', has_needs ? 'needs' : ''].filter(Boolean).join(' ');
  return (
    <article className={class_name}>
      <div className="card-side">
        <CoverThumbnail root={root} path={product.cover} alt={PRODUCTS.cover_of(product.title)} />
        <select
          aria-label={PRODUCTS.cover_label}
          {...marked(is('cover'), 'compact')}
          value={String(cover_index)}
          onChange={(event) => void on_cover(Number(event.target.value))}
        >
          {cover_entries.map((entry, i) => (
            <option key={i} value={String(i)}>
              {entry.label}
            </option>
          ))}
        </select>
        <label className="check">
          <input type="checkbox" checked={product.include} onChange={(event) => change({ include: event.target.checked })} />
          {PRODUCTS.bring}
        </label>
      </div>
      <div className="card-main">
        <p className="folder-line" title={product.folder}>
          {folder_line_text(product.folder, store_source, source)}
        </p>
        {product.note && <p className="note-line small">{product.note}</p>}
        <label className="sr-only" htmlFor={`${id}-title`}>
          {PRODUCTS.title}
        </label>
        <input
          id={`${id}-title`}
          {...marked(is('title'), 'field title-field')}
          value={product.title}
          onChange={(event) => change({ title: event.target.value })}
        />
        <div className="card-fields">
          <div>
            <label className="field-label" htmlFor={`${id}-subject`}>
              {PRODUCTS.subject}
            </label>
            <select
              id={`${id}-subject`}
              {...marked(is('subject'), 'field')}
              value={String(subject_index)}
              onChange={(event) => {
                const i = Number(event.target.value);
                change({ subject: i < 0 ? '' : (subjects[i] ?? '') });
              }}
            >
              <option value="-1">{subject_first_text(product.subject_folder)}</option>
              {subjects.map((subject, i) => (
                <option key={i} value={String(i)}>
                  {subject}
                </option>
              ))}
            </select>
          </div>
          <div>
            <label className="field-label" htmlFor={`${id}-price`}>
              {PRODUCTS.price}
            </label>
            <span className="money">
              ${' '}
              <input
                id={`${id}-price`}
                className="field"
                inputMode="decimal"
                placeholder={format_cents(default_price)}
                value={price_text}
                onChange={(event) => on_price(event.target.value)}
              />
            </span>
          </div>
          <div>
            <label className="field-label" htmlFor={`${id}-type`}>
              {PRODUCTS.type}
            </label>
            <select
              id={`${id}-type`}
              className="field"
              value={String(type_index)}
              onChange={(event) => {
                const i = Number(event.target.value);
                change({ resource_type: i < 0 ? null : (shown_types[i] ?? null) });
              }}
            >
              <option value="-1">{DIGITAL}</option>
              {shown_types.map((type, i) => (
                <option key={i} value={String(i)}>
                  {type}
                </option>
              ))}
            </select>
          </div>
        </div>
        <div className="field-label">{PRODUCTS.grades}</div>
        <div className="chips" role="group" aria-label={PRODUCTS.grades}>
          {grade_codes.map((code) => {
            const on = product.grades.includes(code);
            return (
              <button
                key={code}
                type="button"
                className={on ? 'chip on' : 'chip'}
                aria-pressed={on}
                onClick={() => toggle_grade(code)}
              >
                {grade_label(code)}
              </button>
            );
          })}
          {!all_grades && (
            <button type="button" className="link" onClick={() => set_all_grades(true)}>
              {PRODUCTS.more}
            </button>
          )}
        </div>
        <label className="field-label" htmlFor={`${id}-sold`}>
          {PRODUCTS.sold}
        </label>
        <select
          id={`${id}-sold`}
          {...marked(is('file'), 'field')}
          value={String(sold_index)}
          onChange={(event) => void on_sold(Number(event.target.value))}
        >
          {sold_entries.map((entry, i) => (
            <option key={i} value={String(i)}>
              {entry.label}
            </option>
          ))}
        </select>
        <p className="quiet small">{previews_text(product.previews.length, product.preview_pdf, product.preview_video)}</p>
        <details>
          <summary>{PRODUCTS.description}</summary>
          <textarea
            aria-label={PRODUCTS.description}
            className="field"
            rows={5}
            value={product.description}
            onChange={(event) => change({ description: event.target.value })}
          />
          <p className="hint">{PRODUCTS.description_hint}</p>
        </details>
        {has_needs && (
          <ul className="needs-list">
            {needs.map((need, i) => (
              <li key={i}>{need.message}</li>
            ))}
          </ul>
        )}
      </div>
    </article>
  );
}
