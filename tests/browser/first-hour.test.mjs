// What a person meets in the first hour, against a seal server of the test
// network: the status of such seals everywhere, empty lists that say why,
// verify headlines that claim only what was checked, the watch card, sizes
// and languages, a wrong server address, the install suggestion, a job
// stopped from its card and the page after the program quit. Screenshots
// in English, German and French go to build/screenshots/.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {join} from 'node:path';
import {mkdirSync, readFileSync, readdirSync, openSync, ftruncateSync, closeSync} from 'node:fs';
import {createServer} from 'node:net';
import {
  openPage, api, until, shot, write, answerPath, goView, runVerimo, tokenUrl, openSession, closeSession, textOf,
  setLanguage,
} from './lib/harness.mjs';

let seal, home, app, browser, page, DICT;

const tr = (lang, key, values) => textOf(DICT, lang, key, values);

before(async () => {
  ({seal, home, app, DICT, browser, page} = await openSession({network: 'casper-test'}));
});

after(() => closeSession({browser, app, seal, home}));

const setLang = (lang) => setLanguage(app, page, lang);

// A screenshot of the same screen in English, German and French; `check`
// runs in each language before the picture.
async function shots(name, scrollTo, check) {
  for (const lang of ['en', 'de', 'fr']) {
    await setLang(lang);
    if (check) await check(lang);
    await shot(page, `${lang}-${name}`, scrollTo);
  }
  await setLang('en');
}

async function proofOf(name) {
  const r = await api(app, '/api/proofs?q=' + encodeURIComponent(name) + '&limit=10');
  return r.items.find((p) => p.name === name);
}

async function verifyPath(kind, path) {
  await goView(page, 'verify');
  const before = await page.getAttribute('#vresult .vcard', 'data-job').catch(() => null);
  await page.click(`[data-act="${kind}"]`);
  await answerPath(page, path);
  await page.waitForFunction((b) => {
    const c = document.querySelector('#vresult .vcard[data-verdict]');
    return c && c.dataset.job !== b;
  }, before, {timeout: 60000});
  return page.getAttribute('#vresult .vcard', 'data-verdict');
}

const heroTitle = () => page.locator('#vresult .hero-title').textContent();
const kvLabels = () => page.locator('#vresult .kv dt').allTextContents();

