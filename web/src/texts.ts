// Every text the page shows, and the two ways it writes numbers.
import type { SourceId } from './records';

export const PRODUCT_NAME = 'Veldramart Uploader';

export const HEADER = {
  signed_in: 'Signed in',
  sign_out: 'Sign out',
};

export const STEPS = [
  { id: 'signin', label: 'Sign in' },
  { id: 'source', label: 'Your products' },
  { id: 'pick', label: 'Find them' },
  { id: 'check', label: 'Check' },
  { id: 'upload', label: 'Upload' },
] as const;

export type StepId = (typeof STEPS)[number]['id'];

export const STEPPER = {
  label: 'Progress',
  done: '✓',
};

export const COMMON = {
  back: 'Back',
  next: 'Next',
  choose_different_folder: 'Choose a different folder',
  back_to_products: 'Back to your products',
};

export const WELCOME = {
  heading: 'Bring Your Products to Veldramart',
  lead:
    'This app moves your teaching products, cover pictures and reviews into your Veldramart store. ' +
    'It only uses files that are already on this computer.',
  facts: [
    'About five minutes of your time. The upload carries on by itself.',
    'If the internet drops or the computer sleeps, we pick up where we left off.',
    'Your products arrive as drafts. Nothing goes live until you publish it on Veldramart.',
  ],
  start: 'Get started',
};

export const SIGN_IN = {
  heading: 'Sign In With Your Veldramart API Key',
  lead_on: 'On ',
  lead_click: ', click your picture at the top right, then ',
  lead_menu: 'Advanced › API key',
  lead_copy: ', and copy your key. If you downloaded it earlier, it\'s in ',
  lead_file: 'veldramart-api-key.txt',
  lead_rest:
    ' in your Downloads. Uploading needs a Paid plan. We keep the key in this computer\'s password store.',
  field_label: 'Veldramart API key',
  placeholder: 'Paste your API key',
  submit: 'Sign in',
  busy: 'Checking your key…',
};

export const SOURCE = {
  heading: 'Choose Where Your Products Are Now',
  lead: 'Pick one. You can come back and bring products from somewhere else later.',
  soon: 'Coming soon',
};

export const SOURCES: { id: SourceId; title: string; text: string }[] = [
  {
    id: 'tpt',
    title: 'My TpT export',
    text: 'The part files the Veldramart Ondrivo saved to your computer.',
  },
  {
    id: 'folder',
    title: 'A folder of my files',
    text: 'Your own folders of PDFs and cover pictures. We\'ll sort them into products.',
  },
  {
    id: 'shopify',
    title: 'My Shopify store',
    text: 'Sign in to Shopify and we\'ll bring over your products, pictures, and reviews.',
  },
  {
    id: 'etsy',
    title: 'My Etsy shop',
    text: 'Sign in to Etsy and we\'ll bring over your listings, pictures, and reviews.',
  },
];

export const ETSY_FILE_TEXT =
  'Download your listings file from Etsy, and we\'ll bring over your listings and pictures.';

export const NOT_IN_SHELL = 'This page works only inside the Veldramart Uploader program.';

// n with the seller's digit grouping, a space and the word, plural unless n is exactly 1.
export function count_label(n: number, word: string): string {
  return `${n.toLocaleString()} ${word}${n === 1 ? '' : 's'}`;
}

// A byte count in decimal units; halves go up.
export function format_bytes(n: number): string {
  if (n >= 1e11) return `${Math.round(n / 1e9)} GB`;
  if (n >= 1e9) return `${(Math.round(n / 1e8) / 10).toFixed(1)} GB`;
  if (n >= 1e6) return `${Math.round(n / 1e6)} MB`;
  if (n >= 1e3) return `${Math.round(n / 1e3)} KB`;
  return `${n} bytes`;
}
