// Checks the built page before it is embedded: one page with a module script and no inline
// script or style, one script, one style sheet, the 38 font files and nothing else, no remote
// address beyond the site's own and the strings React carries, and no eval or Function.
// Usage: node check-dist.mjs DIST_DIR SITE_URL
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

const [dist, site_url] = process.argv.slice(2);
const problems = [];
const fail = (text) => problems.push(text);

const page = readFileSync(join(dist, 'index.html'), 'utf8');
const scripts = [...page.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
if (scripts.length !== 1) fail(`index.html has ${scripts.length} scripts, not 1`);
for (const [, attributes, body] of scripts) {
  if (!/\btype="module"/.test(attributes) || !/\bsrc="\/assets\/[^"]+\.js"/.test(attributes)) {
    fail(`index.html script is not a module from /assets/: ${attributes}`);
  }
  if (body.trim() !== '') fail('index.html has an inline script');
}
if (/<style\b/i.test(page) || /\sstyle=/i.test(page)) fail('index.html has a style element or attribute');
if (!/<link rel="stylesheet"[^>]*href="\/assets\/[^"]+\.css"/.test(page)) fail('index.html has no style sheet from /assets/');

const top = readdirSync(dist).sort();
if (top.join(',') !== 'assets,index.html') fail(`dist holds ${top.join(', ')}`);
const assets = readdirSync(join(dist, 'assets')).filter((name) => statSync(join(dist, 'assets', name)).isFile());
const by_ending = (ending) => assets.filter((name) => name.endsWith(ending));
const fonts = assets.filter((name) => /^(inter|ibm-plex-serif)-[a-z-]+-(400|600)-normal-[A-Za-z0-9_-]{8}\.woff2?$/.test(name));
if (by_ending('.js').length !== 1) fail(`${by_ending('.js').length} scripts in assets`);
if (by_ending('.css').length !== 1) fail(`${by_ending('.css').length} style sheets in assets`);
if (fonts.length !== 38) fail(`${fonts.length} font files in assets, not 38`);
if (assets.length !== 40) fail(`assets holds ${assets.length} files, not 40`);

const allowed = [site_url, 'http://www.w3.org/', 'https://react.dev/errors/'];
for (const name of ['index.html', ...by_ending('.js').map((n) => `assets/${n}`), ...by_ending('.css').map((n) => `assets/${n}`)]) {
  const text = readFileSync(join(dist, name), 'utf8');
  for (const [address] of text.matchAll(/(?:https?|wss?|ftp):\/\/[^\s"'`)<>]*/gi)) {
    if (!allowed.some((start) => address.startsWith(start))) fail(`${name} names ${address}`);
  }
  if (name.endsWith('.js') && /\beval\s*\(|\bnew\s+Function\s*\(/.test(text)) fail(`${name} uses eval or Function`);
}

const css = readFileSync(join(dist, 'assets', by_ending('.css')[0] ?? ''), 'utf8');
for (const font of fonts) if (!css.includes(`/assets/${font}`)) fail(`the style sheet does not name ${font}`);

if (problems.length > 0) {
  for (const problem of problems) console.error(`check-dist: ${problem}`);
  process.exit(1);
}
console.log(`check-dist: ${dist} is fine (${assets.length} assets)`);