test('the install suggestion is a note that can be put away for good', async () => {
  await page.locator('#banner:not([hidden])').waitFor();
  // A note's colours, not an error's red.
  const colour = await page.evaluate(() => getComputedStyle(document.getElementById('banner')).borderColor);
  assert.doesNotMatch(colour, /rgba?\(255, 71, 62/);
  await shots('banner', '#banner', async (lang) => {
    await page.waitForFunction((t) => document.querySelector('#banner [data-act="banner-later"]').textContent === t,
        tr(lang, 'banner.later'));
  });
  await page.setViewportSize({width: 420, height: 820});
  await shot(page, 'en-banner-narrow');
  await page.setViewportSize({width: 1180, height: 820});
  await page.click('#banner [data-act="banner-later"]');
  await page.waitForFunction(() => document.getElementById('banner').hidden);
  assert.equal(JSON.parse(readFileSync(join(home.data, 'settings.json'), 'utf8')).installHintDismissed, true);
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#versionLine').textContent.startsWith('v'));
  assert.equal(await page.isHidden('#banner'), true, 'the suggestion stays away after a reload');
});

test('a seal on the test network is named as such in the steps, badges, filters, log and Verify', async () => {
  write(join(home.files, 'notes.txt'), 'first notes');
  await goView(page, 'seal');
  await page.click('[data-act="seal-files"]');
  await answerPath(page, join(home.files, 'notes.txt'));
  const card = page.locator('.job.hl');
  await page.waitForFunction(() => document.querySelector('.job.hl .step:last-child')?.dataset.state === 'test', null,
      {timeout: 60000});
  assert.deepEqual(await card.locator('.step').evaluateAll((s) => s.map((x) => x.dataset.state)),
      ['done', 'done', 'done', 'test']);
  assert.equal(await card.locator('.step:last-child').textContent(), tr('en', 'st.test'));
  assert.equal(await card.locator('.jrow .badge').textContent(), tr('en', 's.test'));
  // The one sentence that says what the test network is.
  assert.equal(await card.locator('.test-note').textContent(), tr('en', 'test.note'));
  await shots('test-seal', '.job.hl', async (lang) => {
    await page.waitForFunction((t) => document.querySelector('.job.hl .step:last-child')?.textContent === t,
        tr(lang, 'st.test'));
  });

  await goView(page, 'proofs');
  await page.locator('#chip-test:not([hidden])').waitFor();
  assert.equal(await page.textContent('#cnt-test'), '1');
  assert.equal(await page.textContent('#cnt-anchored'), '0', 'a test seal is not counted as anchored');
  assert.equal((await api(app, '/api/proofs?filter=anchored')).total, 0);
  assert.equal((await api(app, '/api/proofs?filter=test')).total, 1);
  await page.click('[data-act="filter"][data-filter="anchored"]');
  await page.waitForFunction((t) => document.getElementById('proofsEmpty')?.textContent === t,
      tr('en', 'proofs.noneInFilter', {f: tr('en', 'f.anchored')}));
  await page.click('#chip-test');
  await page.locator('.prow', {hasText: 'notes.txt'}).waitFor();
  assert.equal(await page.locator('#plist .test-note').count(), 1);
  await shots('proofs-test-filter', null, async (lang) => {
    await page.waitForFunction((t) => document.querySelector('#chip-test span').textContent === t, tr(lang, 'f.test'));
  });
  await page.click('[data-act="filter"][data-filter=""]');

  await goView(page, 'watch');
  await page.locator('.ev-test', {hasText: 'notes.txt'}).waitFor();
  assert.equal(await page.locator('.ev-anchored').count(), 0);

  assert.equal(await verifyPath('verify-files', join(home.files, 'notes.txt')), 'test');
  assert.equal(await heroTitle(), tr('en', 'v.test.t'));
  assert.doesNotMatch(await page.textContent('#vresult'), /in progress/);
  // Its Merkle path ends at the batch's root, which nothing anchors.
  const checks = await page.locator('#vresult .checks li.ok').allTextContents();
  assert.ok(checks.includes(tr('en', 'chk.root.batch')), checks.join(' | '));
  assert.ok(!checks.includes(tr('en', 'chk.root')), checks.join(' | '));
  await shots('verify-test', null, async (lang) => {
    // The result on screen follows the language.
    await page.waitForFunction((t) => document.querySelector('#vresult .hero-title')?.textContent === t,
        tr(lang, 'v.test.t'));
  });
});

test('empty lists say why, and the count follows the search', async () => {
  await goView(page, 'proofs');
  await page.fill('#proofSearch', 'zzzq');
  await page.waitForFunction((t) => document.getElementById('proofsEmpty')?.textContent === t,
      tr('en', 'proofs.noMatch', {q: 'zzzq'}));
  assert.equal(await page.textContent('#proofCount'), tr('en', 'proofs.countOf', {n: 0, all: 1}));
  await shots('proofs-no-match', null, async (lang) => {
    await page.waitForFunction((t) => document.getElementById('proofsEmpty')?.textContent === t,
        tr(lang, 'proofs.noMatch', {q: 'zzzq'}));
  });
  await page.fill('#proofSearch', 'notes');
  await page.locator('.prow', {hasText: 'notes.txt'}).waitFor();
  assert.equal(await page.textContent('#proofCount'), tr('en', 'proofs.countOf', {n: 1, all: 1}));
  await page.fill('#proofSearch', '');
  await page.waitForFunction((t) => document.getElementById('proofCount').textContent === t,
      tr('en', 'proofs.count.one', {n: 1}));

  // A file inside a package is found by its name: the package is listed.
  write(join(home.files, 'Receipts', 'taxi-receipt.pdf'), 'taxi');
  write(join(home.files, 'Receipts', 'hotel.pdf'), 'hotel');
  await api(app, '/api/seal', {method: 'POST', body: {paths: [join(home.files, 'Receipts')], mode: 'package'}});
  await until(async () => (await proofOf('Receipts'))?.status === 'test', 'the package to be final', 60000);
  await page.locator('.prow', {hasText: 'Receipts'}).waitFor();
  await page.fill('#proofSearch', 'taxi-rec');
  await page.waitForFunction((t) => document.getElementById('proofCount').textContent === t,
      tr('en', 'proofs.countOf', {n: 1, all: 2}));
  assert.deepEqual(await page.locator('.prow .name').allTextContents(), ['Receipts']);
  await shots('proofs-package-member', null, async (lang) => {
    await page.waitForFunction((t) => document.getElementById('proofCount').textContent === t,
        tr(lang, 'proofs.countOf', {n: 1, all: 2}));
  });
  await page.fill('#proofSearch', '');
});

test('Verify claims only what was checked', async () => {
  // A proof file on its own: the seal is confirmed, no file was compared.
  const notes = await proofOf('notes.txt');
  assert.equal(await verifyPath('verify-proof', join(home.data, 'proofs', notes.hash + '.verimo')), 'test');
  assert.equal(await heroTitle(), tr('en', 'v.pf.test.t'));
  assert.ok((await page.textContent('#vresult .hero-text')).endsWith(tr('en', 'v.pf.b').split('{date}')[1]));
  assert.doesNotMatch(await page.textContent('#vresult .hero'), /This exact file/);
  await shots('verify-proof-file', null, async (lang) => {
    await page.waitForFunction((t) => document.querySelector('#vresult .hero-title')?.textContent === t,
        tr(lang, 'v.pf.test.t'));
  });

  // An edited copy: its hash is the copy's, the date and the certificate
  // the original's.
  const original = Buffer.alloc(3 * 1048576, 1);
  write(join(home.files, 'orig', 'contract.bin'), original);
  await api(app, '/api/seal', {method: 'POST', body: {paths: [join(home.files, 'orig', 'contract.bin')], mode: 'each'}});
  await until(async () => (await proofOf('contract.bin'))?.status === 'test', 'the original to be final', 60000);
  const edited = Buffer.from(original);
  edited.fill(2, 1048576 + 100, 1048576 + 200);
  write(join(home.files, 'edited', 'contract.bin'), edited);
  assert.equal(await verifyPath('verify-files', join(home.files, 'edited', 'contract.bin')), 'partial');
  const labels = await kvLabels();
  assert.ok(labels.includes(tr('en', 'v.copyHash')), labels.join(' | '));
  assert.ok(labels.includes(tr('en', 'v.origSealedAt')), labels.join(' | '));
  assert.ok(!labels.includes(tr('en', 'd.sealedAt')) && !labels.includes(tr('en', 'd.hash')), labels.join(' | '));
  assert.equal(await page.textContent('#vresult [data-pa="cert"]'), tr('en', 'act.certOrig'));
  await shots('verify-edited-copy', null, async (lang) => {
    await page.waitForFunction((t) => document.querySelector('#vresult [data-pa="cert"]')?.textContent === t,
        tr(lang, 'act.certOrig'));
  });

  // Not sealed: one click seals it.
  write(join(home.files, 'fresh.txt'), 'never sealed before');
  assert.equal(await verifyPath('verify-files', join(home.files, 'fresh.txt')), 'none');
  await shots('verify-not-sealed', null, async (lang) => {
    await page.waitForFunction((t) => document.querySelector('#vresult [data-act="verify-seal"]')?.textContent === t,
        tr(lang, 'act.sealNow'));
  });
  await page.click('#vresult [data-act="verify-seal"]');
  await page.waitForFunction(() => !document.getElementById('v-seal').hidden);
  await page.waitForFunction(() => document.querySelector('.job.hl .title')?.textContent === 'fresh.txt');
  await until(async () => (await proofOf('fresh.txt'))?.status === 'test', 'fresh.txt to be sealed', 60000);
});

test('sizes are decimal and in the language\'s units; declared texts are translated', async () => {
  await goView(page, 'proofs');
  const row = page.locator('.prow', {hasText: 'contract.bin'});
  await row.waitFor();
  // 3 MiB = 3,145,728 bytes, as a file manager shows it.
  assert.equal(await row.locator('.col-size').textContent(), '3.1 MB');
  await setLang('fr');
  await page.waitForFunction(() => [...document.querySelectorAll('.prow')].some((r) =>
    r.textContent.includes('contract.bin') && r.querySelector('.col-size').textContent === '3,1 Mo'));
  await setLang('en');
  await verifyPath('verify-files', join(home.files, 'orig', 'contract.bin'));
  const declared = async () => page.evaluate((label) => {
    const dt = [...document.querySelectorAll('#vresult .kv dt')].find((d) => d.textContent === label);
    return dt ? dt.nextElementSibling.textContent : null;
  }, tr('en', 'd.declared'));
  assert.equal(await declared(), 'Linux · ' + tr('en', 'cat.other'));
  await shots('verify-declared', '#vresult .kv', async (lang) => {
    await page.waitForFunction(({label, want}) => {
      const dt = [...document.querySelectorAll('#vresult .kv dt')].find((d) => d.textContent === label);
      return dt && dt.nextElementSibling.textContent === want;
    }, {label: tr(lang, 'd.declared'), want: 'Linux · ' + tr(lang, 'cat.other')});
  });
});

test('the watch card counts files and seals, names "all files", and asks in the page before removing', async () => {
  const dir = join(home.files, 'scans');
  write(join(dir, 'a.pdf'), 'scan a');
  write(join(dir, 'README'), 'no extension');
  await goView(page, 'watch');
  await page.evaluate(() => { document.getElementById('wExisting').checked = true; });
  await page.click('[data-act="watch-add"]');
  await answerPath(page, dir);
  const card = page.locator('.card.watch');
  await card.waitFor();
  assert.ok((await card.locator('.tag').allTextContents()).includes(tr('en', 'watch.allFiles')));
  assert.equal(await card.locator('.tag', {hasText: '*.*'}).count(), 0);
  await page.waitForFunction((t) => document.querySelector('.card.watch .watch-status')?.textContent.includes(t),
      tr('en', 'watch.seals', {n: 2}), {timeout: 60000});
  assert.match(await card.locator('.watch-status').textContent(), new RegExp(tr('en', 'job.files', {n: 2})));

  await card.locator('[data-act="watch-pause"]').click();
  await page.locator('.ev-paused', {hasText: 'scans'}).waitFor();
  await card.locator('[data-act="watch-pause"]').click();
  await page.locator('.ev-resumed', {hasText: 'scans'}).waitFor();

  await card.locator('[data-act="watch-remove"]').click();
  await page.locator('#confirmDialog[open]').waitFor();
  assert.match(await page.textContent('#confirmText'), /scans/);
  await shots('watch-confirm', null, async (lang) => {
    // The dialog was filled in English; it is asked again in each language.
    await page.evaluate(() => document.getElementById('confirmDialog').close());
    await page.locator('.card.watch [data-act="watch-remove"]').click();
    await page.waitForFunction((t) => document.getElementById('confirmOk').textContent === t, tr(lang, 'btn.remove'));
  });
  await page.click('#confirmDialog [data-act="confirm-cancel"]');
  assert.equal((await api(app, '/api/watches')).watches.length, 1, 'cancel keeps the folder');
  await shots('watch', '#wlog', async (lang) => {
    await page.waitForFunction((t) => document.querySelector('.card.watch .watch-status')?.textContent.includes(t),
        tr(lang, 'watch.seals', {n: 2}));
  });
  await card.locator('[data-act="watch-remove"]').click();
  await page.click('#confirmDialog[open] #confirmOk');
  await page.locator('#wlist .empty').waitFor();
  await page.locator('.ev-removed', {hasText: 'scans'}).waitFor();
  assert.equal((await api(app, '/api/watches')).watches.length, 0);
});

test('a server address where nothing listens is reported at once; the right one drains the queue at once', async () => {
  // A port that was free a moment ago.
  const port = await new Promise((resolve) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
  const wrong = `http://127.0.0.1:${port}`;
  await goView(page, 'settings');
  await page.fill('#sServer', wrong);
  await page.click('[data-act="server-save"]');
  await page.waitForFunction((u) => document.getElementById('toast').textContent.includes(u), wrong);
  assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('error')), true);
  assert.match(await page.textContent('#toast'), new RegExp(tr('en', 'set.serverFail', {url: 'X', msg: 'Y'}).split('X')[0]));
  await page.waitForFunction(() => document.getElementById('conn').classList.contains('offline'), null, {timeout: 3000});
  await shots('server-wrong', null, async () => {
    await page.click('[data-act="server-save"]');
    await page.waitForFunction((u) => document.getElementById('toast').textContent.includes(u), wrong);
  });

  // A seal made meanwhile waits in the queue ...
  write(join(home.files, 'offline.txt'), 'sealed while the address was wrong');
  await api(app, '/api/seal', {method: 'POST', body: {paths: [join(home.files, 'offline.txt')], mode: 'each'}});
  await until(async () => (await api(app, '/api/state')).queue > 0, 'the seal to wait in the queue', 30000);
  await until(async () => (await proofOf('offline.txt'))?.error, 'a failed send attempt', 30000);

  // ... and goes out as soon as the right address is saved.
  await page.fill('#sServer', seal.url);
  await page.click('[data-act="server-save"]');
  await page.waitForFunction((t) => document.getElementById('toast').textContent.includes(t),
      tr('en', 'set.serverOk', {url: seal.url}));
  await page.waitForFunction(() => !document.getElementById('conn').classList.contains('offline'), null, {timeout: 3000});
  const start = Date.now();
  await until(async () => (await proofOf('offline.txt'))?.status === 'test', 'the queued seal to be sent', 15000);
  assert.ok(Date.now() - start < 10000, 'sent without waiting for the back-off');
});

