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
  show_details: 'Show details',
  hide_details: 'Hide details',
  saving: 'Saving…',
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

// The text after the last "/" or "\" of a path.
export function file_name_of(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.slice(cut + 1);
}

// Cents as dollars with two decimals, by integer arithmetic; empty for none.
export function format_cents(cents: number | null | undefined): string {
  if (cents === null || cents === undefined || !Number.isFinite(cents)) return '';
  const whole = Math.round(cents);
  const sign = whole < 0 ? '-' : '';
  const abs = Math.abs(whole);
  return `${sign}${Math.floor(abs / 100)}.${String(abs % 100).padStart(2, '0')}`;
}

const PRICE_TEXT = /^\+?(\d*)(?:\.(\d*))?$/;

// A typed price in cents, or null. The digits are rounded as text, half up, so "1.005" is 101;
// a price beyond a safe integer is none, as the program could not take it back.
export function parse_price(text: string): number | null {
  const rest = text.replace(/[$,\s]/g, '');
  if (rest === '') return null;
  const parts = PRICE_TEXT.exec(rest);
  if (!parts) return null;
  const whole = parts[1] ?? '';
  const fraction = parts[2] ?? '';
  if (whole === '' && fraction === '') return null;
  // More than 16 whole digits is beyond a safe integer of cents whatever they are.
  const digits = whole.replace(/^0+/, '');
  if (digits.length > 16) return null;
  let cents = BigInt((digits || '0') + (fraction + '00').slice(0, 2));
  if ((fraction[2] ?? '0') >= '5') cents += 1n;
  if (cents > BigInt(Number.MAX_SAFE_INTEGER)) return null;
  return Number(cents);
}

