// The Windows build's page, served by Verimo.exe under Wine and driven from
// the Linux Chromium against the Linux development seal server: the state,
// a seal by upload, its verification, the settings, in two languages and a
// narrow window. Run by scripts/windows/test with VERIMO_EXE (the Windows
// program), VERIMO_WRAP (wine64) and the Wine environment; the file name
// keeps it out of the Linux run of the browser tests.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {
  startSealServer, makeHome, startVerimo, launchBrowser, openPage, tokenUrl, api, shot, goView,
} from './lib/harness.mjs';

let seal;
let home;
let app;
let browser;
let page;
let DICT;

before(async () => {
  assert.ok(process.env.VERIMO_EXE && process.env.VERIMO_WRAP, 'VERIMO_EXE and VERIMO_WRAP name the program and Wine');
  seal = await startSealServer();
  home = makeHome(seal.url, 'en');
  app = await startVerimo(home);
  DICT = await (await fetch(app.origin + '/i18n.json')).json();
  browser = await launchBrowser();
  page = await openPage(browser, app.url);
});

after(async () => {
  await browser?.close();
  await app?.quit();
  await seal?.stop();
  home?.remove();
});

// Drops files on a drop zone as the desktop hands them over: plain files,
// without folder entries.
async function dropFiles(p, zoneId, files) {
  await p.evaluate(({zoneId, files}) => {
    const dt = new DataTransfer();
    for (const [name, text] of Object.entries(files)) dt.items.add(new File([text], name));
    const zone = document.getElementById(zoneId);
    for (const type of ['dragenter', 'dragover', 'drop']) {
      zone.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: dt}));
    }
  }, {zoneId, files});
}

const CONTRACT = 'the contract, signed on Monday\n';

test('the page of the Windows program shows its state, the install note among it', async () => {
  const st = await api(app, '/api/state');
  assert.equal(st.platform, 'windows');
  assert.match(st.dataDir, /^Z:\\/, 'the data folder the Windows way');
  assert.match(await page.textContent('#versionLine'), /^v3\.0\.0 · [0-9a-f]{8}$/);
  // Not installed yet: the page suggests it.
  await page.locator('#banner:not([hidden])').waitFor();
  await shot(page, 'en-home');
});

test('a dropped file is uploaded and sealed, and the same bytes verify as sealed', async () => {
  await goView(page, 'seal');
  await dropFiles(page, 'sealDrop', {'contract.txt': CONTRACT});
  await page.waitForFunction(() => {
    const card = [...document.querySelectorAll('.job')].find((c) => c.querySelector('.title')?.textContent === 'contract.txt');
    return card && [...card.querySelectorAll('.step')].every((s) => s.dataset.state === 'done');
  }, null, {timeout: 60000});
  await shot(page, 'en-seal-uploaded', '.job.hl');

  await goView(page, 'verify');
  await dropFiles(page, 'verifyDrop', {'copy of contract.txt': CONTRACT});
  await page.waitForFunction(() => document.querySelector('#vresult .vcard')?.dataset.verdict, null, {timeout: 60000});
  assert.equal(await page.getAttribute('#vresult .vcard', 'data-verdict'), 'anchored');
  await shot(page, 'en-verify-match');
});

test('the settings show the Windows folders, in English and in German, wide and narrow', async () => {
  await goView(page, 'settings');
  await page.waitForFunction(() => document.getElementById('devId').textContent.length === 32);
  assert.match((await api(app, '/api/state')).installPath, /^C:\\users\\[^\\]+\\AppData\\Local\\Programs\\Verimo$/i);
  await shot(page, 'en-settings');
  await page.selectOption('#langSet', 'de');
  await page.waitForFunction(() => document.documentElement.lang === 'de');
  assert.equal(await page.locator('.nav a[data-view="seal"] .nav-label').textContent(), DICT.de['nav.seal']);
  await shot(page, 'de-settings');
  await goView(page, 'proofs');
  await page.locator('.prow').first().waitFor();
  await shot(page, 'de-proofs');

  const narrow = await openPage(browser, tokenUrl(app, 'seal'), {width: 820, height: 760});
  await narrow.waitForFunction(() => document.documentElement.lang === 'de');
  await shot(narrow, 'de-narrow-seal');
  await narrow.close();
  assert.deepEqual([...page.errors, ...narrow.errors], []);
  assert.deepEqual([...page.consoleErrors, ...narrow.consoleErrors], []);
});
