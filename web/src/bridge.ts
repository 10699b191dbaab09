// The page's one way to the desktop program: the commands, the events, the native open
// dialog and the default browser. The shell's page-side object is looked up at every call,
// and a failed call rejects with the plain error text.
import type {
  Account,
  CheckReport,
  DraftNeed,
  EtsyStatus,
  FolderDraft,
  Gate,
  Progress,
  ScanResult,
  ShopifyReviewsResult,
  ShopifyStatus,
  SourcesReady,
  UploadFinished,
  UploadProgress,
} from './records';
import { NOT_IN_SHELL } from './texts';

type NoArgs = Record<string, never>;

// The commands with their argument objects and answers.
export interface Commands {
  sign_in: { args: { apiKey: string }; answer: Account };
  sign_out: { args: NoArgs; answer: null };
  account: { args: NoArgs; answer: Account };
  sources_ready: { args: NoArgs; answer: SourcesReady };
  check_folder: { args: { path: string }; answer: CheckReport };
  choose_subjects: { args: { chosen: Record<string, string> }; answer: CheckReport };
  scan_folder: { args: { path: string; store: string | null }; answer: ScanResult };
  save_folder: { args: { draft: FolderDraft }; answer: DraftNeed[] };
  build_folder: { args: { draft: FolderDraft }; answer: CheckReport };
  picture: { args: { root: string; path: string }; answer: string };
  relative_path: { args: { root: string; path: string }; answer: string };
  shopify_connect: { args: { shop: string }; answer: string };
  shopify_status: { args: NoArgs; answer: ShopifyStatus };
  shopify_cancel: { args: NoArgs; answer: null };
  shopify_disconnect: { args: NoArgs; answer: null };
  shopify_read: { args: { files: string; store: string | null }; answer: ScanResult };
  shopify_reviews: { args: { draft: FolderDraft; path: string }; answer: ShopifyReviewsResult };
  etsy_connect: { args: NoArgs; answer: null };
  etsy_status: { args: NoArgs; answer: EtsyStatus };
  etsy_disconnect: { args: NoArgs; answer: null };
  etsy_read: { args: { files: string; store: string | null }; answer: ScanResult };
  etsy_read_csv: { args: { csv: string; files: string; store: string | null }; answer: ScanResult };
  subject_list: { args: NoArgs; answer: string[] };
  reviews_gate: { args: NoArgs; answer: Gate };
  agree: { args: { typed: string }; answer: Gate };
  start_upload: { args: NoArgs; answer: null };
  pause_upload: { args: NoArgs; answer: null };
  is_uploading: { args: NoArgs; answer: boolean };
}

export type CommandName = keyof Commands;

// The events the page listens to, with their payloads.
export interface Events {
  'upload-progress': UploadProgress;
  'upload-finished': UploadFinished;
  'shopify-progress': Progress;
  'etsy-progress': Progress;
}

export type EventName = keyof Events;

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface DialogOptions {
  directory: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

// What the desktop shell puts into the page.
export interface ShellPage {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => unknown>;
}

export const SHELL_GLOBAL = 'vd';

function shell(): ShellPage {
  const page = (globalThis as Record<string, unknown>)[SHELL_GLOBAL] as ShellPage | undefined;
  if (!page || typeof page.invoke !== 'function') throw NOT_IN_SHELL;
  return page;
}

export function error_text(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === 'object' && 'message' in failure) return String(failure.message);
  return String(failure);
}

async function call(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  try {
    return await shell().invoke(cmd, args);
  } catch (failure) {
    throw error_text(failure);
  }
}

export function invoke<K extends CommandName>(cmd: K, args: Commands[K]['args']): Promise<Commands[K]['answer']> {
  return call(cmd, args) as Promise<Commands[K]['answer']>;
}

// Resolves with the way to stop listening.
export async function listen<E extends EventName>(
  event: E,
  handler: (payload: Events[E]) => void,
): Promise<() => void> {
  let stop: () => unknown;
  try {
    stop = await shell().listen(event, (payload) => handler(payload as Events[E]));
  } catch (failure) {
    throw error_text(failure);
  }
  return () => {
    Promise.resolve()
      .then(stop)
      .catch(() => undefined);
  };
}

// One folder or one file; null when the seller cancels.
export async function open_dialog(options: DialogOptions): Promise<string | null> {
  const answer = await call('plugin:dialog|open', { ...options, multiple: false });
  return typeof answer === 'string' ? answer : null;
}

export async function open_url(url: string): Promise<void> {
  await call('plugin:opener|open_url', { url });
}
