// Commit time of one keystroke into the middle card's title, at 10 and at 1,000 products.
import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { Profiler, type ProfilerOnRenderCallback } from 'react';
import { afterEach, expect, it } from 'vitest';
import type { ProductDraft } from '../src/records';
import { ProductsScreen } from '../src/screens/ProductsScreen';
import { FakeBridge } from '../tests/support/fake-bridge';
import { product, scan_of } from '../tests/support/scan';

const WARM_UP = 10;
const MEASURED = 50;

function products(n: number): ProductDraft[] {
  return Array.from({ length: n }, (_, i) => {
    const folder = `Math/P${i}`;
    const pictures = Array.from({ length: 7 }, (_, k) => `${folder}/p${k}.png`);
    return product(folder, {
      pictures,
      previews: pictures.slice(1),
      cover: pictures[0]!,
      sold_file: `${folder}/a.pdf`,
      sold_choices: ['a', 'b', 'c'].map((name, k) => ({ path: `${folder}/${name}.pdf`, size: 1000 * (k + 1), modified: 0 })),
    });
  });
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid]! : (sorted[mid - 1]! + sorted[mid]!) / 2;
}

async function measure(n: number): Promise<number> {
  const started = performance.now();
  const fake = new FakeBridge();
  for (let i = 0; i < 200; i++) fake.answer('save_folder', []);
  fake.install();
  const durations: number[] = [];
  let recording = false;
  const on_render: ProfilerOnRenderCallback = (_id, phase, actual) => {
    if (recording && phase !== 'mount') durations.push(actual);
  };
  render(
    <Profiler id="editor" onRender={on_render}>
      <ProductsScreen
        scan={scan_of(products(n))}
        subjects={['Math', 'Science']}
        stores={['Maple Math Shop']}
        on_change={() => undefined}
        on_report={() => undefined}
        on_back={() => undefined}
      />
    </Profiler>,
  );
  // A plain selector: label lookups across 1,000 cards take minutes in happy-dom.
  const field = document.querySelectorAll<HTMLInputElement>('input.title-field')[Math.floor(n / 2)]!;
  expect(field.value).toBe(`Product Math/P${Math.floor(n / 2)}`);
  for (let i = 0; i < WARM_UP + MEASURED; i++) {
    recording = i >= WARM_UP;
    act(() => {
      fireEvent.change(field, { target: { value: field.value + 'x' } });
    });
  }
  cleanup();
  fake.uninstall();
  console.log(`${n} products: ${durations.length} commits measured in ${Math.round(performance.now() - started)} ms`);
  return median(durations);
}

afterEach(() => cleanup());

it('editor-commit', async () => {
  const small = await measure(10);
  const large = await measure(1000);
  const ratio = large / small;
  console.log(
    `editor-commit: 10 products ${small.toFixed(3)} ms, 1000 products ${large.toFixed(3)} ms, ratio ${ratio.toFixed(2)}`,
  );
  expect(Number.isFinite(ratio)).toBe(true);
});
