// The draft being edited, held outside React so that a change to one product re-renders only
// that product's card: products by folder, their order, and the needs by folder. The screen
// reads a summary that stays the same object while nothing it shows changed.
// Single-threaded, as the page is.
import type { DraftNeed, FolderDraft, ProductDraft } from '../records';

type Listener = () => void;

export interface DraftSummary {
  store_name: string;
  default_price_cents: number;
  banner: string | null;
  reviews: number;
  order: readonly string[];
  needing: readonly string[];
  included: number;
  without_subject: number;
}

const NO_NEEDS: readonly DraftNeed[] = Object.freeze([]);

function same_list(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((item, i) => item === b[i]);
}

export class DraftStore {
  private m_draft: FolderDraft;
  private m_products = new Map<string, ProductDraft>();
  private m_order: string[];
  private m_needs: DraftNeed[];
  private m_needs_by_folder = new Map<string, DraftNeed[]>();
  private m_subjects: ReadonlySet<string>;
  private m_product_listeners = new Map<string, Set<Listener>>();
  private m_draft_listeners = new Set<Listener>();
  private m_change_listeners = new Set<Listener>();
  private m_summary: DraftSummary | null = null;

  constructor(draft: FolderDraft, needs: DraftNeed[], subjects: readonly string[]) {
    this.m_draft = draft;
    this.m_order = draft.products.map((product) => product.folder);
    for (const product of draft.products) this.m_products.set(product.folder, product);
    this.m_needs = needs;
    this.m_subjects = new Set(subjects);
    this.index_needs();
  }

  // The whole draft as the program sent it, with the edits made since.
  draft(): FolderDraft {
    return { ...this.m_draft, products: this.m_order.map((folder) => this.m_products.get(folder)!) };
  }

  needs(): DraftNeed[] {
    return this.m_needs;
  }

  product(folder: string): ProductDraft | undefined {
    return this.m_products.get(folder);
  }

  needs_of(folder: string): readonly DraftNeed[] {
    return this.m_needs_by_folder.get(folder) ?? NO_NEEDS;
  }

  draft_fields(): FolderDraft {
    return this.m_draft;
  }

  summary(): DraftSummary {
    const draft = this.m_draft;
    let included = 0;
    let without_subject = 0;
    for (const folder of this.m_order) {
      const product = this.m_products.get(folder)!;
      if (!product.include) continue;
      included += 1;
      if (!this.m_subjects.has(product.subject)) without_subject += 1;
    }
    const next: DraftSummary = {
      store_name: draft.store_name,
      default_price_cents: draft.default_price_cents,
      banner: draft.banner,
      reviews: draft.reviews.length,
      order: this.m_order,
      needing: [...this.m_needs_by_folder.keys()],
      included,
      without_subject,
    };
    const last = this.m_summary;
    if (
      last &&
      last.store_name === next.store_name &&
      last.default_price_cents === next.default_price_cents &&
      last.banner === next.banner &&
      last.reviews === next.reviews &&
      last.order === next.order &&
      same_list(last.needing, next.needing) &&
      last.included === next.included &&
      last.without_subject === next.without_subject
    ) {
      return last;
    }
    this.m_summary = next;
    return next;
  }

  set_subjects(subjects: readonly string[]) {
    this.m_subjects = new Set(subjects);
    this.changed([], false);
  }

  // Merges the fields into the product of that folder; every other product stays as it is.
  change_product(folder: string, fields: Partial<ProductDraft>) {
    const product = this.m_products.get(folder);
    if (!product) return;
    this.m_products.set(folder, { ...product, ...fields });
    this.changed([folder]);
  }

  change_products(folders: readonly string[], fields: Partial<ProductDraft>) {
    const touched = folders.filter((folder) => this.m_products.has(folder));
    for (const folder of touched) this.m_products.set(folder, { ...this.m_products.get(folder)!, ...fields });
    this.changed(touched);
  }

  change_draft(fields: Partial<FolderDraft>) {
    this.m_draft = { ...this.m_draft, ...fields };
    for (const listener of [...this.m_draft_listeners]) listener();
    this.changed([]);
  }

  set_needs(needs: DraftNeed[]) {
    const before = this.m_needs_by_folder;
    this.m_needs = needs;
    this.index_needs();
    const touched = new Set<string>();
    for (const [folder, list] of before) if (!this.same_needs(list, this.m_needs_by_folder.get(folder))) touched.add(folder);
    for (const folder of this.m_needs_by_folder.keys()) if (!before.has(folder)) touched.add(folder);
    this.changed([...touched], false);
  }

  subscribe_product = (folder: string, listener: Listener): (() => void) => {
    const set = this.m_product_listeners.get(folder) ?? new Set();
    set.add(listener);
    this.m_product_listeners.set(folder, set);
    return () => set.delete(listener);
  };

  subscribe_draft = (listener: Listener): (() => void) => {
    this.m_draft_listeners.add(listener);
    return () => this.m_draft_listeners.delete(listener);
  };

  // Every change: the screen's summary, and the saving.
  subscribe = (listener: Listener): (() => void) => {
    this.m_change_listeners.add(listener);
    return () => this.m_change_listeners.delete(listener);
  };

  private m_edit_listeners = new Set<Listener>();

  // Only changes of the draft, not of the needs.
  subscribe_edits = (listener: Listener): (() => void) => {
    this.m_edit_listeners.add(listener);
    return () => this.m_edit_listeners.delete(listener);
  };

  private same_needs(a: readonly DraftNeed[], b: readonly DraftNeed[] | undefined): boolean {
    return (
      b !== undefined &&
      a.length === b.length &&
      a.every((need, i) => need.what === b[i]!.what && need.message === b[i]!.message && need.title === b[i]!.title)
    );
  }

  private index_needs() {
    const by_folder = new Map<string, DraftNeed[]>();
    for (const need of this.m_needs) {
      const list = by_folder.get(need.folder);
      if (list) list.push(need);
      else by_folder.set(need.folder, [need]);
    }
    // A folder whose needs did not change keeps its list, so its card does not re-render.
    for (const [folder, list] of by_folder) {
      const old = this.m_needs_by_folder.get(folder);
      if (old && this.same_needs(old, list)) by_folder.set(folder, old);
    }
    this.m_needs_by_folder = by_folder;
  }

  private changed(folders: readonly string[], edit = true) {
    for (const folder of folders) for (const listener of [...(this.m_product_listeners.get(folder) ?? [])]) listener();
    for (const listener of [...this.m_change_listeners]) listener();
    if (edit) for (const listener of [...this.m_edit_listeners]) listener();
  }
}
