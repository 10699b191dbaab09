// The marketplace's website, fixed when the page is built.
declare const __VD_SITE_URL__: string;

export const SITE_URL: string = __VD_SITE_URL__;
export const SITE_HOST: string = new URL(SITE_URL).host;
