// Starts what the browser tests drive: the development seal server, a Verimo
// instance with a home of its own, and Debian's Chromium. Everything listens
// on loopback only; the instance is told not to open a browser and prints
// the page's address instead.
import {spawn} from 'node:child_process';
import {mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, rmSync, existsSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {createInterface} from 'node:readline';
import {chromium} from 'playwright-core';

const BIN = process.env.VERIMO_BIN_DIR || new URL('../../../build', import.meta.url).pathname;
// The build folder keeps each program beside its sources.
const found = (...paths) => paths.find((p) => existsSync(p)) ?? paths[0];
// The program under test is the Linux build's, or VERIMO_EXE started through
// the command VERIMO_WRAP (wine64 for the Windows build, which then reads
// its paths in the form of Wine's Z: drive).
export const VERIMO = process.env.VERIMO_EXE || found(join(BIN, 'src', 'cmd', 'verimo'), join(BIN, 'verimo'));
const WRAP = process.env.VERIMO_WRAP || '';
const program = (args) => (WRAP ? [WRAP, [VERIMO, ...args]] : [VERIMO, args]);
const programPath = (p) => (WRAP ? 'Z:' + p.replaceAll('/', '\\') : p);
export const SEALSERVER = found(join(BIN, 'sealserver', 'verimo-sealserver'), join(BIN, 'verimo-sealserver'));
const DEVCALENDAR = found(join(BIN, 'sealserver', 'verimo-dev-calendar'), join(BIN, 'verimo-dev-calendar'));
export const SHOTS = process.env.VERIMO_SHOTS || join(BIN, 'screenshots');

const children = new Set();
process.on('exit', () => {
  for (const c of children) {
    try { c.kill('SIGKILL'); } catch { /* already gone */ }
  }
});

// The first line a child writes to standard output, or an error when it
// ends or stays silent for `ms`.
function firstLine(child, what, ms = 30000) {
  return new Promise((resolve, reject) => {
    const rl = createInterface({input: child.stdout});
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => reject(new Error(`${what}: no output within ${ms} ms\n${err}`)), ms);
    rl.once('line', (line) => {
      clearTimeout(timer);
      resolve(line);
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended with ${code} before printing\n${err}`));
    });
  });
}

function track(child) {
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}

export function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => child.once('exit', (code) => resolve(code)));
}

// network "casper-test" makes a server whose seals end as "test" (simulated
// anchoring); any other value one whose seals end "anchored", through the
// development calendar and its Bitcoin node stand-in.
export async function startSealServer({network = 'bitcoin'} = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'vrm-seal-'));
  const args = ['--listen', '127.0.0.1:0', '--db', join(dir, 'seals.db'), '--batch-interval', '200ms'];
  let calendar = null;
  if (network === 'casper-test') {
    args.push('--anchor-delay', '300ms', '--network', network);
  } else {
    const auth = join(dir, 'rpc.auth');
    calendar = track(spawn(DEVCALENDAR, ['--chain', 'main', '--mine-after', '100ms', '--rpc-auth', auth],
      {stdio: ['ignore', 'pipe', 'pipe']}));
    const line = await firstLine(calendar, 'verimo-dev-calendar');
    if (!line.startsWith('listening on ')) throw new Error('unexpected calendar output: ' + line);
    const cal = line.slice('listening on '.length);
    args.push('--ots-calendar', cal, '--ots-interval', '100ms', '--bitcoin-rpc', cal, '--bitcoin-rpc-auth', auth);
  }
  const child = track(spawn(SEALSERVER, args, {stdio: ['ignore', 'pipe', 'pipe']}));
  const line = await firstLine(child, 'verimo-sealserver');
  if (!line.startsWith('listening on ')) throw new Error('unexpected seal server output: ' + line);
  return {
    url: line.slice('listening on '.length),
    async stop() {
      child.kill('SIGTERM');
      await exited(child);
      if (calendar) {
        calendar.kill('SIGTERM');
        await exited(calendar);
      }
      rmSync(dir, {recursive: true, force: true});
    },
  };
}

// A fresh user: home, XDG folders, data folder, with the seal server set.
export function makeHome(serverUrl, lang = 'en') {
  const root = mkdtempSync(join(tmpdir(), 'vrm-home-'));
  const data = join(root, 'data');
  for (const d of ['data', 'config', 'share', 'cache', 'files', 'runtime']) mkdirSync(join(root, d), {recursive: true});
  writeFileSync(join(data, 'settings.json'), JSON.stringify({lang, server: serverUrl}, null, 2) + '\n');
  const env = {
    PATH: '/usr/local/bin:/usr/bin:/bin',
    HOME: root,
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_DATA_HOME: join(root, 'share'),
    XDG_CACHE_HOME: join(root, 'cache'),
    XDG_RUNTIME_DIR: join(root, 'runtime'),
    VERIMO_HOME: programPath(data),
    VERIMO_DOCS: programPath(join(root, 'files')),
    VERIMO_INSTANCE: 'vrm-test-' + root.slice(-6).replace(/[^A-Za-z0-9]/g, '_'),
    USER: 'vrm-test',
    LANG: 'C.UTF-8',
    VERIMO_NO_BROWSER: '1',
    VERIMO_PRINT_URL: '1',
  };
  // Wine's prefix and settings come from the caller.
  if (WRAP) for (const [k, v] of Object.entries(process.env)) if (k.startsWith('WINE')) env[k] = v;
  return {root, data, files: join(root, 'files'), env, remove: () => rmSync(root, {recursive: true, force: true})};
}

// Starts the program in window mode; resolves once it printed the page's
// address (with a one-time launch code).
export async function startVerimo(home, args = []) {
  const child = track(spawn(...program(args), {env: home.env, stdio: ['ignore', 'pipe', 'pipe']}));
  let stderr = '';
  let quitting = false;
  child.stderr.on('data', (d) => { stderr += d; });
  // A program that dies under a test explains the failures that follow.
  child.once('exit', (code, signal) => {
    if (!quitting && (code !== 0 || signal)) console.error(`verimo ended early (${code ?? signal})\n${stderr}`);
  });
  const url = await firstLine(child, 'verimo');
  if (!url.startsWith('http://127.0.0.1:')) throw new Error('unexpected verimo output: ' + url);
  return {
    child,
    url,
    origin: new URL(url).origin,
    instance: () => JSON.parse(readFileSync(join(home.data, 'instance.json'), 'utf8')),
    async quit() {
      quitting = true;
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      await exited(child);
    },
  };
}

// Runs a second start of the program (it forwards its command to the
// running instance) and waits for it to end.
export async function runVerimo(home, args) {
  const child = track(spawn(...program(args), {env: {...home.env, VERIMO_PRINT_URL: ''}, stdio: ['ignore', 'pipe', 'pipe']}));
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const code = await exited(child);
  return {code, out};
}

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'vrm-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: {width: 1180, height: 820},
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, {recursive: true, force: true});
    },
  };
}

// Opens the page the way the program does and waits until it shows the
// state. Page errors are collected so a test can assert there were none.
export async function openPage(browser, url, {width = 1180, height = 820} = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({width, height});
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  // Console errors other than the status lines of API requests that a test
  // made fail on purpose (a blocked style, a module that did not load, ...).
  page.consoleErrors = [];
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const url = (m.location() && m.location().url) || '';
    if (m.text().startsWith('Failed to load resource') && new URL(url, 'http://x').pathname.startsWith('/api/')) return;
    page.consoleErrors.push(m.text() + (url ? ' (' + url + ')' : ''));
  });
  page.on('dialog', (d) => d.accept());
  await page.goto(url);
  await page.waitForFunction(() => document.querySelector('#versionLine')?.textContent.startsWith('v') ||
      document.body.classList.contains('ended'));
  return page;
}

// Types a path into the page's own path dialog (the state reports no file
// dialogs in tests) and confirms it.
export async function answerPath(p, path) {
  await p.locator('#askDialog[open]').waitFor();
  await p.fill('#askInput', path);
  await p.press('#askInput', 'Enter');
  await p.locator('#askDialog[open]').waitFor({state: 'detached'}).catch(() => {});
  await p.waitForFunction(() => !document.querySelector('#askDialog').open);
}

// Opens a view from the side bar and waits until it shows.
export async function goView(p, view) {
  await p.click(`.nav a[data-view="${view}"]`);
  await p.waitForFunction((v) => !document.getElementById('v-' + v).hidden, view);
}

// A fresh address for a new page of a running instance: the token itself,
// read from the instance file as a second start of the program would.
export function tokenUrl(app, view = '') {
  const {token} = app.instance();
  return `${app.origin}/?t=${token}${view ? '#' + view : ''}`;
}

export async function api(app, path, {method = 'GET', body} = {}) {
  const {token} = app.instance();
  const res = await fetch(app.origin + path, {
    method,
    headers: {'X-VRM-Token': token, ...(body !== undefined ? {'Content-Type': 'application/json'} : {})},
    body: body !== undefined ? JSON.stringify(body) : undefined,
  });
  const data = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(data)}`);
  return data;
}

// Polls `fn` until it returns a truthy value; conditions, not sleeps.
export async function until(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Saves a screenshot for reviewers, after the toast has gone and, when
// given, with an element scrolled into view.
export async function shot(page, name, scrollTo) {
  if (!existsSync(SHOTS)) mkdirSync(SHOTS, {recursive: true});
  await page.evaluate(() => document.getElementById('toast')?.classList.remove('show'));
  // The page may rebuild the element meanwhile (a poll); then try again.
  for (let i = 0; scrollTo && i < 5; i++) {
    try {
      await page.locator(scrollTo).first().scrollIntoViewIfNeeded({timeout: 5000});
      break;
    } catch (e) {
      if (i === 4) throw e;
    }
  }
  await page.screenshot({path: join(SHOTS, name + '.png'), animations: 'disabled'});
}

// A screenshot with the toast that is showing.
export async function shotWithToast(page, name) {
  if (!existsSync(SHOTS)) mkdirSync(SHOTS, {recursive: true});
  await page.screenshot({path: join(SHOTS, name + '.png'), animations: 'disabled'});
}

export function write(path, content) {
  mkdirSync(join(path, '..'), {recursive: true});
  writeFileSync(path, content);
}

// Seals deed.txt (with a companion, so that the batch has a Merkle path)
// in a running instance and returns the text of its proof file once it is
// anchored.
export async function anchoredProofFile(app, home) {
  write(join(home.files, 'deed.txt'), 'the deed of the house\n');
  write(join(home.files, 'other.txt'), 'sealed in the same batch\n');
  await api(app, '/api/seal', {method: 'POST',
    body: {paths: [join(home.files, 'deed.txt'), join(home.files, 'other.txt')], mode: 'each'}});
  return until(() => {
    for (const name of readdirSync(join(home.data, 'proofs'))) {
      if (!name.endsWith('.verimo')) continue;
      const text = readFileSync(join(home.data, 'proofs', name), 'utf8');
      const pf = JSON.parse(text);
      if (pf.file.name === 'deed.txt' && pf.proof && pf.proof.batch && pf.proof.batch.txHash) return text;
    }
    return null;
  }, 'the proof file of deed.txt to be anchored', 60000);
}
