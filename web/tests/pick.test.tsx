import { screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Account, SourceId, SourcesReady } from '../src/records';
import { use_fake_bridge, type FakeBridge } from './support/fake-bridge';
import { heading, settle, SIGNED_IN, start_page } from './support/page';
import { product, scan_of } from './support/scan';

const TITLES: Record<SourceId, RegExp> = {
  tpt: /My TpT export/,
  folder: /A folder of my files/,
  shopify: /My Shopify store/,
  etsy: /My Etsy shop/,
};

async function open_pick(
  fake: FakeBridge,
  source: SourceId,
  ready: SourcesReady = { shopify: true, etsy: true },
  account: Account = SIGNED_IN,
) {
  const user = await start_page(fake, { account, sources_ready: ready });
  await user.click(screen.getByRole('button', { name: 'Get started' }));
  await user.click(screen.getByRole('button', { name: TITLES[source] }));
  await user.click(screen.getByRole('button', { name: 'Next' }));
  return user;
}

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const SCAN = scan_of([product('Fractions')]);

describe('folder and export pick', () => {
  const fake = use_fake_bridge();

  it.each([
    ['folder', 'scan_folder', { path: '/p', store: 'Maple Math Shop' }, SCAN, 'Look Over Your Products'],
    [
      'tpt',
      'check_folder',
      { path: '/p' },
      { kind: 'plain', parts: 0, totals: {}, issues: [], notes: [], subjects: [] },
      null,
    ],
  ] as const)('%s: a chosen folder calls %s, busy while it runs, then moves', async (source, cmd, args, answer, to) => {
    const user = await open_pick(fake(), source);
    fake().dialog('/p');
    const held = fake().hold(cmd);
    await user.click(button('Choose folder'));
    await settle();
    expect(button('Looking through your files…').disabled).toBe(true);
    expect(fake().args_of('plugin:dialog|open')).toEqual([{ directory: true, multiple: false }]);
    expect(fake().args_of(cmd)).toEqual([args]);
    fake().answer(cmd === 'scan_folder' ? 'save_folder' : 'subject_list', []);
    held.answer(answer);
    await settle();
    if (to) expect(heading()).toBe(to);
    else expect(screen.getByRole('list', { name: 'Progress' }).querySelector('[aria-current="step"]')?.textContent).toContain('Check');
  });

  it('a failure shows in the alert, and a cancelled dialog calls nothing and keeps it', async () => {
    const user = await open_pick(fake(), 'folder');
    fake().dialog('/p').fail('scan_folder', 'No products in <b>/p</b>');
    await user.click(button('Choose folder'));
    expect((await screen.findByRole('alert')).textContent).toBe('No products in <b>/p</b>');
    fake().dialog(null);
    await user.click(button('Choose folder'));
    await settle();
    expect(fake().args_of('scan_folder')).toHaveLength(1);
    expect(screen.getByRole('alert').textContent).toBe('No products in <b>/p</b>');
  });

  it.each([
    ['folder', ['/p'], ['Choose folder'], 'scan_folder', { path: '/p', store: null }],
    [
      'etsy',
      ['/d/l.csv', '/files'],
      ['Choose listings file', 'Choose folder'],
      'etsy_read_csv',
      { csv: '/d/l.csv', files: '/files', store: null },
    ],
  ] as const)('%s: an account without stores sends store null', async (source, paths, buttons, cmd, args) => {
    const user = await open_pick(fake(), source, { shopify: false, etsy: false }, { signed_in: true, stores: [] });
    for (const path of paths) fake().dialog(path);
    fake().fail(cmd, 'stop here');
    for (const name of buttons) {
      await user.click(button(name));
      await settle();
    }
    expect(fake().args_of(cmd)).toEqual([args]);
  });

  it('an answer after leaving moves nothing', async () => {
    const user = await open_pick(fake(), 'folder');
    fake().dialog('/p');
    const held = fake().hold('scan_folder');
    await user.click(button('Choose folder'));
    await user.click(button('Back'));
    held.answer(SCAN);
    await settle();
    expect(heading()).toBe('Choose Where Your Products Are Now');
  });
});

