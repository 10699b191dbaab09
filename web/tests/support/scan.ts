// Small drafts and scan results for the editor's tests.
import type { FolderDraft, ProductDraft, ScanResult } from '../../src/records';

export function product(folder: string, fields: Partial<ProductDraft> = {}): ProductDraft {
  return {
    folder,
    source_id: null,
    include: true,
    title: `Product ${folder}`,
    description: '',
    price_cents: null,
    subject: 'Math',
    subject_folder: null,
    grades: [],
    resource_type: null,
    cover: null,
    previews: [],
    pictures: [],
    sold_file: `${folder}/file.pdf`,
    sold_choices: [{ path: `${folder}/file.pdf`, size: 1_500_000, modified: 0 }],
    preview_pdf: null,
    preview_video: null,
    note: null,
    ...fields,
  };
}

export function scan_of(products: ProductDraft[], draft: Partial<FolderDraft> = {}, rest: Partial<ScanResult> = {}): ScanResult {
  return {
    draft: {
      root: '/home/seller/Products',
      store_name: 'Maple Math Shop',
      banner: null,
      default_price_cents: 300,
      products,
      skipped: [],
      source: 'folder',
      reviews: [],
      ...draft,
    },
    needs: [],
    grades: ['PREK', 'K', '1', '2', '3', '4', '5', '6', '7', '8', '9', '10', '11', '12', 'COLLEGE', 'ADULT'],
    types: ['Digital Download', 'Worksheets', 'Lesson Plans'],
    currency: null,
    notes: [],
    ...rest,
  };
}
