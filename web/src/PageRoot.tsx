// The frame of the page and the state the screens share. Everything shown comes from
// command answers; nothing is kept beyond the page's life.
import { useEffect, useRef, useState } from 'react';
import { error_text, invoke } from './bridge';
import { Header } from './Header';
import type { Account, CheckReport, Gate, ScanResult, ScreenId, SourceId, SourcesReady } from './records';
import { Stepper } from './Stepper';
import { AgreeScreen } from './screens/AgreeScreen';
import { CheckScreen } from './screens/CheckScreen';
import { EtsyConnectScreen } from './screens/EtsyConnectScreen';
import { EtsyFileScreen } from './screens/EtsyFileScreen';
import { ExportPickScreen } from './screens/ExportPickScreen';
import { FolderPickScreen } from './screens/FolderPickScreen';
import { ProductsScreen } from './screens/ProductsScreen';
import { ShopifyScreen } from './screens/ShopifyScreen';
import { SignInScreen } from './screens/SignInScreen';
import { SourceScreen } from './screens/SourceScreen';
import { UploadScreen } from './screens/UploadScreen';
import { WelcomeScreen } from './screens/WelcomeScreen';

const SIGNED_OUT: Account = { signed_in: false, stores: [] };
const NO_STORES: string[] = [];
const NONE_READY: SourcesReady = { shopify: false, etsy: false };

export type ShownScreen =
  | 'WelcomeScreen'
  | 'SignInScreen'
  | 'SourceScreen'
  | 'FolderPickScreen'
  | 'ExportPickScreen'
  | 'ShopifyScreen'
  | 'EtsyConnectScreen'
  | 'EtsyFileScreen'
  | 'ProductsScreen'
  | 'CheckScreen'
  | 'AgreeScreen'
  | 'UploadScreen';

export interface ScreenFacts {
  screen: ScreenId;
  source: SourceId | null;
  sources_ready: SourcesReady;
  has_scan: boolean;
  has_report: boolean;
  has_gate: boolean;
}

// Which screen shows; none when the screen's data is not there.
export function shown_screen(facts: ScreenFacts): ShownScreen | null {
  switch (facts.screen) {
    case 'welcome':
      return 'WelcomeScreen';
    case 'signin':
      return 'SignInScreen';
    case 'source':
      return 'SourceScreen';
    case 'pick':
      switch (facts.source) {
        case 'folder':
          return 'FolderPickScreen';
        case 'tpt':
          return 'ExportPickScreen';
        case 'shopify':
          return 'ShopifyScreen';
        case 'etsy':
          return facts.sources_ready.etsy ? 'EtsyConnectScreen' : 'EtsyFileScreen';
        default:
          return null;
      }
    case 'products':
      return facts.has_scan ? 'ProductsScreen' : null;
    case 'check':
      return facts.has_report ? 'CheckScreen' : null;
    case 'agree':
      return facts.has_gate ? 'AgreeScreen' : null;
    case 'upload':
      return 'UploadScreen';
  }
}

export function screen_after_gate(gate: Gate): ScreenId {
  const kind = gate.gate.kind;
  return kind === 'must_ask' || kind === 'skipped' ? 'agree' : 'upload';
}

function ignore() {}

