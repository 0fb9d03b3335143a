// The page against a real instance and the development seal server, in
// Debian's Chromium. The cases run in order on one instance: later ones use
// the proofs the earlier ones made.
import {test, before, after, beforeEach} from 'node:test';
import assert from 'node:assert/strict';
import {join} from 'node:path';
import {mkdirSync} from 'node:fs';
import {
  startSealServer, makeHome, startVerimo, runVerimo, launchBrowser, openPage, tokenUrl, api, until, shot, write,
  shotWithToast,
  answerPath, goView,
} from './lib/harness.mjs';
import {readFileSync} from 'node:fs';

let seal;
let home;
let app;
let browser;
let page;
let DICT;

const VIEWS = ['seal', 'proofs', 'watch', 'verify', 'settings'];
const tr = (lang, key) => DICT[lang][key] ?? DICT.en[key];

before(async () => {
  seal = await startSealServer();
  home = makeHome(seal.url, 'en');
  app = await startVerimo(home);
  DICT = await (await fetch(app.origin + '/i18n.json')).json();
  browser = await launchBrowser();
  page = await openPage(browser, app.url);
});

// A case that failed with the drawer open must not block the next one.
beforeEach(async () => {
  if (page && !(await page.isHidden('#drawer'))) await page.click('#drawer .drawer-close');
});

after(async () => {
  await browser?.close();
  await app?.quit();
  await seal?.stop();
  home?.remove();
});

// The states of the four steps of the job card with that title.
async function stepsOf(p, title) {
  return p.evaluate((t) => {
    const card = [...document.querySelectorAll('.job')].find((c) => c.querySelector('.title')?.textContent === t);
    return card ? [...card.querySelectorAll('.step')].map((s) => s.dataset.state) : null;
  }, title);
}

async function waitAnchored(p, title) {
  await p.waitForFunction((t) => {
    const card = [...document.querySelectorAll('.job')].find((c) => c.querySelector('.title')?.textContent === t);
    return card && [...card.querySelectorAll('.step')].filter((s) => s.dataset.state === 'done').length === 4;
  }, title, {timeout: 60000});
}

// Drops a folder tree on a drop zone. The browser's file-system entries are
// the one thing faked: folders hand out their entries in batches of two.
// Records whether the veil and the zone's mark showed while dragging.
async function dropTree(p, zoneId, tree) {
  await p.evaluate(({zoneId, tree}) => {
    const entry = (node) => node.dir ? {
      name: node.name, isFile: false, isDirectory: true,
      createReader() {
        let at = 0;
        return {readEntries(ok) {
          const batch = node.dir.slice(at, at + 2).map(entry);
          at += 2;
          setTimeout(() => ok(batch), 0);
        }};
      },
    } : {
      name: node.name, isFile: true, isDirectory: false,
      file(ok) { ok(new File([node.data ?? new Uint8Array(node.size).fill(node.fill ?? 3)], node.name)); },
    };
    DataTransferItem.prototype.webkitGetAsEntry = () => entry(tree);
    const dt = new DataTransfer();
    dt.items.add(new File(['placeholder'], tree.name));
    const zone = document.getElementById(zoneId);
    zone.dispatchEvent(new DragEvent('dragenter', {bubbles: true, cancelable: true, dataTransfer: dt}));
    zone.dispatchEvent(new DragEvent('dragover', {bubbles: true, cancelable: true, dataTransfer: dt}));
    window.__veilShown = !document.getElementById('veil').hidden;
    window.__overMarked = zone.classList.contains('over');
    zone.dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: dt}));
  }, {zoneId, tree});
}

// Every translation key the page could show by mistake instead of its text.
async function rawKeysShown(p) {
  const keys = Object.keys(DICT.en);
  return p.evaluate((keys) => {
    const text = document.body.innerText + ' ' +
        [...document.querySelectorAll('input[placeholder]')].map((i) => i.placeholder).join(' ') + ' ' +
        [...document.querySelectorAll('[title],[aria-label]')].map((e) => e.title + ' ' + e.getAttribute('aria-label')).join(' ');
    return keys.filter((k) => new RegExp('(^|[^\\w.])' + k.replace(/\./g, '\\.') + '($|[^\\w.])').test(text));
  }, keys);
}

test('the launch code is traded for the token and leaves the address bar', async () => {
  assert.match(app.url, /[?&]c=[0-9a-f]{32}/);
  assert.equal(new URL(page.url()).search, '');
  const stored = await page.evaluate(() => sessionStorage.getItem('vrm-token'));
  assert.equal(stored, app.instance().token);
  // A reload of the same window keeps working with the stored token.
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#versionLine').textContent.startsWith('v3.'));
  assert.deepEqual(page.errors, []);
});

