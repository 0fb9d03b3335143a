// The page says what it does: the mode switch tells what happens to a
// folder (and "each" means each file of a folder too), a stopped job with
// seals already made says how many were kept, and failures on this
// computer read as sentences of the page's language. Screenshots in
// English and German go to build/screenshots/.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {join} from 'node:path';
import {closeSync, ftruncateSync, openSync} from 'node:fs';
import {
  api, until, shot, shotWithToast, write, answerPath, goView, openSession, closeSession, textOf, setLanguage,
} from './lib/harness.mjs';

let seal, home, app, browser, page, DICT;

const tr = (lang, key, values) => textOf(DICT, lang, key, values);

before(async () => {
  ({seal, home, app, DICT, browser, page} = await openSession());
});

after(() => closeSession({browser, app, seal, home}));

const setLang = (lang) => setLanguage(app, page, lang);

async function sealFolder(dir) {
  await goView(page, 'seal');
  const before = new Set((await api(app, '/api/state')).jobs.map((j) => j.id));
  await page.click('[data-act="seal-folder"]');
  await answerPath(page, dir);
  return until(async () => (await api(app, '/api/state')).jobs.find((j) => !before.has(j.id) && j.kind === 'seal' &&
      (j.state === 'done' || j.state === 'failed')), 'the folder job to end');
}

test('the mode switch says what happens to a folder, and each file of a folder is sealed on its own', async () => {
  const dir = join(home.files, 'letters');
  write(join(dir, 'a.txt'), 'letter a');
  write(join(dir, 'b.txt'), 'letter b');
  await goView(page, 'seal');
  for (const [mode, key, proofs] of [['each', 'seal.mode.each.hint', 2], ['package', 'seal.mode.pkg.hint', 1]]) {
    await page.click(`[data-act="mode"][data-mode="${mode}"]`);
    await page.waitForFunction((t) => document.getElementById('modeHint').textContent === t, tr('en', key));
    for (const lang of ['en', 'de']) {
      await setLang(lang);
      assert.equal(await page.textContent('#modeHint'), tr(lang, key));
      await shot(page, `${lang}-seal-mode-${mode}`, '#modeHint');
    }
    await setLang('en');
    const job = await sealFolder(dir);
    assert.equal(job.proofsTotal, proofs, `${mode}: ${JSON.stringify(job)}`);
  }
});

test('a stopped job says what of it was kept', async () => {
  // Two small files and a large sparse one that hashes long enough to be
  // stopped.
  const dir = join(home.files, 'mixed');
  write(join(dir, '1-small.txt'), 'small one');
  write(join(dir, '2-small.txt'), 'small two');
  const fd = openSync(join(dir, '3-huge.img'), 'w');
  ftruncateSync(fd, 20 * 1024 ** 3);
  closeSync(fd);
  await goView(page, 'seal');
  await page.click('[data-act="mode"][data-mode="each"]');
  await page.click('[data-act="seal-folder"]');
  await answerPath(page, dir);
  const cancel = page.locator('.job.hl [data-act="job-cancel"]');
  await cancel.waitFor({timeout: 30000});
  await cancel.click();
  await page.waitForFunction(() => document.querySelector('.job.hl')?.dataset.state === 'failed', null, {timeout: 30000});
  const job = (await api(app, '/api/state')).jobs.find((j) => j.title === 'mixed');
  const kept = job.proofsTotal;
  const want = kept ? tr('en', 'job.canceledKept', {n: kept, total: 3}) : tr('en', 'job.canceledNone');
  assert.equal(await page.textContent('.job.hl > .meta'), want);
  assert.equal(await page.textContent('.job.hl .badge.none'), tr('en', 's.canceled'));
  for (const lang of ['en', 'de']) {
    await setLang(lang);
    await shot(page, `${lang}-job-canceled-kept`, '.job.hl');
  }
  await setLang('en');
});

test('failures on this computer are sentences in the page\'s language, the system\'s text a detail', async () => {
  await setLang('de');
  await goView(page, 'settings');
  await page.fill('#sServer', 'http://example.org');
  await page.click('[data-act="server-save"]');
  await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
  assert.equal(await page.textContent('#toast'), tr('de', 'err.l.https'));
  await shotWithToast(page, 'de-error-https');

  // A path that is gone when the job reads it.
  const gone = join(home.files, 'vanished.txt');
  await page.evaluate(() => document.getElementById('toast').classList.remove('show'));
  await goView(page, 'seal');
  await page.click('[data-act="seal-files"]');
  await answerPath(page, gone);
  await page.waitForFunction(() => document.getElementById('toast').classList.contains('show') ||
      document.querySelector('.job.hl .err-line'));
  const shown = await page.evaluate(() => (document.querySelector('.job.hl .err-line') ||
      document.getElementById('toast')).textContent);
  assert.ok(shown.startsWith(tr('de', 'err.l.notFound', {path: gone})), shown);
  assert.match(shown, /no such file or directory\)$/);
  await shotWithToast(page, 'de-error-missing');
  await setLang('en');
});
