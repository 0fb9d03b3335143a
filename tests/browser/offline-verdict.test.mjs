// With its seal server unreachable, a proof file that holds nothing this
// computer can check (no time stamp, no Bitcoin block) is "unverified":
// what it states about its anchoring is listed as a claim, with the
// transaction and root in full to look up, and never as "anchored".
// Found by visible text and roles, not by the page's inner structure.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {join} from 'node:path';
import {
  startSealServer, makeHome, startVerimo, launchBrowser, openPage, anchoredProofFile, shot, write,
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
    proofFile = await anchoredProofFile(app, sealer);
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
      // What a person needs to look the anchoring up on the chain, in full.
      for (const value of [proof.batch.txHash, proof.root])
        await page.getByText(value, {exact: true}).first().waitFor();
      const body = await page.locator('body').innerText();
      // The anchoring, the signer and the capture time are claims.
      const claims = await page.locator('.evidence li[data-checked="0"]').allInnerTexts();
      const anchor = t('ev.anchor.claim').split('{')[0];
      assert.ok(claims.some((c) => c.startsWith(anchor)), claims.join('\n'));
      assert.ok(claims.some((c) => c.startsWith(t('ev.device_clock.claim').split('{')[0])), claims.join('\n'));
      assert.ok(body.includes(t('ev.none')));
      assert.equal(await page.locator('.evidence li[data-checked="1"]').count(), 0);
      // Grouped as the language writes numbers.
      const digits = String(proof.batch.blockHeight).split('').join("[.,'’\\s\\u202f\\u00a0]?");
      assert.match(claims.join('\n'), new RegExp(digits), 'the block height is in the claim');
      // Nor the note that the proof file was checked against the server.
      assert.equal(body.includes(t('v.verimoOnly')), false);
      // Never an "anchored" verdict: nothing was checked.
      assert.equal(await page.locator('.hero-anchored').count(), 0);
      assert.deepEqual(page.errors, []);
      await shot(page, `${lang}-verify-offline-proof`);
      await page.close();
    } finally {
      await app.quit();
      home.remove();
    }
  });
}