test('sealing by path shows the job and ends with four done steps', async () => {
  write(join(home.files, 'report.pdf'), Buffer.alloc(3 * 1048576 + 5, 7));
  await goView(page, 'seal');
  await page.fill('#sealLabel', 'Quarterly report');
  await page.click('[data-act="seal-files"]');
  await page.locator('#askDialog[open]').waitFor();
  await shot(page, 'en-path-dialog');
  await answerPath(page, join(home.files, 'report.pdf'));
  await page.waitForFunction(() => document.querySelector('.job.hl .title')?.textContent === 'report.pdf');
  const card = page.locator('.job.hl');
  assert.equal(await page.inputValue('#sealLabel'), '', 'the label field is cleared');
  await waitAnchored(page, 'report.pdf');
  assert.deepEqual(await stepsOf(page, 'report.pdf'), ['done', 'done', 'done', 'done']);
  assert.match(await card.locator('.jrow .badge').textContent(), new RegExp(tr('en', 's.anchored')));
});

test('dropping a nested folder uploads every file with its relative path and seals it', async () => {
  // A folder of two levels, with system files to skip.
  const tree = {
    name: 'Photos', dir: [
      {name: 'a.txt', data: 'alpha'},
      {name: '.DS_Store', data: 'x'},
      {name: 'sub', dir: [
        {name: 'b.txt', data: 'beta'},
        {name: 'Thumbs.db', data: 'x'},
        {name: 'deeper', dir: [{name: 'c.bin', size: 2 * 1048576 + 17}, {name: 'desktop.ini', data: 'x'}]},
      ]},
      {name: 'd.txt', data: 'delta'},
    ],
  };
  const announced = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/jobs') && r.method() === 'POST') announced.push(JSON.parse(r.postData()));
  });
  // The last upload waits until the card has shown the job hashing.
  let release;
  const held = new Promise((r) => { release = r; });
  let uploads = 0;
  await page.route('**/api/upload?*', async (route) => {
    uploads++;
    if (new URL(route.request().url()).searchParams.get('i') === '3') await held;
    await route.continue();
  });

  // As one package: "each file separately" would seal the folder's files one by one.
  await goView(page, 'seal');
  await page.click('[data-act="mode"][data-mode="package"]');
  await goView(page, 'proofs');
  await dropTree(page, 'sealDrop', tree);
  assert.equal(await page.evaluate(() => window.__veilShown), true, 'the drop veil shows while dragging');
  assert.equal(await page.evaluate(() => window.__overMarked), true);
  assert.equal(await page.isHidden('#veil'), true, 'the veil goes away on drop');

  // Dropping outside the seal view goes to it, with the job highlighted.
  await page.waitForFunction(() => !document.getElementById('v-seal').hidden);
  await page.waitForFunction(() => document.querySelector('.job.hl .title')?.textContent === 'Photos');
  const card = page.locator('.job.hl');
  assert.deepEqual(announced.at(-1).files.map((f) => f.path).sort(),
      ['Photos/a.txt', 'Photos/d.txt', 'Photos/sub/b.txt', 'Photos/sub/deeper/c.bin']);
  assert.equal(announced.at(-1).kind, 'seal');
  assert.equal(announced.at(-1).files.find((f) => f.path.endsWith('c.bin')).size, 2 * 1048576 + 17);

  // While the last file is held back, the card shows the job hashing with
  // its share of bytes and a progress bar.
  await page.waitForFunction((text) => {
    const c = document.querySelector('.job.hl');
    return c && c.dataset.state === 'hashing' && c.querySelector('.meta').textContent.startsWith(text) &&
        c.querySelector('.bar');
  }, tr('en', 'job.hashing'));
  const meta = await card.locator('.meta').textContent();
  assert.match(meta, /\d+ %/);
  assert.deepEqual((await stepsOf(page, 'Photos')).slice(0, 2), ['active', 'wait']);
  release();

  await waitAnchored(page, 'Photos').catch(async (e) => {
    const st = await api(app, '/api/state');
    throw new Error(e.message + '\n' + JSON.stringify(st.jobs.find((j) => j.title === 'Photos')));
  });
  assert.equal(uploads, 4);
  assert.match(await card.locator('.jrow').textContent(), /4 files/);
  await page.unroute('**/api/upload?*');
  await goView(page, 'seal');
  await page.click('[data-act="mode"][data-mode="each"]');
});

test('a forwarded command switches the open page to its view and highlights the job', async () => {
  write(join(home.files, 'forwarded.txt'), 'sent from a second start');
  await goView(page, 'settings');
  const r = await runVerimo(home, ['seal', '--label', 'fwd', join(home.files, 'forwarded.txt')]);
  assert.equal(r.code, 0, r.out);
  await page.waitForFunction(() => !document.getElementById('v-seal').hidden);
  await page.waitForFunction(() => document.querySelector('.job.hl .title')?.textContent === 'forwarded.txt');
  assert.equal(new URL(page.url()).hash, '#seal');
});

