import { describe, expect, it } from 'vitest';
import { count_label, format_bytes } from '../src/texts';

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
