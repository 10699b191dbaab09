// The records the program answers and sends as events, as the page reads them.
// Only the fields the page uses are typed; a draft travels back to the program whole.

export interface Account {
  signed_in: boolean;
  stores: string[];
}

export interface SourcesReady {
  shopify: boolean;
  etsy: boolean;
}

export interface ShopifyStatus {
  shop: string | null;
}

export interface EtsyStatus {
  connected: boolean;
  shop: string | null;
}

export interface Progress {
  step: string;
  done: number;
  total: number;
}

export interface FileChoice {
  path: string;
  size: number;
  modified: number;
}

export interface ProductDraft {
  folder: string;
  source_id: string | null;
  include: boolean;
  title: string;
  description: string;
  price_cents: number | null;
  subject: string;
  subject_folder: string | null;
  grades: string[];
  resource_type: string | null;
  cover: string | null;
  previews: string[];
  pictures: string[];
  sold_file: string | null;
  sold_choices: FileChoice[];
  preview_pdf: string | null;
  preview_video: string | null;
  note: string | null;
  [other: string]: unknown;
}

export interface ReviewDraft {
  source_id: string;
  rating: number;
  body: string;
  [other: string]: unknown;
}

export interface FolderDraft {
  root: string;
  store_name: string;
  banner: string | null;
  default_price_cents: number;
  products: ProductDraft[];
  skipped: string[];
  source: string;
  reviews: ReviewDraft[];
  [other: string]: unknown;
}

export interface DraftNeed {
  folder: string;
  title: string;
  what: string;
  message: string;
}

export interface ScanResult {
  draft: FolderDraft;
  needs: DraftNeed[];
  grades: string[];
  types: string[];
  currency: string | null;
  notes: string[];
}

export interface ShopifyReviewsResult {
  draft: FolderDraft;
  added: number;
  unmatched: number;
  notes: string[];
}

export interface CheckTotals {
  stores: number;
  products: number;
  bundles: number;
  reviews: number;
  questions: number;
  files: number;
  bytes: number;
}

export interface CheckIssue {
  place: string;
  message: string;
  detail: string;
}

export interface SubjectToChoose {
  key: string;
  title: string;
  suggestion: string | null;
}

export interface CheckReport {
  kind: 'plain' | 'parts' | 'set';
  parts: number;
  totals: CheckTotals;
  issues: CheckIssue[];
  notes: string[];
  subjects: SubjectToChoose[];
}

export type GateKind = 'accepted' | 'must_ask' | 'no_reviews' | 'skipped';

export interface Gate {
  gate: { kind: GateKind; reason?: string };
  reviews: number;
  text: string;
  why: string | null;
}

export interface UploadProgress {
  phase: string;
  file: string;
  done_bytes: number;
  total_bytes: number;
  done_files: number;
  total_files: number;
  message: string;
}

export interface Tally {
  created: number;
  skipped: number;
  failed: number;
}

export interface PartOutcome {
  name: string;
  status: string;
  summary: Record<string, Tally>;
}

export interface UploadOutcome {
  parts: PartOutcome[];
  failures: string[];
  notes: string[];
  stopped_at: string | null;
}

export interface UploadFinished {
  phase: string;
  message: string;
  outcome: UploadOutcome | null;
}

// The page's sources and screens.
export type SourceId = 'tpt' | 'folder' | 'shopify' | 'etsy';
export type ScreenId = 'welcome' | 'signin' | 'source' | 'pick' | 'products' | 'check' | 'agree' | 'upload';