test('the drawer shows the passed checks and the version chain of a new version', async () => {
  await goView(page, 'proofs');
  const row = page.locator('.prow', {hasText: 'report.pdf'}).first();
  await row.locator('button.name').click();
  await page.locator('#drawer .checks').waitFor();
  // All six checks hold; the drawer lists five of them, the sixth
  // (anchored) is what lets it show the leaf and root rows.
  const detail = await api(app, '/api/proof/' + (await row.getAttribute('data-hash')));
  assert.deepEqual(Object.values(detail.checks), [true, true, true, true, true, true]);
  assert.equal(await page.locator('#drawer .checks li.ok').count(), 5);
  assert.equal(await page.locator('#drawer .checks li.bad').count(), 0);
  assert.match(await page.locator('#drawer .hero-title').textContent(), new RegExp(tr('en', 's.anchored')));
  assert.match(await page.locator('#drawer .kv').textContent(), /“Quarterly report”/);
  await shot(page, 'en-proofs-drawer');

  // Seal a changed file as a new version of it, from the drawer.
  write(join(home.files, 'report-v2.pdf'), Buffer.alloc(3 * 1048576 + 9, 8));
  await page.click('#drawer [data-pa="version"]');
  await answerPath(page, join(home.files, 'report-v2.pdf'));
  await page.waitForFunction(() => !document.getElementById('v-seal').hidden && document.getElementById('drawer').hidden);
  await page.waitForFunction(() => document.querySelector('.job.hl .title')?.textContent === 'report-v2.pdf');
  await waitAnchored(page, 'report-v2.pdf');

  await page.locator('.job.hl button.name').click();
  await page.locator('#drawer .versions').waitFor({timeout: 30000});
  const rows = page.locator('#drawer .versions li');
  assert.equal(await rows.count(), 2);
  assert.deepEqual(await rows.locator('b').allTextContents(), ['v1', 'v2']);
  assert.equal(await page.locator('#drawer .versions li.this b').textContent(), 'v2');

  // Escape closes the drawer and gives the focus back.
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('drawer').hidden);
});

test('the drawer keeps the keyboard focus inside while open', async () => {
  await goView(page, 'proofs');
  await page.locator('.prow button.name').first().focus();
  await page.keyboard.press('Enter');
  await page.locator('#drawer .kv').waitFor();
  // The page behind the drawer is out of reach: the focus is in the drawer,
  // or for one step past its end, in the browser's own controls.
  const where = () => page.evaluate(() => document.getElementById('drawer').contains(document.activeElement) ? 'drawer' :
      document.activeElement === document.body || !document.activeElement ? 'browser' : 'page');
  const seen = [];
  for (let i = 0; i < 25; i++) {
    await page.keyboard.press('Tab');
    seen.push(await where());
  }
  assert.equal(seen.includes('page'), false, seen.join(' '));
  assert.ok(seen.filter((x) => x === 'drawer').length > 20, seen.join(' '));
  await page.keyboard.press('Shift+Tab');
  assert.notEqual(await where(), 'page');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('drawer').hidden);
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('name')), true);
});

test('verifying an edited copy shows the partial result and amber cells where it changed', async () => {
  const original = Buffer.alloc(3 * 1048576, 1);
  write(join(home.files, 'orig', 'contract.bin'), original);
  await api(app, '/api/seal', {method: 'POST', body: {paths: [join(home.files, 'orig', 'contract.bin')], mode: 'each'}});
  const edited = Buffer.from(original);
  edited.fill(2, 1048576 + 100, 1048576 + 200);
  write(join(home.files, 'edited', 'contract.bin'), edited);
  await until(async () => (await api(app, '/api/proofs?q=contract.bin')).items.some((p) => p.status === 'anchored'),
      'the original to be anchored', 60000);

  await goView(page, 'verify');
  await page.click('[data-act="verify-files"]');
  await answerPath(page, join(home.files, 'edited', 'contract.bin'));
  await page.locator('#vresult [data-verdict]').waitFor({timeout: 60000});
  assert.equal(await page.getAttribute('#vresult .vcard', 'data-verdict'), 'partial');
  assert.equal(await page.locator('#vresult .hero-title').textContent(), tr('en', 'v.partial.t'));
  const cells = await page.locator('#vresult .strip .cell').evaluateAll((cs) => cs.map((c) => c.className.split(' ')[1]));
  assert.deepEqual(cells, ['same', 'diff', 'same']);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.cell.diff')).backgroundColor),
      'rgb(245, 165, 36)');
  assert.equal(await page.locator('#vresult .partial h3').first().textContent(),
      '2 of 3 chunks of 1 MiB unchanged; the differences lie between 1.0 MB and 2.1 MB · contract.bin');
  assert.match(await page.locator('#vresult .ranges').textContent(), /^1,048,\d{3} – /);
  await shot(page, 'en-verify', '#vresult .ranges');

  // The exact original verifies as anchored, with its checks.
  await page.click('[data-act="verify-files"]');
  await answerPath(page, join(home.files, 'orig', 'contract.bin'));
  await page.waitForFunction(() => document.querySelector('#vresult .vcard')?.dataset.verdict === 'anchored',
      null, {timeout: 60000});
  assert.equal(await page.locator('#vresult .hero-title').textContent(), tr('en', 'v.ok.t').replace('{network}', 'Bitcoin'));
  assert.equal(await page.locator('#vresult .checks li.ok').count(), 5);
  assert.equal(await page.locator('#vresult .checks li.ok').last().textContent(), tr('en', 'chk.root'));
  assert.equal(await page.locator('#vresult .kv dt', {hasText: tr('en', 'd.network')})
      .locator('xpath=following-sibling::dd[1]').textContent(), 'Bitcoin');
});

