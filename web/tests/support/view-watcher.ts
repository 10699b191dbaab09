// happy-dom's IntersectionObserver never calls back; this one calls back when a test says
// that elements came into view.
type Callback = (entries: { isIntersecting: boolean; target: Element }[]) => void;

class Watcher {
  static live = new Set<Watcher>();
  private targets = new Set<Element>();
  constructor(private callback: Callback) {}
  observe(target: Element) {
    this.targets.add(target);
    Watcher.live.add(this);
  }
  unobserve(target: Element) {
    this.targets.delete(target);
  }
  disconnect() {
    this.targets.clear();
    Watcher.live.delete(this);
  }
  takeRecords() {
    return [];
  }
  show(match: (target: Element) => boolean) {
    const seen = [...this.targets].filter(match);
    if (seen.length > 0) this.callback(seen.map((target) => ({ isIntersecting: true, target })));
  }
}

export function install_view_watcher() {
  (globalThis as Record<string, unknown>).IntersectionObserver = Watcher;
}

// Brings the watched elements that match into view (all of them by default).
export function bring_into_view(match: (target: Element) => boolean = () => true) {
  for (const watcher of [...Watcher.live]) watcher.show(match);
}
