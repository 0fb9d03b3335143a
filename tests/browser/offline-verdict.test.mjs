// With the seal server unreachable and nothing else checked on this
// computer (no time stamp, no Bitcoin block), a complete, anchored proof
// file is not accepted on its own word: the Verify view says it could not be
// verified, never "anchored". Found by visible text and roles, not by the
// page's inner structure.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {join} from 'node:path';
import {readFileSync, readdirSync} from 'node:fs';
import {
  startSealServer, makeHome, startVerimo, launchBrowser, openPage, api, until, shot, write,
} from './lib/harness.mjs';

let browser;
let proofFile;
let proof;
let DICT;

before(async () => {
  // Seal and anchor a file (and a companion, so the batch has a Merkle path).
  const seal = await startSealServer();
  const sealer = makeHome(seal.url, 'en');
  const app = await startVerimo(sealer);
  try {
    DICT = await (await fetch(app.origin + '/i18n.json')).json();
    write(join(sealer.files, 'deed.txt'), 'the deed of the house\n');
    write(join(sealer.files, 'other.txt'), 'sealed in the same batch\n');
    await api(app, '/api/seal', {method: 'POST',
      body: {paths: [join(sealer.files, 'deed.txt'), join(sealer.files, 'other.txt')], mode: 'each'}});
    proofFile = await until(() => {
      for (const name of readdirSync(join(sealer.data, 'proofs'))) {
        if (!name.endsWith('.verimo')) continue;
        const text = readFileSync(join(sealer.data, 'proofs', name), 'utf8');
        const pf = JSON.parse(text);
        if (pf.file.name === 'deed.txt' && pf.proof && pf.proof.batch && pf.proof.batch.txHash) return text;
      }
      return null;
    }, 'the proof file of deed.txt to be anchored', 60000);
    proof = JSON.parse(proofFile).proof;
  } finally {
    await app.quit();
    await seal.stop();
    sealer.remove();
  }
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

for (const lang of ['en', 'de']) {
  test(`an anchored proof file without the server is not verified (${lang})`, async () => {
    const home = makeHome('http://127.0.0.1:9', lang);  // nothing listens there
    const app = await startVerimo(home);
    try {
      const page = await openPage(browser, app.url + '#verify');
      const t = (key) => DICT[lang][key] ?? DICT.en[key];
      const path = join(home.files, 'deed.txt.verimo');
      write(path, proofFile);
      await page.locator('button:visible', {hasText: t('btn.files')}).first().click();
      const ask = page.getByRole('dialog');
      await ask.getByRole('textbox').fill(path);
      await ask.getByRole('textbox').press('Enter');

      await page.getByText(t('v.offline.t'), {exact: true}).waitFor({timeout: 60000});
      // Never an "anchored" verdict: nothing was checked.
      assert.equal(await page.getByText(t('v.ok.t'), {exact: true}).count(), 0);
      assert.equal(await page.getByText(t('v.proofAnchored.t'), {exact: true}).count(), 0);
      assert.deepEqual(page.errors, []);
      await shot(page, `${lang}-verify-offline-proof`);
      await page.close();
    } finally {
      await app.quit();
      home.remove();
    }
  });
}
