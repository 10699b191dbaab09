// Plays the desktop program for the page's tests: stands in for the shell's page-side object,
// records every call with its arguments, answers what a test scripted (at once, or when the
// test releases it), emits events and answers dialogs. A call nobody scripted fails the test.
import { afterEach, beforeEach } from 'vitest';
import { SHELL_GLOBAL, type ShellPage } from '../../src/bridge';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Outcome = { ok: true; value: unknown } | { ok: false; failure: unknown };

// A scripted answer that waits until the test releases it.
export class Held {
  private release_with: ((outcome: Outcome) => void) | null = null;
  private early: Outcome | null = null;

  answer(value: unknown) {
    this.release({ ok: true, value });
  }

  fail(text: string) {
    this.release({ ok: false, failure: text });
  }

  wait(): Promise<Outcome> {
    if (this.early) return Promise.resolve(this.early);
    return new Promise((resolve) => {
      this.release_with = resolve;
    });
  }

  private release(outcome: Outcome) {
    if (this.release_with) this.release_with(outcome);
    else this.early = outcome;
  }
}

type Script = Outcome | Held;

export class FakeBridge {
  readonly calls: Call[] = [];
  readonly unscripted: string[] = [];
  private scripts = new Map<string, Script[]>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();

  readonly page: ShellPage = {
    invoke: (cmd, args) => this.on_invoke(cmd, args),
    listen: async (event, handler) => {
      const set = this.listeners.get(event) ?? new Set();
      set.add(handler);
      this.listeners.set(event, set);
      return () => set.delete(handler);
    },
  };

  answer(cmd: string, value: unknown): this {
    return this.push(cmd, { ok: true, value });
  }

  // The shell may reject with a plain string or with an Error carrying the text.
  fail(cmd: string, text: string, form: 'string' | 'error' = 'string'): this {
    return this.push(cmd, { ok: false, failure: form === 'error' ? new Error(text) : text });
  }

  hold(cmd: string): Held {
    const held = new Held();
    this.push(cmd, held);
    return held;
  }

  dialog(path: string | null): this {
    return this.answer('plugin:dialog|open', path);
  }

  emit(event: string, payload: unknown) {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  listening(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  names(): string[] {
    return this.calls.map((call) => call.cmd);
  }

  args_of(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  install() {
    (globalThis as Record<string, unknown>)[SHELL_GLOBAL] = this.page;
  }

  uninstall() {
    delete (globalThis as Record<string, unknown>)[SHELL_GLOBAL];
  }

  check() {
    if (this.unscripted.length > 0) throw new Error(`unscripted calls: ${this.unscripted.join(', ')}`);
  }

  private push(cmd: string, script: Script): this {
    const queue = this.scripts.get(cmd) ?? [];
    queue.push(script);
    this.scripts.set(cmd, queue);
    return this;
  }

  private async on_invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const script = this.scripts.get(cmd)?.shift();
    if (!script) {
      this.unscripted.push(cmd);
      throw `unscripted call ${cmd}`;
    }
    const outcome = script instanceof Held ? await script.wait() : script;
    if (outcome.ok) return outcome.value;
    throw outcome.failure;
  }
}

// A fresh fake for every test, installed before it and checked after it.
export function use_fake_bridge(): () => FakeBridge {
  let fake = new FakeBridge();
  beforeEach(() => {
    fake = new FakeBridge();
    fake.install();
  });
  afterEach(() => {
    fake.uninstall();
    fake.check();
  });
  return () => fake;
}