test('a copy dropped on the verify view is uploaded, followed and compared', async () => {
  await goView(page, 'verify');
  await page.evaluate(() => { document.getElementById('vresult').textContent = ''; });
  const size = 3 * 1048576;
  // The same bytes as the sealed original: three MiB of ones.
  await dropTree(page, 'verifyDrop', {name: 'contract.bin', size, fill: 1});
  await page.waitForFunction(() => document.querySelector('#vresult .vcard')?.dataset.verdict, null, {timeout: 60000});
  assert.equal(await page.getAttribute('#vresult .vcard', 'data-verdict'), 'anchored');
  assert.equal(await page.evaluate(() => !document.getElementById('v-verify').hidden), true, 'the view stays');
});

test('a link that is not https is refused in the page before any request', async () => {
  const opened = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/open')) opened.push(r.url()); });
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.dataset.act = 'open-url';
    b.dataset.url = 'http://example.com/x';
    b.id = 'plainLink';
    document.getElementById('vresult').append(b);
  });
  await page.click('#plainLink');
  await page.waitForFunction((text) => document.getElementById('toast').textContent === text, tr('en', 'err.unsafe_url'));
  assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('error')), true);
  assert.deepEqual(opened, []);
});

test('adding, pausing and removing a watched folder', async () => {
  mkdirSync(join(home.files, 'watched'), {recursive: true});
  await goView(page, 'watch');
  await page.fill('#wPatterns', '*.pdf');
  await page.click('[data-act="watch-add"]');
  await answerPath(page, join(home.files, 'watched'));
  const card = page.locator('.card.watch');
  await card.waitFor();
  assert.match(await card.locator('.watch-path').textContent(), /watched$/);
  assert.deepEqual(await card.locator('.tag').allTextContents(),
      [tr('en', 'watch.sub'), tr('en', 'watch.versions'), '*.pdf']);
  assert.equal(await page.inputValue('#wPatterns'), '');
  await page.waitForFunction(() => !document.getElementById('navDot').hidden);
  await page.locator('.ev', {hasText: 'watched'}).first().waitFor();
  await shot(page, 'en-watch');

  await card.locator('[data-act="watch-pause"]').click();
  await page.waitForFunction((text) => document.querySelector('.card.watch .watch-status')?.textContent.includes(text),
      tr('en', 'watch.paused'));
  assert.equal(await card.locator('[data-act="watch-pause"]').textContent(), tr('en', 'watch.resume'));
  assert.equal((await api(app, '/api/watches')).watches[0].paused, true);
  await page.waitForFunction(() => document.getElementById('navDot').hidden);

  await card.locator('[data-act="watch-remove"]').click();
  await page.click('#confirmDialog[open] #confirmOk');
  await page.locator('#wlist .empty').waitFor();
  assert.equal((await api(app, '/api/watches')).watches.length, 0);
});

test('a label holding markup is shown as text and runs nothing', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const name = '<img src=y>.txt';
  write(join(home.files, name), 'markup in the name');
  await goView(page, 'seal');
  await page.fill('#sealLabel', evil);
  await page.click('[data-act="seal-files"]');
  await answerPath(page, join(home.files, name));
  await page.waitForFunction((n) => document.querySelector('.job.hl .title')?.textContent === n, name);

  await goView(page, 'proofs');
  const row = page.locator('.prow', {hasText: name});
  await row.waitFor();
  assert.match(await row.locator('.sub').textContent(), /“<img src=x onerror="window.__pwned=1">”/);
  await row.locator('button.name').click();
  await page.locator('#drawer .kv').waitFor();
  assert.equal(await page.locator('#drawerTitle').textContent(), name);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"], img[src="y"]').length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.keyboard.press('Escape');
});

test('the proof list searches and filters', async () => {
  await goView(page, 'proofs');
  await page.fill('#proofSearch', 'report');
  await page.waitForFunction(() => [...document.querySelectorAll('.prow .name')].every((n) => n.textContent.includes('report')) &&
      document.querySelectorAll('.prow').length === 2);
  await page.fill('#proofSearch', '');
  await page.click('[data-act="filter"][data-filter="errors"]');
  await page.locator('#plist .empty').waitFor();
  assert.equal(await page.getAttribute('[data-filter="errors"]', 'aria-pressed'), 'true');
  await page.click('[data-act="filter"][data-filter="anchored"]');
  await page.locator('.prow').first().waitFor();
  const counts = await page.locator('#cnt-all').textContent();
  assert.ok(Number(counts) >= 5, counts);
  await page.click('[data-act="filter"][data-filter=""]');
  await page.locator('.prow').first().waitFor();
});

// Requests of the page to one endpoint, counted from now on.
function countRequests(p, pattern) {
  const seen = [];
  const on = (r) => { if (pattern.test(new URL(r.url()).pathname)) seen.push(r); };
  p.on('request', on);
  return {seen, stop: () => p.off('request', on)};
}

const proofHash = async (name) => (await api(app, '/api/proofs?q=' + encodeURIComponent(name))).items
    .find((x) => x.name === name).hash;

