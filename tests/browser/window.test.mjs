// The program's own window, as a person gets it: the program opens Chromium
// as an app window on a (virtual) display, the person moves between views,
// and when the program quits its window closes instead of staying behind
// empty. Needs Xvfb; skipped without it.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import {mkdtempSync, writeFileSync, readFileSync, existsSync, chmodSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {chromium} from 'playwright-core';
import {startSealServer, makeHome, startVerimo, runVerimo, until, exited} from './lib/harness.mjs';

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