describe('Shopify', () => {
  const fake = use_fake_bridge();

  it('connects with the name as typed, Enter only when not blank or waiting, Stop waiting shows the text', async () => {
    fake().fail('shopify_status', 'keyring locked');
    const user = await open_pick(fake(), 'shopify');
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    const field = screen.getByLabelText('Shopify store name') as HTMLInputElement;
    expect(button('Connect Shopify').disabled).toBe(true);
    await user.type(field, '   {Enter}');
    expect(fake().args_of('shopify_connect')).toEqual([]);
    const held = fake().hold('shopify_connect');
    await user.type(field, 'maple {Enter}');
    expect(screen.getByRole('status').textContent).toBe(
      'Finish signing in to Shopify in your web browser, then come back here.',
    );
    expect(field.disabled).toBe(true);
    fake().fail('shopify_cancel', 'nothing to stop');
    await user.click(button('Stop waiting'));
    held.fail('The sign-in was stopped.');
    expect((await screen.findByRole('alert')).textContent).toBe('The sign-in was stopped.');
    expect(fake().args_of('shopify_connect')).toEqual([{ shop: '   maple ' }]);
    expect(fake().args_of('shopify_cancel')).toEqual([{}]);
  });

  it('reads with progress, and "Use a different store" returns to the form even when it fails', async () => {
    fake().answer('shopify_status', { shop: 'maple.myshopify.com' });
    const user = await open_pick(fake(), 'shopify');
    await screen.findByText('maple.myshopify.com');
    fake().dialog('/files');
    const held = fake().hold('shopify_read');
    await user.click(button('Choose folder'));
    await settle();
    expect(screen.getByRole('status').textContent).toBe('Reading your products…');
    expect(button('Bringing your products…').disabled).toBe(true);
    expect(button('Use a different store').disabled).toBe(true);
    fake().emit('shopify-progress', { step: 'products', done: 25, total: 0 });
    await settle();
    expect(screen.getByRole('status').textContent).toBe('Reading your products… 25 so far');
    held.fail('Shopify refused the sign-in.');
    expect((await screen.findByRole('alert')).textContent).toBe('Shopify refused the sign-in.');
    expect(screen.queryByRole('status')).toBeNull();
    expect(fake().args_of('shopify_read')).toEqual([{ files: '/files', store: 'Maple Math Shop' }]);
    fake().fail('shopify_disconnect', 'locked');
    await user.click(button('Use a different store'));
    await screen.findByLabelText('Shopify store name');
  });

  it('a read left running by an earlier visit neither moves the page nor blocks the next visit', async () => {
    fake().answer('shopify_status', { shop: 'maple' });
    const user = await open_pick(fake(), 'shopify');
    await screen.findByText('maple');
    fake().dialog('/files');
    const held = fake().hold('shopify_read');
    await user.click(button('Choose folder'));
    await user.click(button('Back'));
    expect(fake().listening('shopify-progress')).toBe(0);
    fake().answer('shopify_status', { shop: 'maple' });
    await user.click(button('Next'));
    await screen.findByText('maple');
    expect(button('Choose folder').disabled).toBe(false);
    held.answer(SCAN);
    await settle();
    expect(heading()).toBe('Connect Your Shopify Store');
  });
});