test('"pick file" compares with the proof file on screen, also one that was dropped', async () => {
  const report = await proofHash('report.pdf');
  const contract = await proofHash('contract.bin');
  // A copy of the report with its middle MiB changed, under another name,
  // so that only the proof file given can tell what it is a copy of.
  const edited = Buffer.alloc(3 * 1048576 + 5, 7);
  edited.fill(9, 1048576, 1048576 + 50);
  write(join(home.files, 'renamed.pdf'), edited);

  await goView(page, 'verify');
  // First a proof file chosen with the button: the page used to remember it.
  await page.click('[data-act="verify-proof"]');
  await answerPath(page, join(home.data, 'proofs', contract + '.verimo'));
  await page.waitForFunction(() => document.querySelector('#vresult [data-act="verify-compare"]'), null, {timeout: 60000});
  // Then the report's proof file, dropped.
  const first = await page.getAttribute('#vresult .vcard', 'data-job');
  const text = readFileSync(join(home.data, 'proofs', report + '.verimo'), 'utf8');
  await dropTree(page, 'verifyDrop', {name: 'report.verimo', data: text});
  await page.waitForFunction((j) => {
    const c = document.querySelector('#vresult .vcard');
    return c && c.dataset.job !== j && c.querySelector('[data-act="verify-compare"]');
  }, first, {timeout: 60000});
  assert.match(await page.locator('#vresult .kv').textContent(), /report\.pdf/);

  await page.click('#vresult [data-act="verify-compare"]');
  await answerPath(page, join(home.files, 'renamed.pdf'));
  await page.waitForFunction(() => document.querySelector('#vresult .vcard')?.dataset.verdict === 'partial', null,
      {timeout: 60000});
  assert.match(await page.locator('#vresult .partial h3').first().textContent(), /· report\.pdf$/);
  await shot(page, 'en-verify-compare-dropped', '#vresult .strip');
});

test('a job of many files keeps the state small; its card lists all proofs page by page', async () => {
  const dir = join(home.files, 'many');
  for (let i = 0; i < 620; i++) write(join(dir, `n${String(i).padStart(4, '0')}.txt`), 'note ' + i);
  await goView(page, 'seal');
  const r = await api(app, '/api/seal', {method: 'POST', body: {paths: [dir], each: true}});
  await page.waitForFunction((id) => {
    const c = document.querySelector(`.job[data-job="${id}"]`);
    return c && c.dataset.state === 'done' && c.querySelector('[data-act="job-open"]');
  }, r.job, {timeout: 120000});
  const card = page.locator(`.job[data-job="${r.job}"]`);
  assert.equal(await card.locator('.jrow').count(), 6);
  const state = await (await fetch(app.origin + '/api/state', {headers: {'X-VRM-Token': app.instance().token}})).text();
  assert.ok(state.length < 32768, 'state of ' + state.length + ' bytes');

  const pages = countRequests(page, /^\/api\/jobs\/[^/]+\/proofs$/);
  await card.locator('[data-act="job-open"]').click();
  await page.waitForFunction((id) => document.querySelectorAll(`.job[data-job="${id}"] .jrow`).length === 100, r.job);
  await card.locator('[data-act="job-more"]').click();
  await page.waitForFunction((id) => document.querySelectorAll(`.job[data-job="${id}"] .jrow`).length === 200, r.job);
  pages.stop();
  // A page of 100 at a time (the proofs shown are fetched again while their
  // statuses change).
  const asked = pages.seen.map((q) => new URL(q.url()).search);
  assert.ok(asked.includes('?offset=0&limit=100') && asked.includes('?offset=100&limit=100'), asked.join(' '));
  await shot(page, 'en-seal-job-open', `.job[data-job="${r.job}"] .jfoot`);
  await card.locator('[data-act="job-close"]').click();
  await page.waitForFunction((id) => document.querySelectorAll(`.job[data-job="${id}"] .jrow`).length === 6, r.job);
});

test('"more" in My proofs goes on past 500 until every proof is listed', async () => {
  await goView(page, 'proofs');
  const total = (await api(app, '/api/proofs')).total;
  assert.ok(total > 600, String(total));
  // The rows of the last visit stay until the list is read again; "more"
  // shows once the first page of this visit is in.
  await page.locator('#moreBtn').waitFor();
  while (!(await page.isHidden('#moreBtn'))) {
    const before = await page.locator('.prow').count();
    await page.click('#moreBtn');
    await page.waitForFunction((n) => document.querySelectorAll('.prow').length > n, before);
  }
  assert.equal(await page.locator('.prow').count(), total);
  const hashes = await page.locator('.prow').evaluateAll((rows) => rows.map((r) => r.dataset.hash));
  assert.equal(new Set(hashes).size, total, 'no proof listed twice');
  await shot(page, 'en-proofs-all', '.prow >> nth=-1');
});

