// A proof file whose capture time was changed after sealing, checked with
// its seal server running: the verdict is red, says in words what differs
// and reads the failed check as a failure, and offers no comparison with a
// file. The genuine proof file beside it lists the evidence it rests on, and
// the drawer of the sealed proof offers the evidence kit. Found by visible
// text and roles, not by the page's inner structure.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {join} from 'node:path';
import {
  startSealServer, makeHome, startVerimo, launchBrowser, openPage, anchoredProofFile, shot, write, goView,
} from './lib/harness.mjs';

let browser;
let seal;
let sealer;
let app;
let proofFile;
let hash;
let DICT;

before(async () => {
  seal = await startSealServer();
  sealer = makeHome(seal.url, 'en');
  app = await startVerimo(sealer);
  DICT = await (await fetch(app.origin + '/i18n.json')).json();
  proofFile = await anchoredProofFile(app, sealer);
  hash = JSON.parse(proofFile).file.hash;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.quit();
  await seal?.stop();
  sealer?.remove();
});

// A copy of the proof file whose bundle says the file was captured an hour
// earlier than it was.
function backdated() {
  const pf = JSON.parse(proofFile);
  pf.proof.capturedAt -= 3600 * 1000;
  return JSON.stringify(pf, null, 2);
}

// Chooses a proof file in the Verify view through the page's path dialog.
async function verifyProofFile(page, t, path) {
  await page.locator('button:visible', {hasText: t('btn.files')}).first().click();
  const ask = page.getByRole('dialog');
  await ask.getByRole('textbox').fill(path);
  await ask.getByRole('textbox').press('Enter');
}

for (const lang of ['en', 'de']) {
  test(`a backdated proof file is a red mismatch naming the capture time (${lang})`, async () => {
    const home = makeHome(seal.url, lang);
    const other = await startVerimo(home);
    try {
      const t = (key) => DICT[lang][key] ?? DICT.en[key];
      const page = await openPage(browser, other.url + '#verify');
      const path = join(home.files, 'deed.txt.verimo');
      write(path, backdated());
      await verifyProofFile(page, t, path);

      await page.getByText(t('v.mismatch.t'), {exact: true}).waitFor({timeout: 60000});
      const hero = page.locator('.hero').filter({hasText: t('v.mismatch.t')});
      const text = await hero.innerText();
      assert.ok(text.includes(t('mm.capturedAt')), text);
      // Red, and not the amber of an edited copy or the accent of a seal.
      const colour = await hero.evaluate((el) => getComputedStyle(el).borderTopColor);
      assert.equal(colour, 'rgb(229, 53, 45)');
      // The signature over the changed time no longer holds, in those words.
      await page.getByText(t('chk.sig.bad'), {exact: true}).waitFor();
      assert.equal(await page.getByText(t('chk.sig'), {exact: true}).count(), 0);
      // Nothing to compare a file with.
      assert.equal(await page.getByRole('button', {name: t('v.pickFile')}).count(), 0);
      assert.deepEqual(page.errors, []);
      await shot(page, `${lang}-verify-mismatch`, '.hero');
      await shot(page, `${lang}-verify-mismatch-checks`, '.checks');
      await page.close();
    } finally {
      await other.quit();
      home.remove();
    }
  });
}

test('the genuine proof file lists its checked evidence; the drawer offers the evidence kit', async () => {
  const t = (key) => DICT.en[key];
  const page = await openPage(browser, app.url + '#verify');
  const path = join(sealer.files, 'deed-copy.txt.verimo');
  write(path, proofFile);
  await verifyProofFile(page, t, path);

  const host = new URL(seal.url).host;
  await page.getByText(t('ev.server').replace('{host}', host), {exact: true}).waitFor({timeout: 60000});
  const checked = await page.locator('.evidence li[data-checked="1"]').allInnerTexts();
  assert.ok(checked.some((c) => c.startsWith(t('ev.anchor').split('{')[0])), checked.join('\n'));
  // The seal is anchored: the path leads to the anchored root.
  await page.getByText(t('chk.root'), {exact: true}).waitFor();
  await page.getByRole('button', {name: t('v.pickFile')}).waitFor();
  await shot(page, 'en-verify-proof-file-evidence', '.evidence');

  await goView(page, 'proofs');
  await page.locator('.prow', {hasText: 'deed.txt'}).first().click();
  const kit = page.getByRole('link', {name: t('act.evidence')});
  await kit.waitFor();
  const href = await kit.getAttribute('href');
  assert.ok(href.startsWith(`/api/proof/${hash}/evidence.zip?t=`), href);
  // The link alone is enough to get the kit: a zip file.
  const [status, magic] = await page.evaluate(async (h) => {
    const res = await fetch(h);
    const bytes = new Uint8Array(await res.arrayBuffer());
    return [res.status, String.fromCharCode(bytes[0], bytes[1])];
  }, href);
  assert.deepEqual([status, magic], [200, 'PK']);
  await shot(page, 'en-drawer-evidence-kit');
  assert.deepEqual(page.errors, []);
  await page.close();
});
