import { describe, expect, it } from 'vitest';
import { invoke, listen, open_dialog, open_url, SHELL_GLOBAL } from '../src/bridge';
import { use_fake_bridge } from './support/fake-bridge';

describe('bridge', () => {
  const fake = use_fake_bridge();

  it.each(['string', 'error'] as const)('rejects with the plain error text when the shell rejects with a %s', async (form) => {
    fake().fail('check_folder', 'That folder could not be opened.', form);
    await expect(invoke('check_folder', { path: '/x' })).rejects.toBe('That folder could not be opened.');
    expect(fake().args_of('check_folder')).toEqual([{ path: '/x' }]);
  });

  it('reads the shell object at each call', async () => {
    delete (globalThis as Record<string, unknown>)[SHELL_GLOBAL];
    await expect(invoke('subject_list', {})).rejects.toBeTypeOf('string');
    fake().install();
    fake().answer('subject_list', ['Math']);
    await expect(invoke('subject_list', {})).resolves.toEqual(['Math']);
  });

  it('asks the dialog for one item and answers null when cancelled', async () => {
    const filters = [{ name: 'Etsy listings file', extensions: ['csv'] }];
    fake().dialog('/home/s/listings.csv').dialog(null);
    await expect(open_dialog({ directory: false, filters })).resolves.toBe('/home/s/listings.csv');
    await expect(open_dialog({ directory: true })).resolves.toBeNull();
    expect(fake().args_of('plugin:dialog|open')).toEqual([
      { directory: false, filters, multiple: false },
      { directory: true, multiple: false },
    ]);
  });

  it('opens a web address through the opener', async () => {
    fake().answer('plugin:opener|open_url', null);
    await open_url('https://veldramart.com/');
    expect(fake().args_of('plugin:opener|open_url')).toEqual([{ url: 'https://veldramart.com/' }]);
  });

  it('hands event payloads to the listener until it stops listening', async () => {
    const seen: unknown[] = [];
    const stop = await listen('shopify-progress', (payload) => seen.push(payload));
    fake().emit('shopify-progress', { step: 'products', done: 25, total: 0 });
    stop();
    await Promise.resolve();
    fake().emit('shopify-progress', { step: 'products', done: 50, total: 0 });
    expect(seen).toEqual([{ step: 'products', done: 25, total: 0 }]);
    expect(fake().listening('shopify-progress')).toBe(0);
  });
});
