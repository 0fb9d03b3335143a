// The program's own window, as a person gets it: the program opens Chromium
// as an app window on a (virtual) display, the person moves between views,
// and when the program quits its window closes instead of staying behind
// empty; a tab the browser will not let it close stays ended and asks
// nothing, and the next start opens a window of its own. Needs Xvfb;
// skipped without it.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import {mkdtempSync, writeFileSync, readFileSync, existsSync, chmodSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {chromium} from 'playwright-core';
import {startSealServer, makeHome, startVerimo, runVerimo, until, exited, shot, tokenUrl} from './lib/harness.mjs';

const HAVE_XVFB = spawnSync('sh', ['-c', 'command -v Xvfb'], {encoding: 'utf8'}).status === 0;

let seal;
let xvfb;
let display;
const cleanup = [];

before(async () => {
  if (!HAVE_XVFB) return;
  seal = await startSealServer();
  // -displayfd: Xvfb picks a free display and names it once it listens.
  xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'],
    {stdio: ['ignore', 'pipe', 'ignore']});
  display = await new Promise((resolve, reject) => {
    let out = '';
    xvfb.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(':' + out.trim());
    });
    xvfb.once('exit', (code) => reject(new Error('Xvfb ended with ' + code)));
  });
});

after(async () => {
  await seal?.stop();
  if (xvfb) {
    xvfb.kill('SIGTERM');
    await exited(xvfb);
  }
  for (const f of cleanup) f();
});

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

test('the window the program opened closes when the program quits', {skip: !HAVE_XVFB && 'Xvfb is not installed'}, async () => {
  // The program finds "chromium" on the PATH: this one records its process
  // and lets the test attach (a root CI account needs --no-sandbox too).
  const bin = mkdtempSync(join(tmpdir(), 'vrm-bin-'));
  const profile = mkdtempSync(join(tmpdir(), 'vrm-window-'));
  cleanup.push(() => rmSync(bin, {recursive: true, force: true}), () => rmSync(profile, {recursive: true, force: true}));
  const pidFile = join(bin, 'pid');
  writeFileSync(join(bin, 'chromium'), `#!/bin/sh
echo $$ > '${pidFile}'
exec /usr/bin/chromium --no-sandbox --disable-gpu --user-data-dir='${profile}' --remote-debugging-port=0 "$@"
`);
  chmodSync(join(bin, 'chromium'), 0o755);

  const home = makeHome(seal.url, 'en');
  cleanup.push(home.remove);
  delete home.env.VERIMO_NO_BROWSER;
  home.env.DISPLAY = display;
  home.env.PATH = bin + ':' + home.env.PATH;
  const app = await startVerimo(home);

  const pid = await until(() => existsSync(pidFile) && Number(readFileSync(pidFile, 'utf8')), 'the window opens');
  const port = await until(() => {
    const f = join(profile, 'DevToolsActivePort');
    return existsSync(f) && readFileSync(f, 'utf8').split('\n')[0];
  }, 'the window takes a debugger');
  const cdp = await chromium.connectOverCDP('http://127.0.0.1:' + port);
  const page = await until(() => cdp.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(app.origin)),
    'the page shows in the window');
  await page.waitForFunction(() => document.querySelector('#app')?.dataset.ready === '1');

  // A person looks around first; the views must not pile up in the
  // window's history, or the window may not close itself.
  for (const view of ['proofs', 'watch', 'verify', 'settings', 'seal']) {
    await page.click(`.nav a[data-view="${view}"]`);
    await page.waitForFunction((v) => !document.getElementById('v-' + v).hidden, view);
  }
  assert.equal(await page.evaluate(() => history.length), 1);

  assert.equal((await runVerimo(home, ['quit'])).code, 0);
  await exited(app.child);
  await until(() => !alive(pid), 'the window closes with the program', 20000);
  await cdp.close().catch(() => {});
});