test('text dropped into a field stays there and an in-page image drag seals nothing', async () => {
  await goView(page, 'seal');
  const jobs = countRequests(page, /^\/api\/jobs$/);
  const outcome = await page.evaluate(() => {
    const out = {};
    // Text dragged from elsewhere into the label field.
    const text = new DataTransfer();
    text.setData('text/plain', 'Board minutes');
    const field = document.getElementById('sealLabel');
    field.dispatchEvent(new DragEvent('dragenter', {bubbles: true, cancelable: true, dataTransfer: text}));
    out.textVeil = !document.getElementById('veil').hidden;
    const drop = new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: text});
    field.dispatchEvent(drop);
    out.textTaken = drop.defaultPrevented;

    // The logo dragged onto the drop zone; the browser hands it over as a file.
    const img = document.querySelector('.brand img');
    const dt = new DataTransfer();
    dt.items.add(new File(['<svg/>'], 'icon.svg', {type: 'image/svg+xml'}));
    img.dispatchEvent(new DragEvent('dragstart', {bubbles: true, cancelable: true, dataTransfer: dt}));
    const zone = document.getElementById('sealDrop');
    zone.dispatchEvent(new DragEvent('dragenter', {bubbles: true, cancelable: true, dataTransfer: dt}));
    out.imageVeil = !document.getElementById('veil').hidden;
    const drop2 = new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: dt});
    zone.dispatchEvent(drop2);
    out.imageTaken = drop2.defaultPrevented;
    img.dispatchEvent(new DragEvent('dragend', {bubbles: true, dataTransfer: dt}));
    return out;
  });
  assert.deepEqual(outcome, {textVeil: false, textTaken: false, imageVeil: false, imageTaken: false});
  // A real drop of files from outside still works afterwards.
  await dropTree(page, 'sealDrop', {name: 'after-drag.txt', data: 'dropped after the in-page drag'});
  await page.waitForFunction(() => document.querySelector('.job.hl .title')?.textContent === 'after-drag.txt');
  jobs.stop();
  assert.equal(jobs.seen.length, 1);
});

test('a double click on a dialog button asks once, shows it busy, and a local error says what failed', async () => {
  // The state is told to offer the program's own dialogs, as on a desktop.
  await page.route('**/api/state', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    await route.fulfill({response: res, json: {...body, dialogs: true}});
  });
  let release;
  const held = new Promise((r) => { release = r; });
  const picks = countRequests(page, /^\/api\/pick$/);
  await page.route('**/api/pick', async (route) => {
    await held;
    await route.continue();
  });
  await page.waitForFunction(() => true);
  await goView(page, 'seal');
  await page.evaluate(async () => { await new Promise((r) => setTimeout(r, 1300)); });
  await page.dblclick('[data-act="seal-files"]');
  await page.waitForFunction(() => document.querySelector('[data-act="seal-files"]').getAttribute('aria-busy') === 'true');
  await page.click('[data-act="seal-files"]');
  await shot(page, 'en-busy-button', '#sealDrop');
  assert.equal(picks.seen.length, 1);
  release();
  await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
  const toastText = await page.locator('#toast').textContent();
  assert.equal(toastText, tr('en', 'err.l.noDialog'));
  await page.waitForFunction(() => !document.querySelector('[data-act="seal-files"]').hasAttribute('aria-busy'));
  picks.stop();
  await page.unroute('**/api/pick');
  await page.unroute('**/api/state');
});

test('a certificate that no program can open is saved, and the toast says where', async () => {
  await goView(page, 'proofs');
  await page.fill('#proofSearch', 'report.pdf');
  await page.waitForFunction(() => [...document.querySelectorAll('.prow .name')].some((n) => n.textContent === 'report.pdf') &&
      document.querySelectorAll('.prow').length <= 2);
  await page.locator('.prow', {hasText: 'report.pdf'}).first().locator('button.name').click();
  await page.locator('#drawer [data-pa="cert"]').waitFor();
  await page.click('#drawer [data-pa="cert"]');
  await page.waitForFunction(() => document.getElementById('toast').textContent.includes('.pdf'), null, {timeout: 30000});
  const text = await page.locator('#toast').textContent();
  const state = await api(app, '/api/state');
  assert.ok(text.includes(state.certDir), text);
  assert.match(text, /\.pdf – it could not be opened: xdg-open/);
  await shotWithToast(page, 'en-cert-saved');
  await page.keyboard.press('Escape');
  await page.fill('#proofSearch', '');
});

