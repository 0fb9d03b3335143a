// The page's three end states: opened without the program, a session that
// no longer holds after a restart, and the program gone.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {createServer, request} from 'node:http';
import {startSealServer, makeHome, startVerimo, launchBrowser, openPage, tokenUrl, exited} from './lib/harness.mjs';

let seal;
let browser;
let DICT;
const homes = [];

before(async () => {
  seal = await startSealServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await seal?.stop();
  for (const h of homes) h.remove();
});

async function freshApp(lang = 'en') {
  const home = makeHome(seal.url, lang);
  homes.push(home);
  const app = await startVerimo(home);
  DICT ??= await (await fetch(app.origin + '/i18n.json')).json();
  return app;
}

const endText = (p) => p.waitForFunction(() => document.body.classList.contains('ended'))
    .then(() => p.locator('#endText').textContent());

test('without a launch code or a stored token the page asks to open Verimo from the menu', async () => {
  const app = await freshApp();
  const p = await openPage(browser, app.origin + '/#proofs');
  assert.equal(await endText(p), DICT.en['msg.notStarted']);
  // A used launch code does not open a second window either.
  const q = await openPage(browser, app.url);
  assert.equal(await q.evaluate(() => document.body.classList.contains('ended')), false);
  const r = await openPage(browser, app.url);
  assert.equal(await endText(r), DICT.en['msg.notStarted']);
  // Without the program's settings the sentence is in the browser's language.
  const g = await browser.context.newPage();
  await g.addInitScript(() => Object.defineProperty(navigator, 'languages', {get: () => ['de-CH', 'en']}));
  await g.goto(app.origin + '/');
  assert.equal(await endText(g), DICT.de['msg.notStarted']);
  assert.equal(await g.getAttribute('html', 'lang'), 'de');
  await Promise.all([p.close(), q.close(), r.close(), g.close()]);
  await app.quit();
});

test('after the program quits the open page says it was closed', async () => {
  const app = await freshApp('de');
  const p = await openPage(browser, app.url);
  await app.quit();
  assert.equal(await endText(p), DICT.de['msg.quit']);
  await p.close();
});

test('the quit button ends the program and the page', async () => {
  const app = await freshApp();
  const p = await openPage(browser, tokenUrl(app, 'settings'));
  await p.click('[data-act="quit"]');
  assert.equal(await endText(p), DICT.en['msg.quit']);
  assert.equal(await exited(app.child), 0);
  await p.close();
});

// A restarted program has a new token, and normally a new port as well. To
// keep the page's address while the program restarts, the page talks to it
// through a small forwarder on a port of its own, which sends each request
// on to whichever instance runs now (naming that instance in Host, as the
// guard demands).
function forwarder() {
  let target = null;
  const server = createServer((req, res) => {
    const up = request({host: '127.0.0.1', port: target, method: req.method, path: req.url,
      headers: {...req.headers, host: '127.0.0.1:' + target}}, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  return {
    point: (origin) => { target = Number(new URL(origin).port); },
    listen: () => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port))),
    close: () => { server.closeAllConnections(); server.close(); },
  };
}

test('after a restart of the program the page says the session expired', async () => {
  const fwd = forwarder();
  const port = await fwd.listen();
  const first = await freshApp('de');
  fwd.point(first.origin);
  const p = await openPage(browser, first.url.replace(first.origin, 'http://127.0.0.1:' + port));
  assert.equal(await p.evaluate(() => document.body.classList.contains('ended')), false);
  // The page's state requests wait while the program restarts.
  let restarted;
  const ready = new Promise((r) => { restarted = r; });
  await p.route('**/api/state', async (route) => {
    await ready;
    await route.continue();
  });
  await first.quit();
  const second = await startVerimo(homes.at(-1));
  fwd.point(second.origin);
  restarted();
  try {
    assert.equal(await endText(p), DICT.de['msg.expired']);
  } finally {
    fwd.close();
    await p.close();
    await second.quit();
  }
});