// Seconds since 1970 as the seller's local date; empty for 0 or none.
export function format_date(seconds: number | null | undefined): string {
  if (!seconds) return '';
  return new Date(seconds * 1000).toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

function one_decimal(n: number, unit: number): string {
  return (Math.round((n * 10) / unit) / 10).toFixed(1);
}

// A file's size: one decimal for MB and GB, whole KB below, at least 1 KB.
export function format_file_size(bytes: number): string {
  if (bytes >= 1e9) return `${one_decimal(bytes, 1e9)} GB`;
  if (bytes >= 1e6) return `${one_decimal(bytes, 1e6)} MB`;
  return `${Math.max(1, Math.round(bytes / 1e3))} KB`;
}

export const SHOPIFY_DOMAIN = 'myshopify.com';

export function shopify_progress_text(progress: { step: string; done: number; total: number }): string {
  if (progress.step === 'products') {
    return progress.done !== 0 ? `Reading your products… ${progress.done} so far` : 'Reading your products…';
  }
  return `Saving pictures… ${progress.done} of ${progress.total}`;
}

export function etsy_progress_text(progress: { step: string; done: number; total: number }): string {
  switch (progress.step) {
    case 'listings':
      return progress.done !== 0 ? `Reading your listings… ${progress.done} so far` : 'Reading your listings…';
    case 'files':
      return `Looking at each listing's files… ${Math.round(progress.done / 10)}%`;
    case 'reviews':
      return 'Reading your reviews…';
    case 'pictures':
      return `Saving pictures… ${progress.done} of ${progress.total}`;
    default:
      return '';
  }
}

export const BASIC_GRADES = ['PREK', 'K', '1', '2', '3', '4', '5', '6', '7', '8', '9', '10', '11', '12'];

export const GRADE_LABELS: Record<string, string> = {
  PREK: 'Pre-K',
  K: 'K',
  COLLEGE: 'College',
  UNDERGRADUATE: 'Undergraduate',
  POST_GRADUATE: 'Graduate',
  HIGHER: 'Higher Ed',
  ADULT: 'Adult',
  HOMESCHOOL: 'Homeschool',
  STAFF: 'Staff',
  NOT_SPECIFIC: 'Not Grade Specific',
};

export function grade_label(code: string): string {
  return Object.hasOwn(GRADE_LABELS, code) ? GRADE_LABELS[code]! : code;
}

export const PICK = {
  choose_folder: 'Choose folder',
  folder_busy: 'Looking through your files…',
  folder_heading: 'Choose the Folder With Your Products',
  folder_lead_1:
    'Pick the folder that holds your products. Give each product its own folder with the file you sell (a PDF or zip) and its cover picture. A folder named for a subject, like ',
  folder_lead_bold: 'Math',
  folder_lead_2: ', can hold several product folders.',
  folder_facts: [
    'We use the picture named like the folder, or with "cover" in its name, as the cover.',
    ['Other pictures, and pictures in a ', 'previews', ' or ', 'thumbs', ' folder, become preview pictures.'],
    'When there are several versions of a file, we pick the newest, and you can change it.',
  ] as const,
  export_heading: 'Find Your Ondrivo Files',
  export_lead_1: "Choose the folder where the Ondrivo saved your export. It's usually ",
  export_lead_bold: 'Downloads',
  export_lead_2: '. The files are named like',
  export_lead_code: 'veldramart-export-yourstore-part-01.zip',
  export_lead_3: '. Leave them zipped.',
  stop_waiting: 'Stop waiting',
  shopify_heading: 'Connect Your Shopify Store',
  shopify_lead:
    "Type your Shopify store name, then sign in to Shopify in your web browser. We only read your products and pictures. We can't change anything in your store.",
  shopify_field: 'Shopify store name',
  shopify_placeholder: 'yourstore',
  shopify_hint_1: "It's the name in your Shopify admin's web address, like ",
  shopify_hint_bold: 'yourstore',
  shopify_waiting: 'Finish signing in to Shopify in your web browser, then come back here.',
  shopify_connect: 'Connect Shopify',
  shopify_connected_1: 'Connected to ',
  shopify_connected_2:
    ". Shopify doesn't share the files you sell, so choose the folder on this computer where you keep them. We'll match each product to its file by name, and you can change any match.",
  shopify_facts: [
    "We bring each product's title, description, price, and pictures from Shopify.",
    'Products that ship as physical items start left out. Veldramart sells downloads only.',
    'You can add your reviews on the next screen from a Judge.me reviews export.',
  ],
  shopify_other: 'Use a different store',
  shopify_busy: 'Bringing your products…',
  etsy_heading: 'Connect Your Etsy Shop',
  etsy_lead:
    "Sign in to Etsy in your web browser and allow Veldramart to read your shop. We only read your listings, pictures, and reviews. We can't change anything in your shop.",
  etsy_waiting: 'Finish signing in to Etsy in your web browser, then come back here.',
  etsy_connect: 'Connect Etsy',
  etsy_connected_1: 'Connected to ',
  etsy_no_shop: 'your Etsy shop',
  etsy_connected_2:
    ". Etsy doesn't share the files you sell, so choose the folder on this computer where you keep them. We'll find each listing's file by its name and size, and you can change any match.",
  etsy_facts: [
    "We bring each listing's title, description, price, pictures, and reviews from Etsy.",
    'Listings that ship as physical items start left out. Veldramart sells downloads only.',
    'Etsy doesn\'t share reviewers\' names, so reviews show "Teacher" as the reviewer.',
  ],
  etsy_other: 'Use a different shop',
  etsy_busy: 'Bringing your listings…',
  file_heading: 'Bring Your Etsy Listings',
  file_lead:
    "Etsy lets you download a file of your listings. We use it to bring over each listing's title, description, price, tags, and pictures.",
  file_facts: [
    "Etsy's file doesn't include your file names, so we match each listing to a file by its title. You can change any match.",
    "Etsy's file doesn't include reviews, so reviews stay on Etsy.",
  ],
  file_steps: [
    ['On Etsy, open ', 'Shop Manager', ', then ', 'Settings', ', then ', 'Options', '.'],
    ['Open the ', 'Download Data', ' tab and click ', 'Download CSV', ' under "Currently for Sale Listings."'],
    ['Choose that file below, then choose the folder on this computer where you keep the files you sell.'],
  ] as const,
  file_chosen: 'Listings file: ',
  file_choose: 'Choose listings file',
  file_choose_other: 'Choose a different file',
};

export const DIALOG_FILTERS = {
  listings: { name: 'Etsy listings file', extensions: ['csv'] },
  reviews: { name: 'Reviews export', extensions: ['csv'] },
  pictures: { name: 'Pictures', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp'] },
  sold: {
    name: 'Files you sell',
    extensions: ['pdf', 'zip', 'pptx', 'ppt', 'docx', 'doc', 'xlsx', 'xls', 'pub', 'key', 'pages', 'notebook', 'flipchart'],
  },
};

export const PRODUCTS = {
  heading: 'Look Over Your Products',
  found: 'We found ',
  in_your: ' in your ',
  etsy_shop: 'Etsy shop',
  shopify_store: 'Shopify store',
  matched: ' and matched them to the files in ',
  store_rest: '. Check each one and fix anything marked in red. Your files stay where they are.',
  in_folder: ' in ',
  folder_rest:
    '. Check each one and fix anything marked in red. Your files stay where they are; nothing is moved or copied.',
  currency_1: 'Your ',
  currency_2: ' prices are in ',
  currency_3: '. Veldramart prices are in US dollars, so check each price.',
  setup: 'Set Up Your Store',
  store: 'Store',
  choose_store: 'Choose your store',
  store_placeholder: "Your store's name",
  every_price: 'Price for Every Product',
  every_price_hint: "You can change any product's price below, and again on Veldramart.",
  banner: 'Store Banner (Optional)',
  none: 'None',
  choose_picture_link: 'Choose a picture',
  remove: 'Remove',
  reviews_heading: 'Bring Your Reviews',
  reviews_text_1: 'Shopify keeps reviews in a reviews app. In Judge.me, open ',
  reviews_text_bold: 'Settings › Import/Export',
  reviews_text_2: " and export your reviews, then choose that file here. Reviewers' emails are never brought.",
  no_reviews: 'No reviews yet',
  choose_reviews: 'Choose the reviews file',
  choose_other_reviews: 'Choose a different file',
  show_only: ' Show only these',
  bulk_label: 'Subject for products without one',
  use_it: 'Use It',
  next_busy: 'Getting your products ready…',
  cover_of: (title: string) => `Cover of ${title}`,
  cover_label: 'Cover picture',
  choose_cover: 'Choose a cover',
  choose_picture: 'Choose a picture…',
  bring: ' Bring this product',
  this_folder: 'This folder',
  title: 'Title',
  subject: 'Subject',
  choose_subject: 'Choose a subject',
  price: 'Price',
  type: 'Type',
  digital: 'Digital Download',
  grades: 'Grades',
  more: 'More',
  sold: 'File You Sell',
  choose_sold: 'Choose the file you sell',
  best_match: ' (best match)',
  newest: ' (newest)',
  choose_file: 'Choose a file…',
  no_previews: 'No preview pictures',
  description: 'Edit the Description',
  description_hint: 'You can also format it later on Veldramart.',
  no_cover: 'No cover',
  bad_picture: "Can't show this picture",
};

export function products_lead_count(n: number): string {
  return `${n.toLocaleString()} ${n === 1 ? 'product' : 'products'}`;
}

export function need_count_text(n: number): string {
  return n === 1 ? `${n} product needs you` : `${n} products need you`;
}

export function ready_count_text(n: number): string {
  return n === 1 ? `${n} product is ready` : `${n} products are ready`;
}

export function bulk_first_text(k: number): string {
  return `Subject for the ${k} without one`;
}

export function subject_first_text(subject_folder: string | null): string {
  return subject_folder ? `Choose (folder: ${subject_folder})` : PRODUCTS.choose_subject;
}

export function reviews_ready_text(n: number): string {
  if (n === 0) return PRODUCTS.no_reviews;
  return n === 1 ? `${n} review ready` : `${n} reviews ready`;
}

export function reviews_found_lines(added: number, unmatched: number): string[] {
  const lines = [
    added === 1 ? `We found ${added} review for your products.` : `We found ${added} reviews for your products.`,
  ];
  if (unmatched !== 0) {
    lines.push(
      unmatched === 1
        ? `${unmatched} review is for products that aren't in your Shopify store anymore, so it stays behind.`
        : `${unmatched} reviews are for products that aren't in your Shopify store anymore, so they stay behind.`,
    );
  }
  return lines;
}

export function skipped_summary(n: number): string {
  return `We skipped ${n.toLocaleString()} ${n === 1 ? 'folder' : 'folders'} with nothing to sell in ${n === 1 ? 'it' : 'them'}`;
}

export function folder_line_text(folder: string, store_source: string | null, source: string): string {
  if (store_source === null) return folder === '.' ? PRODUCTS.this_folder : folder;
  if (source === 'etsy') {
    return folder.startsWith('row-')
      ? `On ${store_source}: row ${folder.slice(4)} of your listings file`
      : `On ${store_source}: listing ${folder}`;
  }
  return `On ${store_source}: ${folder}`;
}

export function previews_text(previews: number, pdf: string | null, video: string | null): string {
  let text = previews === 0 ? PRODUCTS.no_previews : previews === 1 ? '1 preview picture' : `${previews} preview pictures`;
  if (pdf) text += ` · preview PDF ${file_name_of(pdf)}`;
  if (video) text += ` · preview video ${file_name_of(video)}`;
  return text;
}

export function sold_choice_text(choice: { path: string; size: number; modified: number }): string {
  return `${file_name_of(choice.path)} · ${format_file_size(choice.size)} · edited ${format_date(choice.modified)}`;
}

export const CHECK = {
  plain_heading: "We Didn't Find an Ondrivo Export Here",
  plain_lead_1: 'This folder has no files named like ',
  plain_lead_code: 'veldramart-export-…-part-01.zip',
  plain_lead_2: '. Choose the folder where the Ondrivo saved them, usually Downloads.',
  fix: 'Fix ',
  thing: 'Thing',
  subjects_heading: 'Choose a Few Subjects',
  clean_heading: 'Everything Checks Out',
  part: 'part',
  in: ' in ',
  products: 'products',
  bundles: 'bundles',
  reviews: 'reviews',
  file: 'file',
  fix_tpt: 'Fix these in the Ondrivo and export again, or ask Veldramart support for help.',
  fix_other: 'Go back to your products to fix these, or ask Veldramart support for help.',
  subjects_1: "TpT had subjects that Veldramart doesn't use, so pick the closest one for ",
  subjects_one: 'this product',
  subjects_3: ". We've filled in a guess where we could.",
  choose_subject: 'Choose a subject',
  note: 'note',
  notes_rest: ' about your export',
  check_again: 'Check again',
  save_subjects: 'Save subjects',
  next_busy: 'Checking…',
};

export function subjects_many_text(n: number): string {
  return `these ${n} products`;
}

export const AGREE = {
  skipped_heading: "Your Reviews Can't Come This Time",
  skipped_1: 'Your ',
  review: 'review',
  skipped_2: ' stay in your export, so you can add them in a later upload.',
  upload_mine: 'Upload my products',
  heading_1: 'Bring Your ',
  heading_review: 'Review',
  heading_2: ' Too',
  lead: 'Veldramart can import your reviews once you agree to these terms. Your products upload either way.',
  type_1: 'Type ',
  words: 'I agree',
  type_2: ' to bring your reviews',
  without: 'Upload without reviews',
  agree: 'Agree and continue',
};

// Unicode White_Space, as the program trims the typed words (JS trim() differs: it strips
// U+FEFF and keeps U+0085).
const WHITE_SPACE = /^\p{White_Space}$/u;

export function trim_white_space(text: string): string {
  let start = 0;
  let end = text.length;
  while (start < end && WHITE_SPACE.test(text[start]!)) start += 1;
  while (end > start && WHITE_SPACE.test(text[end - 1]!)) end -= 1;
  return text.slice(start, end);
}

export const UPLOAD = {
  done_heading: 'Your Products Are on Veldramart',
  product: 'product',
  bundle: 'bundle',
  review: 'review',
  file: 'file',
  note: 'note',
  done_rest: ' arrived as drafts. Open your store on Veldramart to look them over and publish.',
  notes_rest: ' from the upload',
  open_site: 'Open Veldramart',
  running_heading: 'Uploading Your Products',
  paused_heading: 'Upload Paused',
  start_heading: 'Start Your Upload',
  running_lead:
    'You can keep using your computer. If the internet drops or the computer sleeps, we carry on from where we stopped.',
  in_all: ' in all.',
  with_reviews: ' Your reviews come too.',
  pause: 'Pause',
  resume: 'Resume upload',
  start: 'Start upload',
};

export function sending_text(file: string): string {
  return `Sending ${file}`;
}

// "{done} of {total} · {files done} of {files}"
export function upload_counts_text(progress: {
  done_bytes: number;
  total_bytes: number;
  done_files: number;
  total_files: number;
}): string {
  return `${format_bytes(progress.done_bytes)} of ${format_bytes(progress.total_bytes)} · ${progress.done_files.toLocaleString()} of ${count_label(progress.total_files, UPLOAD.file)}`;
}

// The whole part of 100 × done / total, at most 100; 0 without a total.
export function percent_of(progress: { done_bytes: number; total_bytes: number } | null): number {
  if (!progress || !(progress.total_bytes > 0)) return 0;
  return Math.min(100, Math.floor((100 * progress.done_bytes) / progress.total_bytes));
}