test('a running seal job can be cancelled from its card', async () => {
  // A large sparse file hashes long enough to be stopped.
  const big = join(home.files, 'huge.img');
  mkdirSync(home.files, {recursive: true});
  const fd = openSync(big, 'w');
  ftruncateSync(fd, 20 * 1024 ** 3);
  closeSync(fd);
  await goView(page, 'seal');
  await page.click('[data-act="seal-files"]');
  await answerPath(page, big);
  const cancel = page.locator('.job.hl [data-act="job-cancel"]');
  await cancel.waitFor({timeout: 30000});
  await shots('job-cancel', '.job.hl', async (lang) => {
    await page.waitForFunction((t) => document.querySelector('.job.hl [data-act="job-cancel"]')?.textContent === t,
        tr(lang, 'btn.cancel'));
  });
  await cancel.click();
  await page.waitForFunction(() => document.querySelector('.job.hl')?.dataset.state === 'failed', null, {timeout: 30000});
  // Canceled in grey, not an error, and what of the job was kept.
  assert.equal(await page.textContent('.job.hl .badge.none'), tr('en', 's.canceled'));
  assert.equal(await page.locator('.job.hl .badge.warn').count(), 0);
  assert.equal(await page.textContent('.job.hl > .meta'), tr('en', 'job.canceledNone'));
  assert.equal(await page.locator('.job.hl [data-act="job-cancel"]').count(), 0);
  assert.equal(await proofOf('huge.img'), undefined, 'nothing was sealed or sent');
  await shot(page, 'en-job-canceled', '.job.hl');

  // A check of the same file stops too, and leaves no result behind.
  await goView(page, 'verify');
  await page.click('[data-act="verify-files"]');
  await answerPath(page, big);
  await page.click('#vresult [data-act="verify-cancel"]', {timeout: 30000});
  await page.waitForFunction(() => document.getElementById('vresult').textContent.trim() === '', null, {timeout: 10000});
  const jobs = (await api(app, '/api/state')).jobs.filter((j) => j.kind === 'verify' && j.title === 'huge.img');
  await until(async () => (await api(app, '/api/state')).jobs.find((j) => j.id === jobs[0]?.id)?.state === 'failed',
      'the check to stop', 30000);
});