test('a drop whose upload fails ends its job as failed', async () => {
  await goView(page, 'seal');
  // The second file's request is cut off, as when the page is closed.
  await page.route('**/api/upload?*', async (route) => {
    if (new URL(route.request().url()).searchParams.get('i') === '1') return route.abort('connectionreset');
    return route.continue();
  });
  await dropTree(page, 'sealDrop', {name: 'Broken', dir: [{name: 'one.txt', data: 'one'}, {name: 'two.txt', size: 4 * 1048576}]});
  await page.waitForFunction(() => document.querySelector('.job.hl .title')?.textContent === 'Broken');
  await page.unroute('**/api/upload?*');
  // Nothing of that request reached the program: the page tells it, and the
  // card shows the job failed instead of hashing for good.
  await page.waitForFunction(() => document.querySelector('.job.hl')?.dataset.state === 'failed', null, {timeout: 30000});
  assert.equal(await page.locator('.job.hl .err-line').first().textContent(),
      tr('en', 'job.failed') + ': Broken/two.txt: ' + tr('en', 'job.uploadLost'));
  const st = await api(app, '/api/state');
  assert.equal(st.jobs.filter((j) => j.state !== 'done' && j.state !== 'failed').length, 0);
  await shot(page, 'en-seal-upload-failed', '.job.hl');
  // The reason follows the page into another language.
  await page.selectOption('#langSide', 'de');
  await page.waitForFunction(() => document.documentElement.lang === 'de');
  assert.equal(await page.locator('.job.hl .err-line').first().textContent(),
      tr('de', 'job.failed') + ': Broken/two.txt: ' + tr('de', 'job.uploadLost'));
  await page.selectOption('#langSide', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
});

test('every view renders in English without a raw key, then in German after switching the language', async () => {
  for (const view of VIEWS) {
    await goView(page, view);
    if (view === 'proofs') await page.locator('.prow').first().waitFor();
    if (view === 'settings') await page.waitForFunction(() => document.getElementById('devId').textContent.length === 32);
    assert.deepEqual(await rawKeysShown(page), [], view);
    if (view !== 'verify' && view !== 'watch') await shot(page, 'en-' + view);
    if (view === 'settings') await shot(page, 'en-settings-about', '.about');
  }

  // The language selector of the settings switches the whole page.
  await goView(page, 'settings');
  await page.selectOption('#langSet', 'de');
  await page.waitForFunction(() => document.documentElement.lang === 'de');
  assert.equal(await page.locator('.nav a[data-view="seal"] .nav-label').textContent(), tr('de', 'nav.seal'));
  assert.equal((await api(app, '/api/state')).settings.lang, 'de');
  assert.equal(await page.locator('#langSet option').first().textContent(), 'System (Deutsch)');

  for (const view of VIEWS) {
    await goView(page, view);
    if (view === 'proofs') {
      await page.locator('.prow').first().waitFor();
      assert.match(await page.locator('#proofCount').textContent(), new RegExp(tr('de', 'proofs.count').replace('{n}', '\\d+')));
    }
    if (view === 'verify') {
      await page.click('[data-act="verify-files"]');
      await answerPath(page, join(home.files, 'edited', 'contract.bin'));
      await page.waitForFunction((t) => document.querySelector('#vresult .hero-title')?.textContent === t, tr('de', 'v.partial.t'),
          {timeout: 60000});
    }
    if (view === 'watch') {
      await page.waitForFunction((t) => document.querySelector('#wlist .empty')?.textContent === t, tr('de', 'watch.empty'));
    }
    assert.deepEqual(await rawKeysShown(page), [], 'de ' + view);
    await shot(page, 'de-' + view, view === 'verify' ? '#vresult .ranges' : undefined);
    if (view === 'seal') {
      // The states this page gained: a failed upload, an opened job card.
      await shot(page, 'de-seal-upload-failed', '.job[data-state="failed"]');
      for (let i = 0; i < 8; i++) write(join(home.files, 'acht', `a${i}.txt`), 'acht ' + i);
      await api(app, '/api/seal', {method: 'POST', body: {paths: [join(home.files, 'acht')], each: true}});
      const many = page.locator('.job', {has: page.locator('.title', {hasText: /^acht$/})});
      await many.locator('[data-act="job-open"]').waitFor({timeout: 60000});
      await many.locator('[data-act="job-open"]').click();
      await page.waitForFunction(() => [...document.querySelectorAll('.job')]
          .find((c) => c.querySelector('.title')?.textContent === 'acht')?.querySelectorAll('.jrows.open .jrow').length === 8);
      assert.equal(await many.locator('[data-act="job-close"]').textContent(), tr('de', 'job.less'));
      assert.deepEqual(await rawKeysShown(page), [], 'de seal with an opened card');
      await shot(page, 'de-seal-job-open', '.jrows.open');
      await many.locator('[data-act="job-close"]').click();
    }
    if (view === 'settings') await shot(page, 'de-settings-about', '.about');
  }
  await goView(page, 'proofs');
  await page.locator('.prow button.name').first().click();
  await page.locator('#drawer .kv').waitFor();
  assert.deepEqual(await rawKeysShown(page), [], 'de drawer');
  await shot(page, 'de-proofs-drawer');
  await page.click('#drawer [data-pa="cert"]');
  await page.waitForFunction(() => document.getElementById('toast').textContent.includes('.pdf'), null, {timeout: 30000});
  assert.match(await page.locator('#toast').textContent(), /^Zertifikat gespeichert unter /);
  await shotWithToast(page, 'de-cert-saved');
  await page.keyboard.press('Escape');

  // Back to English through the side bar's selector.
  await page.selectOption('#langSide', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  assert.equal(await page.locator('.nav a[data-view="seal"] .nav-label').textContent(), tr('en', 'nav.seal'));
});

test('below 900 px the side bar shows icons only and the list drops its size and date', async () => {
  const narrow = await openPage(browser, tokenUrl(app, 'proofs'), {width: 820, height: 760});
  await narrow.locator('.prow').first().waitFor();
  const side = await narrow.evaluate(() => document.querySelector('.side').getBoundingClientRect().width);
  assert.equal(side, 72);
  for (const sel of ['.brand-text', '.side-lang', '.side-version', '.nav-count', '.prow .col-size', '.prow .col-date']) {
    assert.equal(await narrow.locator(sel).first().isVisible(), false, sel);
  }
  // The entries keep their names for screen readers.
  assert.equal(await narrow.getByRole('link', {name: DICT.en['nav.proofs']}).count(), 1);
  await narrow.locator('.prow button.name').first().click();
  await narrow.locator('#drawer .kv').waitFor();
  const drawer = await narrow.evaluate(() => document.getElementById('drawer').getBoundingClientRect().width);
  assert.ok(Math.abs(drawer - 820 * 0.92) < 2, String(drawer));
  await shot(narrow, 'en-narrow-drawer');
  await narrow.keyboard.press('Escape');
  await shot(narrow, 'en-narrow-proofs');
  // Every view in the narrow window, in English and in German (longer words).
  for (const lang of ['en', 'de']) {
    if (lang !== 'en') {
      await goView(narrow, 'settings');
      await narrow.selectOption('#langSet', lang);
      await narrow.waitForFunction((l) => document.documentElement.lang === l, lang);
    }
    for (const view of VIEWS) {
      await goView(narrow, view);
      if (view === 'proofs') await narrow.locator('.prow').first().waitFor();
      await shot(narrow, lang + '-narrow-' + view);
    }
  }
  await narrow.selectOption('#langSet', 'en');
  await narrow.waitForFunction(() => document.documentElement.lang === 'en');
  assert.deepEqual(narrow.errors, []);
  assert.deepEqual(narrow.consoleErrors, []);
  await narrow.close();
});

test('the five views can be reached with the keyboard alone, with a visible red focus ring', async () => {
  const p = await openPage(browser, tokenUrl(app, 'seal'));
  const order = ['seal', 'proofs', 'watch', 'verify', 'settings'];
  for (const view of ['proofs', 'watch', 'verify', 'settings', 'seal']) {
    // Move along the navigation with Tab (or Shift+Tab back up) until the
    // view's entry has the focus, then press Enter.
    let found = false;
    for (let i = 0; i < 12 && !found; i++) {
      const at = await p.evaluate(() => document.activeElement?.dataset?.view ?? '');
      await p.keyboard.press(at && order.indexOf(at) > order.indexOf(view) ? 'Shift+Tab' : 'Tab');
      found = await p.evaluate((v) => document.activeElement?.dataset?.view === v, view);
    }
    assert.ok(found, 'navigation entry ' + view + ' reached by Tab');
    const ring = await p.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return s.outlineStyle + ' ' + s.outlineColor;
    });
    assert.equal(ring, 'solid rgb(255, 71, 62)');
    await p.keyboard.press('Enter');
    await p.waitForFunction((v) => !document.getElementById('v-' + v).hidden, view);
    assert.equal(await p.locator(`.nav a[data-view="${view}"]`).getAttribute('aria-current'), 'page');
  }
  // Every input of the page has a label.
  const unlabelled = await p.evaluate(() => [...document.querySelectorAll('input, select')]
      .filter((el) => !(el.labels && el.labels.length) && !el.getAttribute('aria-label')).map((el) => el.id));
  assert.deepEqual(unlabelled, []);
  assert.deepEqual(p.errors, []);
  assert.deepEqual(p.consoleErrors, []);
  await p.close();
});