describe('Etsy', () => {
  const fake = use_fake_bridge();

  it('connect, then a failed status shows it and keeps the form; Stop waiting calls shopify_cancel', async () => {
    fake().answer('etsy_status', { connected: false, shop: null });
    const user = await open_pick(fake(), 'etsy');
    const held = fake().hold('etsy_connect');
    await user.click(button('Connect Etsy'));
    expect(screen.getByRole('status').textContent).toBe(
      'Finish signing in to Etsy in your web browser, then come back here.',
    );
    fake().answer('shopify_cancel', null);
    await user.click(button('Stop waiting'));
    expect(fake().args_of('shopify_cancel')).toEqual([{}]);
    fake().fail('etsy_status', 'The password store is locked.');
    held.answer(null);
    expect((await screen.findByRole('alert')).textContent).toBe('The password store is locked.');
    expect(button('Connect Etsy')).toBeTruthy();
  });

  it('failures of the opening status, of cancel and of disconnect show nothing; Stop waiting shows the connect\'s text', async () => {
    fake().fail('etsy_status', 'The password store is locked.');
    const user = await open_pick(fake(), 'etsy');
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    const held = fake().hold('etsy_connect');
    await user.click(button('Connect Etsy'));
    fake().fail('shopify_cancel', 'nothing to stop');
    await user.click(button('Stop waiting'));
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    held.fail('The sign-in was stopped.');
    expect((await screen.findByRole('alert')).textContent).toBe('The sign-in was stopped.');
    expect(fake().args_of('etsy_status')).toHaveLength(1);

    await user.click(button('Back'));
    fake().answer('etsy_status', { connected: true, shop: 'MapleMath' });
    await user.click(button('Next'));
    await screen.findByText('MapleMath');
    fake().fail('etsy_disconnect', 'locked');
    await user.click(button('Use a different shop'));
    await screen.findByRole('button', { name: 'Connect Etsy' });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('connected with no shop name reads the listings', async () => {
    fake().answer('etsy_status', { connected: true, shop: null });
    const user = await open_pick(fake(), 'etsy');
    await screen.findByText('your Etsy shop');
    fake().dialog('/files');
    const held = fake().hold('etsy_read');
    await user.click(button('Choose folder'));
    await settle();
    expect(screen.getByRole('status').textContent).toBe('Reading your listings…');
    expect(button('Bringing your listings…').disabled).toBe(true);
    for (const [payload, text] of [
      [{ step: 'listings', done: 7, total: 0 }, 'Reading your listings… 7 so far'],
      [{ step: 'reviews', done: 0, total: 0 }, 'Reading your reviews…'],
      [{ step: 'done', done: 0, total: 0 }, ''],
    ] as const) {
      fake().emit('etsy-progress', payload);
      await settle();
      expect(screen.getByRole('status').textContent).toBe(text);
    }
    fake().answer('save_folder', []);
    held.answer(scan_of([product('row-2')], { source: 'etsy' }));
    await screen.findByRole('heading', { name: 'Look Over Your Products' });
    expect(fake().args_of('etsy_read')).toEqual([{ files: '/files', store: 'Maple Math Shop' }]);
  });

  it('the listings file screen: folder only after a file, then etsy_read_csv', async () => {
    const user = await open_pick(fake(), 'etsy', { shopify: false, etsy: false });
    expect(heading()).toBe('Bring Your Etsy Listings');
    expect(button('Choose folder').disabled).toBe(true);
    fake().dialog(null);
    await user.click(button('Choose listings file'));
    await settle();
    expect(button('Choose folder').disabled).toBe(true);
    fake().dialog('/d/EtsyListingsDownload.csv');
    await user.click(button('Choose listings file'));
    await screen.findByText('EtsyListingsDownload.csv');
    expect(fake().args_of('plugin:dialog|open')[1]).toEqual({
      directory: false,
      multiple: false,
      filters: [{ name: 'Etsy listings file', extensions: ['csv'] }],
    });
    fake().dialog('/files');
    const held = fake().hold('etsy_read_csv');
    await user.click(button('Choose folder'));
    await settle();
    expect(screen.getByRole('status').textContent).toBe('Saving pictures… 0 of 0');
    expect(button('Choose a different file').disabled).toBe(true);
    expect(button('Bringing your listings…').disabled).toBe(true);
    held.fail('The listings file has no header row.');
    expect((await screen.findByRole('alert')).textContent).toBe('The listings file has no header row.');
    expect(fake().args_of('etsy_read_csv')).toEqual([
      { csv: '/d/EtsyListingsDownload.csv', files: '/files', store: 'Maple Math Shop' },
    ]);
  });
});

describe('pick screen texts', () => {
  const fake = use_fake_bridge();

  it('the listings steps read as written, with the bold words', async () => {
    await open_pick(fake(), 'etsy', { shopify: false, etsy: false });
    const steps = [...document.querySelectorAll('ol.steps-list li')];
    expect(steps.map((li) => li.textContent)).toEqual([
      'On Etsy, open Shop Manager, then Settings, then Options.',
      'Open the Download Data tab and click Download CSV under "Currently for Sale Listings."',
      'Choose that file below, then choose the folder on this computer where you keep the files you sell.',
    ]);
    expect(steps.flatMap((li) => [...li.querySelectorAll('strong')].map((b) => b.textContent))).toEqual([
      'Shop Manager',
      'Settings',
      'Options',
      'Download Data',
      'Download CSV',
    ]);
  });
});
