// Renders the maker's logo for the page (src/ui/assets/corvana.png) with
// Debian's Chromium; run from tests/browser after `npm install`:
//   node tools/render-logo.mjs
import {chromium} from 'playwright-core';
import {readFileSync} from 'node:fs';
import {fileURLToPath} from 'node:url';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));
const svg = readFileSync(here('../../../assets/maker/corvana.svg'), 'utf8');
const browser = await chromium.launch({executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu']});
const page = await browser.newPage({viewport: {width: 240, height: 64}});
await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
await page.locator('svg').screenshot({path: here('../../../src/ui/assets/corvana.png'), omitBackground: true});
await browser.close();