test('installing from the banner enables the context-menu switches; uninstalling takes it back', async () => {
  // The narrow window's language switches reach this page with its next
  // look at the state; the toast below is read in English.
  await page.waitForFunction(() => document.documentElement.lang === 'en', null, {timeout: 10000});
  await goView(page, 'settings');
  assert.equal(await page.isDisabled('#swCtx'), true);
  await page.click('#banner [data-act="install"]');
  await page.waitForFunction(() => document.getElementById('banner').hidden, null, {timeout: 60000});
  await page.locator('#installBox .inst.ok').waitFor();
  assert.equal(await page.isDisabled('#swCtx'), false);
  assert.equal(await page.isDisabled('#swVerify'), false);
  assert.match(await page.locator('#installBox').textContent(), /share\/Verimo\/bin/);
  await shot(page, 'en-settings-installed');
  await page.click('label:has(#swVerify) .track');
  await page.waitForFunction((text) => document.getElementById('toast').textContent === text, DICT.en['msg.saved']);
  await until(async () => (await api(app, '/api/state')).contextMenu.verify, 'the verify entry to be registered');
  assert.equal(await page.isChecked('#swVerify'), true);

  await page.click('#installBox [data-act="uninstall"]');
  await page.click('#confirmDialog[open] #confirmOk');
  await page.waitForFunction(() => document.getElementById('swCtx').disabled, null, {timeout: 60000});
  assert.equal((await api(app, '/api/state')).installed, false);
  // Whoever just uninstalled is not asked to install again.
  assert.equal(await page.isHidden('#banner'), true);
});

test('the page ran without a console error, and carries no inline style', async () => {
  const res = await fetch(app.origin + '/');
  const csp = res.headers.get('content-security-policy');
  assert.match(csp, /style-src 'self';/);
  assert.doesNotMatch(csp, /unsafe-inline/);
  // (Chromium leaves an empty style attribute on form fields it has touched.)
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('[style]:not([style=""])')]
      .map((e) => e.outerHTML.slice(0, 120))), []);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.consoleErrors, [], page.consoleErrors.join('\n'));
});