// A "chromium" the program finds first on the PATH: it writes down every
// start (the program's wish for a window) and runs Debian's Chromium with a
// profile of its own and a debugger port for the test.
function fakeChromium() {
  const bin = mkdtempSync(join(tmpdir(), 'vrm-bin-'));
  const profile = mkdtempSync(join(tmpdir(), 'vrm-window-'));
  cleanup.push(() => rmSync(bin, {recursive: true, force: true}), () => rmSync(profile, {recursive: true, force: true}));
  const pidFile = join(bin, 'pid');
  const calls = join(bin, 'calls');
  writeFileSync(join(bin, 'chromium'), `#!/bin/sh
echo "$*" >> '${calls}'
[ -s '${pidFile}' ] || echo $$ > '${pidFile}'
exec /usr/bin/chromium --no-sandbox --disable-gpu --user-data-dir='${profile}' --remote-debugging-port=0 "$@"
`);
  chmodSync(join(bin, 'chromium'), 0o755);
  return {
    bin,
    starts: () => (existsSync(calls) ? readFileSync(calls, 'utf8').trim().split('\n').length : 0),
    pid: () => existsSync(pidFile) && Number(readFileSync(pidFile, 'utf8')),
    debugPort: () => {
      const f = join(profile, 'DevToolsActivePort');
      return existsSync(f) && readFileSync(f, 'utf8').split('\n')[0];
    },
  };
}

const ready = (p) => p.evaluate(() => document.querySelector('#app')?.dataset.ready === '1').catch(() => false);

test('the tab the browser would not close stays ended; the next start opens a window of its own', {skip: !HAVE_XVFB && 'Xvfb is not installed'}, async () => {
  const browser = fakeChromium();
  const home = makeHome(seal.url, 'en');
  cleanup.push(home.remove);
  delete home.env.VERIMO_NO_BROWSER;
  home.env.DISPLAY = display;
  home.env.PATH = browser.bin + ':' + home.env.PATH;
  const first = await startVerimo(home);

  const pid = await until(browser.pid, 'the window opens');
  cleanup.push(() => { if (alive(pid)) process.kill(pid, 'SIGTERM'); });
  const cdp = await chromium.connectOverCDP('http://127.0.0.1:' + await until(browser.debugPort, 'a debugger'));
  cleanup.unshift(() => { cdp.close().catch(() => {}); });
  const own = await until(() => cdp.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(first.origin)),
    'the page shows in the window');
  await until(() => ready(own), 'the page is ready');

  // The person also has the page in a tab of their own, which has been
  // elsewhere before: no script may close that one.
  const tab = await cdp.contexts()[0].newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(String(e)));
  tab.on('console', (m) => {
    if (m.type() !== 'error') return;
    const url = (m.location() && m.location().url) || '';
    // A request nobody answers is how the page notices that the program
    // quit, and how it waits for the next start.
    if (m.text().startsWith('Failed to load resource') && new URL(url, 'http://x').pathname.startsWith('/api/')) return;
    errors.push(m.text() + (url ? ' (' + url + ')' : ''));
  });
  await tab.goto('about:blank');
  await tab.goto(tokenUrl(first, 'proofs'));
  await until(() => ready(tab), 'the tab shows the page');
  assert.equal(browser.starts(), 1);

  assert.equal((await runVerimo(home, ['quit'])).code, 0);
  await exited(first.child);
  await until(() => own.isClosed(), 'the program\'s own window closes');
  await tab.waitForFunction(() => document.body.classList.contains('ended'));
  assert.equal(await tab.textContent('#endText'), 'Verimo was closed. You can close this window.');
  await new Promise((r) => setTimeout(r, 1500));  // the refused close has been tried
  assert.equal(tab.isClosed(), false);
  await shot(tab, 'window-left-behind-en');

  // The tab forgot its session and asks its old address nothing more; the
  // next start opens a window of its own at a new address.
  assert.equal(await tab.evaluate(() => sessionStorage.getItem('vrm-token')), null);
  let asked = 0;
  tab.on('request', () => { asked++; });
  const second = await startVerimo(home);
  cleanup.unshift(() => { second.child.kill('SIGKILL'); });
  assert.notEqual(second.origin, first.origin, 'the next start listens at a new address');
  await until(() => browser.starts() === 2, 'the next start opens its window');
  const win = await until(() => cdp.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(second.origin)),
    'the new window shows the page');
  await until(() => ready(win), 'the new window is ready');
  assert.equal(await tab.textContent('#endText'), 'Verimo was closed. You can close this window.');
  assert.equal(asked, 0, 'the ended tab asked its old address');
  await shot(tab, 'window-left-behind-stays-en');
  assert.deepEqual(errors, []);

  await second.quit();
  process.kill(pid, 'SIGTERM');
  await until(() => !alive(pid), 'the browser ends');
});