export function PageRoot() {
  const [screen, set_screen] = useState<ScreenId>('welcome');
  const [account, set_account] = useState<Account | null>(null);
  const [typed_key, set_typed_key] = useState('');
  const [busy, set_busy] = useState(false);
  const [alert, set_alert] = useState('');
  const [source, set_source] = useState<SourceId | null>(null);
  const [folder, set_folder] = useState('');
  const [scan, set_read_scan] = useState<ScanResult | null>(null);
  // The editor writes its changes here without re-rendering the frame; every read replaces it.
  const scan_now = useRef<ScanResult | null>(null);
  const read_count = useRef(0);
  function set_scan(answer: ScanResult) {
    read_count.current += 1;
    scan_now.current = answer;
    set_read_scan(answer);
  }
  function editor_change_for(read: number) {
    return (next: ScanResult) => {
      if (read_count.current === read) scan_now.current = next;
    };
  }
  const [report, set_report] = useState<CheckReport | null>(null);
  const [gate, set_gate] = useState<Gate | null>(null);
  const [subjects, set_subjects] = useState<string[]>([]);
  const [sources_ready, set_sources_ready] = useState<SourcesReady>(NONE_READY);

  const started = useRef(false);
  const busy_now = useRef(false);
  // Set by a sign-in answer or "Sign out": a late start `account` answer must not undo them.
  const account_settled = useRef(false);
  const moved = useRef(false);
  const main = useRef<HTMLElement>(null);
  // The screen of this moment, for answers that arrive after the seller moved on.
  const screen_now = useRef<ScreenId>('welcome');
  screen_now.current = screen;

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    invoke('account', {}).then(
      (answer) => {
        if (!account_settled.current) set_account(answer);
      },
      () => {
        if (!account_settled.current) set_account(SIGNED_OUT);
      },
    );
    invoke('subject_list', {}).then(set_subjects, ignore);
    invoke('sources_ready', {}).then(set_sources_ready, ignore);
  }, []);

  useEffect(() => {
    if (!moved.current) return;
    main.current?.querySelector('h1')?.focus();
  }, [screen]);

  const signed_in = account?.signed_in === true;
  const first_store = account?.stores[0] ?? null;
  const stores = account?.stores ?? NO_STORES;

  function go(next: ScreenId) {
    moved.current = true;
    set_alert('');
    set_screen(next);
  }

  // Calls one of the page's own commands: busy while it runs, its failure in the page alert.
  async function call<T>(work: () => Promise<T>, on_answer: (answer: T) => void) {
    if (busy_now.current) return;
    busy_now.current = true;
    set_alert('');
    set_busy(true);
    try {
      on_answer(await work());
    } catch (failure) {
      set_alert(error_text(failure));
    } finally {
      busy_now.current = false;
      set_busy(false);
    }
  }

  function sign_in() {
    void call(
      () => invoke('sign_in', { apiKey: typed_key }),
      (answer) => {
        account_settled.current = true;
        set_account(answer);
        set_typed_key('');
        go('source');
      },
    );
  }

  function sign_out() {
    account_settled.current = true;
    invoke('sign_out', {})
      .catch(ignore)
      .finally(() => {
        set_account(SIGNED_OUT);
        go('signin');
      });
  }

  function scan_folder(path: string) {
    set_folder(path);
    void call(
      () => invoke('scan_folder', { path, store: first_store }),
      (answer) => {
        if (screen_now.current !== 'pick') return;
        set_scan(answer);
        go('products');
      },
    );
  }

  function check_folder(path: string) {
    const from = screen_now.current;
    set_folder(path);
    void call(
      () => invoke('check_folder', { path }),
      (answer) => {
        if (screen_now.current !== from) return;
        set_report(answer);
        go('check');
      },
    );
  }

  function reviews_gate() {
    void call(
      () => invoke('reviews_gate', {}),
      (answer) => {
        set_gate(answer);
        go(screen_after_gate(answer));
      },
    );
  }

  function take_scan(answer: ScanResult) {
    if (screen_now.current !== 'pick') return;
    set_scan(answer);
    go('products');
  }

  function take_built_report(answer: CheckReport) {
    set_report(answer);
    go('check');
  }

  const shown = shown_screen({
    screen,
    source,
    sources_ready,
    has_scan: scan !== null,
    has_report: report !== null,
    has_gate: gate !== null,
  });

  function render_screen() {
    switch (shown) {
      case 'WelcomeScreen':
        return <WelcomeScreen on_start={() => go(signed_in ? 'source' : 'signin')} />;
      case 'SignInScreen':
        return (
          <SignInScreen
            typed_key={typed_key}
            busy={busy}
            alert={alert}
            on_type={set_typed_key}
            on_sign_in={sign_in}
            on_back={() => go('welcome')}
          />
        );
      case 'SourceScreen':
        return (
          <SourceScreen
            source={source}
            sources_ready={sources_ready}
            on_choose={set_source}
            on_next={() => go('pick')}
          />
        );
      case 'FolderPickScreen':
        return <FolderPickScreen busy={busy} alert={alert} on_folder={scan_folder} on_back={() => go('source')} />;
      case 'ExportPickScreen':
        return <ExportPickScreen busy={busy} alert={alert} on_folder={check_folder} on_back={() => go('source')} />;
      case 'ShopifyScreen':
        return <ShopifyScreen store={first_store} on_scan={take_scan} on_back={() => go('source')} />;
      case 'EtsyConnectScreen':
        return <EtsyConnectScreen store={first_store} on_scan={take_scan} on_back={() => go('source')} />;
      case 'EtsyFileScreen':
        return <EtsyFileScreen store={first_store} on_scan={take_scan} on_back={() => go('source')} />;
      case 'ProductsScreen':
        return (
          <ProductsScreen
            scan={scan_now.current!}
            subjects={subjects}
            stores={stores}
            on_change={editor_change_for(read_count.current)}
            on_report={take_built_report}
            on_back={() => go('pick')}
          />
        );
      case 'CheckScreen':
        return (
          <CheckScreen
            source={source}
            report={report!}
            folder={folder}
            busy={busy}
            alert={alert}
            on_back={() => go(source === 'tpt' ? 'pick' : 'products')}
            on_check_again={() => check_folder(folder)}
            on_next={reviews_gate}
            on_report={set_report}
          />
        );
      case 'AgreeScreen':
        return (
          <AgreeScreen
            gate={gate!}
            on_gate={set_gate}
            on_back={() => go('check')}
            on_next={() => go('upload')}
          />
        );
      case 'UploadScreen':
        return (
          <UploadScreen
            totals={report?.totals ?? null}
            with_reviews={gate?.gate.kind === 'accepted'}
            on_back={() => go('check')}
          />
        );
      case null:
        return null;
    }
  }

  return (
    <div className="shell">
      <Header signed_in={signed_in} first_store={first_store} on_sign_out={sign_out} />
      {screen !== 'welcome' && <Stepper screen={screen} />}
      <main className="page" ref={main}>
        {render_screen()}
      </main>
    </div>
  );
}
