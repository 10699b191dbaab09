import { describe, expect, it } from 'vitest';
import {
  count_label,
  etsy_progress_text,
  file_name_of,
  format_bytes,
  format_cents,
  format_date,
  format_file_size,
  parse_price,
  shopify_progress_text,
  upload_counts_text,
} from '../src/texts';

describe('count_label', () => {
  it.each([
    [0, '0 files'],
    [1, '1 file'],
    [2, '2 files'],
    [1234, '1,234 files'],
  ])('%d', (n, text) => {
    expect(count_label(n, 'file')).toBe(text);
  });
});

describe('format_bytes', () => {
  it.each([
    [999, '999 bytes'],
    [1_500, '2 KB'],
    [999_999, '1000 KB'],
    [2_500_000, '3 MB'],
    [1_234_567_890, '1.2 GB'],
    [123_456_789_012, '123 GB'],
    [1_150_000_000, '1.2 GB'],
    [0, '0 bytes'],
  ])('%d', (n, text) => {
    expect(format_bytes(n)).toBe(text);
  });
});

describe('upload_counts_text', () => {
  it.each([
    [{ done_bytes: 1_500, total_bytes: 3_000, done_files: 1, total_files: 3 }, '2 KB of 3 KB · 1 of 3 files'],
    // A picture that two parts both send is done twice.
    [{ done_bytes: 3_000, total_bytes: 3_000, done_files: 5, total_files: 3 }, '3 KB of 3 KB · 3 of 3 files'],
  ])('%j', (progress, text) => {
    expect(upload_counts_text(progress)).toBe(text);
  });
});

describe('parse_price', () => {
  it.each([
    ['$1,234.5', 123450],
    [' 12 ', 1200],
    ['', null],
    ['abc', null],
    ['1.005', 101],
    ['0.285', 29],
    ['1e3', null],
    ['0x10', null],
    ['Infinity', null],
    ['-1', null],
    ['.5', 50],
    ['3.', 300],
    ['.', null],
    ['99999999999999999999', null],
  ])('%j', (text, cents) => {
    expect(parse_price(text)).toBe(cents);
  });
});

describe('format_cents', () => {
  it.each([
    [null, ''],
    [undefined, ''],
    [0, '0.00'],
    [5, '0.05'],
    [123450, '1234.50'],
  ])('%j', (cents, text) => {
    expect(format_cents(cents)).toBe(text);
  });
});

describe('format_file_size', () => {
  it.each([
    [0, '1 KB'],
    [1_499, '1 KB'],
    [1_500, '2 KB'],
    [1_500_000, '1.5 MB'],
    [1_150_000, '1.2 MB'],
    [2e9, '2.0 GB'],
  ])('%d', (bytes, text) => {
    expect(format_file_size(bytes)).toBe(text);
  });
});

describe('small formats', () => {
  it.each([
    ['a/b/c.pdf', 'c.pdf'],
    ['C:\\x\\y.png', 'y.png'],
    ['a/b\\c.zip', 'c.zip'],
    ['plain.pdf', 'plain.pdf'],
  ])('file_name_of %j', (path, name) => {
    expect(file_name_of(path)).toBe(name);
  });

  it('format_date', () => {
    expect(format_date(0)).toBe('');
    expect(format_date(86_400 * 31)).toBe('Feb 1, 1970');
  });

  it.each([
    [{ step: 'products', done: 0, total: 0 }, 'Reading your products…'],
    [{ step: 'products', done: 25, total: 0 }, 'Reading your products… 25 so far'],
    [{ step: 'pictures', done: 3, total: 40 }, 'Saving pictures… 3 of 40'],
  ])('shopify progress %j', (progress, text) => {
    expect(shopify_progress_text(progress)).toBe(text);
  });

  it.each([
    [{ step: 'listings', done: 0, total: 0 }, 'Reading your listings…'],
    [{ step: 'listings', done: 7, total: 0 }, 'Reading your listings… 7 so far'],
    [{ step: 'files', done: 505, total: 1000 }, "Looking at each listing's files… 51%"],
    [{ step: 'reviews', done: 0, total: 0 }, 'Reading your reviews…'],
    [{ step: 'pictures', done: 0, total: 0 }, 'Saving pictures… 0 of 0'],
    [{ step: 'other', done: 1, total: 2 }, ''],
  ])('etsy progress %j', (progress, text) => {
    expect(etsy_progress_text(progress)).toBe(text);
  });
});