test('a command the program refuses is told on the open page', async () => {
  await goView(page, 'seal');
  const missing = join(home.env.HOME, 'gone-before-it-arrived.txt');
  const {token} = app.instance();
  // What a second start sends when its file vanished after its own check.
  const res = await fetch(app.origin + '/ipc/command', {
    method: 'POST',
    headers: {'X-VRM-Token': token, 'Content-Type': 'application/json'},
    body: JSON.stringify({cmd: 'seal', paths: [missing]}),
  });
  assert.equal(res.status, 422);
  await page.waitForFunction(() => {
    const el = document.getElementById('toast');
    return el && el.classList.contains('error') && el.textContent.includes('gone-before-it-arrived.txt');
  });
  assert.match(await page.locator('#toast').textContent(), /no such file or folder/);
});

// A desktop notification's "Show proof" opens a window at the proof: the
// page shows the proof's details at once.
test('a window opened at a proof shows its details', async () => {
  const file = join(home.files, 'notified.txt');
  write(file, 'sealed while no page was open');
  const proofs = join(home.data, 'proofs');
  const known = new Set(readdirSync(proofs));
  assert.equal((await runVerimo(home, ['seal', file])).code, 0);
  const hash = await until(() => readdirSync(proofs).find((f) => !known.has(f))?.replace(/\.verimo$/, ''),
    'the proof file');
  const p = await openPage(browser, tokenUrl(app, 'proofs/' + hash));
  await p.waitForFunction(() => document.getElementById('drawer').open &&
      document.getElementById('drawerTitle')?.textContent === 'notified.txt');
  assert.equal(await p.evaluate(() => document.getElementById('v-proofs').hidden), false);
  assert.equal(await p.evaluate(() => location.hash), '#proofs');
  await shot(p, 'en-window-at-a-proof');
  assert.deepEqual(p.errors, []);
  assert.deepEqual(p.consoleErrors, []);
  await p.close();
});

test('a page whose program has quit keeps its logo and says so', async () => {
  assert.deepEqual(page.errors, []);
  await app.quit();
  const closed = await page.waitForFunction(() => document.body.classList.contains('ended'), null, {timeout: 10000})
      .then(() => false, () => page.isClosed());
  if (closed) return;
  assert.equal(await page.textContent('#endText'), tr('en', 'msg.quit'));
  assert.equal(await page.evaluate(() => document.querySelector('.end img')?.naturalWidth > 0), true,
      'the logo is still shown');
  await shot(page, 'en-quit');
});
