// An edited copy of a sealed file, verified under another name, offers the
// sealed original it shares most chunks with ("3 of 4"); its Compare runs
// the chunk comparison with that proof, whose headline counts unchanged
// chunks. A re-saved copy of a sealed image lists the original by name,
// thumbnail and date, in words ("very similar"), and opens its proof.
// Found by visible text and roles, not by the page's inner structure.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {join} from 'node:path';
import {deflateSync, crc32} from 'node:zlib';
import {
  startSealServer, makeHome, startVerimo, launchBrowser, openPage, answerPath, api, until, shot, write,
} from './lib/harness.mjs';

const MiB = 1048576;

let browser;
let seal;
let DICT;

before(async () => {
  seal = await startSealServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await seal?.stop();
});

// Text of three and a half MiB: four chunks.
function draft() {
  const lines = [];
  for (let i = 0, n = 0; n < 3.5 * MiB; i++) {
    lines.push(`Chapter ${i >> 8}, paragraph ${i & 255}: ${'words '.repeat(20)}\n`);
    n += lines[i].length;
  }
  return lines.join('').slice(0, 3.5 * MiB);
}

// A PNG of smooth shapes; `shift` brightens it a little, as a re-save would.
function png(shift) {
  const w = 96;
  const h = 72;
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const o = y * (w * 3 + 1) + 1 + x * 3;
      const d = Math.hypot(x - 30, y - 36) < 20 ? 200 : 40;
      raw[o] = Math.min(255, d + shift);
      raw[o + 1] = Math.min(255, ((x * 255) / w + shift) | 0);
      raw[o + 2] = Math.min(255, ((y * 255) / h + shift) | 0);
    }
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// Verifies a file through the page's path dialog.
async function verifyFile(page, t, path) {
  await page.locator('button:visible', {hasText: t('btn.files')}).first().click();
  await answerPath(page, path);
}

for (const lang of ['en', 'de']) {
  test(`an edited copy finds its sealed original, a re-saved image its look-alike (${lang})`, async () => {
    const home = makeHome(seal.url, lang);
    const app = await startVerimo(home);
    try {
      DICT ??= await (await fetch(app.origin + '/i18n.json')).json();
      const t = (key, vals = {}) => (DICT[lang][key] ?? DICT.en[key]).replace(/\{(\w+)\}/g, (m, k) => vals[k] ?? m);
      const text = draft();
      write(join(home.files, 'thesis-draft.txt'), text);
      write(join(home.files, 'photo.png'), png(0));
      await api(app, '/api/seal', {method: 'POST', body: {paths: [join(home.files, 'thesis-draft.txt'),
        join(home.files, 'photo.png')], mode: 'each'}});
      // Both seals received by the server, so that it knows the image.
      await until(async () => {
        const r = await api(app, '/api/proofs?limit=10');
        return r.total === 2 && r.items.every((p) => p.status !== 'queued');
      }, 'both seals to be received', 60000);

      // 20 bytes of the second MiB changed, under another name.
      const edited = Buffer.from(text);
      for (let i = 0; i < 20; i++) edited[MiB + 400 + i] ^= 0x20;
      write(join(home.files, 'thesis-draft-edited.txt'), edited);
      write(join(home.files, 'photo-copy.png'), png(3));

      const page = await openPage(browser, app.url + '#verify');
      await verifyFile(page, t, join(home.files, 'thesis-draft-edited.txt'));
      await page.getByRole('heading', {name: t('v.cands')}).waitFor({timeout: 60000});
      const line = page.locator('li').filter({hasText: 'thesis-draft.txt'});
      const said = await line.innerText();
      // "…, shares 3 of 4 chunks of 1 MiB; the differences lie between …"
      const shares = t('v.cand', {same: '3', n: '4'}).split('{date}')[1].split('{from}')[0];
      assert.ok(said.includes(shares), said);
      assert.ok(!(await page.locator('.vcard').innerText()).includes('%'));
      await shot(page, `${lang}-verify-candidates`, '.cands');

      // Compare: the chunk comparison with that proof.
      await line.getByRole('button', {name: t('v.compare')}).click();
      const head = t('cv.chunksAt', {same: '3', n: '4', from: '', to: ''}).split(';')[0];
      await page.getByRole('heading', {name: head}).waitFor({timeout: 60000});
      await shot(page, `${lang}-verify-compared`, '.partial');

      await verifyFile(page, t, join(home.files, 'photo-copy.png'));
      await page.getByRole('heading', {name: t('v.similar')}).waitFor({timeout: 60000});
      const look = page.locator('ul.similar li').first();
      const seen = await look.innerText();
      assert.ok(seen.includes('photo.png'), seen);
      assert.ok(seen.includes(t('v.sim.very')) || seen.includes(t('v.sim.some')), seen);
      assert.ok(!seen.includes('Δ') && !seen.includes('/256'), seen);
      await until(() => look.locator('img.thumb').evaluate((img) => img.complete && img.naturalWidth > 0).catch(() => false),
        'the thumbnail to load');
      await shot(page, `${lang}-verify-similar`, 'ul.similar');
      // The name opens the sealed image's proof.
      await look.getByRole('button', {name: 'photo.png'}).click();
      await page.locator('#drawerTitle', {hasText: 'photo.png'}).waitFor();
      assert.deepEqual(page.errors, []);
    } finally {
      await app.quit();
      home.remove();
    }
  });
}
