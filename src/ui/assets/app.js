// The page of Verimo: one module, no libraries. It talks only to the local
// program that served it, with the session token. Views are functions from
// the state to markup built with the `html` tag, which escapes every value
// that is not itself markup; actions are found by event delegation on
// data-act (page actions) and data-pa (actions on one proof).

// ---- Helpers ------------------------------------------------------------------------------

const TOKEN_KEY = 'vrm-token';
const LOCALES = {en: 'en-GB', de: 'de-CH', it: 'it-CH', fr: 'fr-CH', es: 'es-ES'};
const VIEWS = ['seal', 'proofs', 'watch', 'verify', 'settings'];
const CHUNK = 1048576;
const MAKER_SITE = 'https://corvana.example';
const SYSTEM_FILES = new Set(['.DS_Store', 'Thumbs.db', 'desktop.ini']);
const NOT_STARTED = 'Please open Verimo from your applications menu.';
const EXPIRED = 'Session expired – please start Verimo again.';

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Markup that is already safe. Only `html` and `raw` make it; `raw` is kept
// to the fixed icon strings of this file.
class Html {
  constructor(s) { this.s = s; }
  toString() { return this.s; }
}
const raw = (s) => new Html(s);

const ESC = {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'};
function esc(v) {
  return String(v ?? '').replace(/[&<>"']/g, (c) => ESC[c]);
}

function part(v) {
  if (v instanceof Html) return v.s;
  if (Array.isArray(v)) return v.map(part).join('');
  if (v === null || v === undefined || v === false) return '';
  return esc(v);
}

function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += part(values[i]) + strings[i + 1];
  return new Html(out);
}

// The one way markup enters the document.
function setHtml(el, markup) {
  if (!(markup instanceof Html)) throw new TypeError('setHtml needs html markup');
  el.innerHTML = markup.s;
}

class ApiError extends Error {
  constructor(code, message, status) {
    super(message);
    this.code = code;
    this.status = status;
  }
}

async function api(path, body, method) {
  method = method || (body === undefined ? 'GET' : 'POST');
  const headers = {'X-VRM-Token': TOKEN};
  let payload;
  if (body !== undefined) {
    if (body instanceof Blob) {
      payload = body;
    } else {
      headers['Content-Type'] = 'application/json';
      payload = JSON.stringify(body);
    }
  }
  let res;
  try {
    res = await fetch(path, {method, headers, body: payload, cache: 'no-store'});
  } catch {
    throw new ApiError('local', 'Verimo is not running', 0);
  }
  let data = {};
  try {
    const text = await res.text();
    data = text ? JSON.parse(text) : {};
  } catch {
    data = {};
  }
  if (data === null || typeof data !== 'object') data = {};
  if (!res.ok) throw new ApiError(data.error || 'local', data.message || 'HTTP ' + res.status, res.status);
  return data;
}

function hasKey(key) {
  return Boolean(DICT.en && Object.prototype.hasOwnProperty.call(DICT.en, key));
}

function errText(e) {
  if (e && e.code && hasKey('err.' + e.code)) return t('err.' + e.code);
  return (e && e.message) || String(e);
}

// The text of an error code stored with a proof or an event.
function codeText(code, fallback) {
  if (code && hasKey('err.' + code)) return t('err.' + code);
  return fallback || code || '';
}

function t(key, values) {
  const own = DICT[LANG] && DICT[LANG][key];
  let s = own ?? (DICT.en && DICT.en[key]) ?? key;
  if (values) {
    for (const [name, value] of Object.entries(values)) s = s.split('{' + name + '}').join(String(value));
  }
  return s;
}

const locale = () => LOCALES[LANG] || 'en-GB';

function fmtWith(ms, options) {
  if (!ms) return '–';
  try {
    return new Intl.DateTimeFormat(locale(), options).format(new Date(ms));
  } catch {
    return '–';
  }
}
const fmtDate = (ms) => fmtWith(ms, {dateStyle: 'medium', timeStyle: 'medium'});
const fmtShort = (ms) => fmtWith(ms, {dateStyle: 'short', timeStyle: 'short'});
const fmtTime = (ms) => fmtWith(ms, {timeStyle: 'medium'});
const fmtNum = (n) => new Intl.NumberFormat(locale()).format(Number(n) || 0);

function fmtSize(bytes) {
  let n = Number(bytes) || 0;
  if (Math.abs(n) < 1024) return String(Math.trunc(n)) + ' B';
  const units = ['KB', 'MB', 'GB', 'TB'];
  let u = -1;
  while (u < units.length - 1 && (u < 0 || Math.abs(n) >= 1024)) {
    n /= 1024;
    u++;
  }
  const f = new Intl.NumberFormat(locale(), {minimumFractionDigits: 1, maximumFractionDigits: 1});
  return f.format(n) + ' ' + units[u];
}

function short(hash, n = 10) {
  if (!hash) return '–';
  if (hash.length <= n + 6) return hash;
  return hash.slice(0, n) + '…' + hash.slice(-6);
}

let toastTimer = 0;
function toast(text, error) {
  const el = $('toast');
  el.textContent = text;
  el.classList.toggle('error', Boolean(error));
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), error ? 4200 : 2600);
}

function toastErr(e) {
  if (e && e.code === 'canceled') return;
  toast(errText(e), true);
}

async function copy(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.style.position = 'fixed';
    ta.style.opacity = '0';
    document.body.append(ta);
    ta.select();
    try { document.execCommand('copy'); } catch { /* nothing more to try */ }
    ta.remove();
  }
  toast(t('msg.copied'));
}

const baseName = (p) => String(p || '').split(/[\\/]/).filter(Boolean).pop() || '';

// ---- Icons --------------------------------------------------------------------------------

const ICONS = {
  seal: '<path d="M12 3 4.5 6v5.5c0 4.6 3.2 8.3 7.5 9.5 4.3-1.2 7.5-4.9 7.5-9.5V6z"/><path d="m8.5 12 2.4 2.4 4.6-4.8"/>',
  shield: '<path d="M12 3 4.5 6v5.5c0 4.6 3.2 8.3 7.5 9.5 4.3-1.2 7.5-4.9 7.5-9.5V6z"/>',
  list: '<path d="M8 6h12M8 12h12M8 18h12"/><circle cx="4" cy="6" r="1"/><circle cx="4" cy="12" r="1"/><circle cx="4" cy="18" r="1"/>',
  eye: '<path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>',
  search: '<circle cx="11" cy="11" r="7"/><path d="m20 20-3.5-3.5"/>',
  gear: '<circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"/>',
  upload: '<path d="M12 16V4M7 9l5-5 5 5"/><path d="M4 16v3a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-3"/>',
  download: '<path d="M12 4v12M7 11l5 5 5-5"/><path d="M4 16v3a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-3"/>',
  file: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>',
  doc: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5M9 13h6M9 17h6"/>',
  folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
  lock: '<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v6M12 7.5v.01"/>',
  alert: '<path d="M10.3 3.9 2.4 18a2 2 0 0 0 1.7 3h15.8a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z"/><path d="M12 9v4M12 17v.01"/>',
  check: '<path d="m5 12.5 4.5 4.5L19 7.5"/>',
  clock: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>',
  layers: '<path d="m12 3 9 5-9 5-9-5z"/><path d="m3 13 9 5 9-5"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  copy: '<rect x="9" y="9" width="11" height="11" rx="2"/><path d="M5 15V6a2 2 0 0 1 2-2h9"/>',
  power: '<path d="M12 3v9"/><path d="M6.3 7a8 8 0 1 0 11.4 0"/>',
  x: '<path d="M6 6l12 12M18 6 6 18"/>',
  link: '<path d="M14 4h6v6M20 4l-9 9"/><path d="M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/>',
  reveal: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/><path d="m10 13 2 2 3-4"/>',
  pause: '<path d="M9 5v14M15 5v14"/>',
  play: '<path d="M7 5v14l12-7z"/>',
  trash: '<path d="M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3"/>',
  retry: '<path d="M4 12a8 8 0 0 1 14-5.3L20 9"/><path d="M20 4v5h-5"/><path d="M20 12a8 8 0 0 1-14 5.3L4 15"/><path d="M4 20v-5h5"/>',
  dot: '<circle cx="12" cy="12" r="4"/>',
};

function icon(name) {
  if (name === 'spin') return raw('<span class="spin" aria-hidden="true"></span>');
  const body = ICONS[name] || ICONS.file;
  return raw('<svg class="i" viewBox="0 0 24 24" aria-hidden="true" focusable="false">' + body + '</svg>');
}

function fillIcons(root) {
  for (const el of root.querySelectorAll('[data-icon]')) {
    if (!el.firstChild) setHtml(el, icon(el.dataset.icon));
  }
}

// ---- State --------------------------------------------------------------------------------

let TOKEN = '';
let DICT = {en: {}};
let LANG = 'en';
let S = null;
let VIEW = 'seal';
let seenFocus = -1;
let highlightJob = '';
let ENDED = false;

let PF = '';
let PQ = '';
let POFF = 0;
let PITEMS = [];
let PTOTAL = 0;
let DRAWER = '';
let VJOB = '';
let LASTPROOFPATH = '';
let lastWatchLoad = 0;
let settingsFilled = false;

let lastJobsHtml = null;
let scrolledTo = '';
let lastCounts = null;
let proofSeq = 0;
let drawerSeq = 0;
let drawerTimer = 0;
let drawerOpener = null;
let searchTimer = 0;

// ---- Start-up -----------------------------------------------------------------------------

// The window is opened with a one-time launch code (?c=); an address with
// the token itself (?t=) also works. Either leaves the address bar at once.
async function sessionToken() {
  const params = new URLSearchParams(location.search);
  const code = params.get('c');
  const direct = params.get('t');
  if (code !== null || direct !== null) history.replaceState(null, '', '/' + location.hash);
  if (direct) {
    sessionStorage.setItem(TOKEN_KEY, direct);
    return direct;
  }
  if (code) {
    try {
      const res = await fetch('/api/session', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({code}),
      });
      if (res.ok) {
        const data = await res.json();
        if (data && typeof data.token === 'string' && data.token) {
          sessionStorage.setItem(TOKEN_KEY, data.token);
          return data.token;
        }
      }
    } catch {
      // Not running: the state request below says so.
    }
  }
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

async function start() {
  fillIcons(document);
  TOKEN = await sessionToken();
  try {
    const res = await fetch('/i18n.json', {cache: 'no-store'});
    const dict = await res.json();
    if (dict && typeof dict === 'object' && dict.en) DICT = dict;
  } catch {
    // Without the table the keys stand in for the texts.
  }
  try {
    if (!TOKEN) throw new ApiError('unauthorized', 'no token', 401);
    S = await api('/api/state');
  } catch {
    endPage(NOT_STARTED);
    return;
  }
  LANG = S.lang || 'en';
  applyTexts();
  fillLangSelects();
  seenFocus = focusOf(S).seq;
  bindEvents();

  const f = focusOf(S);
  let view = location.hash.slice(1);
  if (!VIEWS.includes(view)) view = f.view || 'seal';
  if (f.job) highlightJob = f.job;
  go(view);
  if (f.view === 'verify' && f.job) watchVerifyJob(f.job);
  renderAll(true);
  poll();
}

function focusOf(state) {
  const f = (state && state.focus) || {};
  return {seq: Number(f.seq) || 0, view: f.view || '', job: f.job || ''};
}

// Ends the page with one sentence: not started by the program, session
// expired, or the program has quit.
function endPage(text) {
  ENDED = true;
  VJOB = '';
  clearTimeout(drawerTimer);
  document.body.className = 'ended';
  setHtml(document.body, html`<main class="end" role="main"><img src="/icon.svg" alt="" width="64" height="64"><p id="endText">${text}</p></main>`);
}

// ---- Texts and languages ------------------------------------------------------------------

function applyTexts() {
  document.documentElement.lang = LANG;
  for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  for (const el of document.querySelectorAll('[data-tp]')) el.placeholder = t(el.dataset.tp);
  for (const el of document.querySelectorAll('[data-tt]')) {
    el.title = t(el.dataset.tt);
    el.setAttribute('aria-label', t(el.dataset.tt));
  }
  $('veilText').textContent = t(VIEW === 'verify' ? 'verify.drop' : 'seal.drop');
  let country = 'Switzerland';
  try {
    country = new Intl.DisplayNames([locale()], {type: 'region'}).of('CH') || country;
  } catch { /* keep the English name */ }
  $('makerCountry').textContent = country;
  lastJobsHtml = null;
}

function langName(code) {
  const l = ((S && S.langs) || []).find((x) => x.code === code);
  return l ? l.name : code;
}

function fillLangSelects() {
  const langs = (S && S.langs) || [];
  setHtml($('langSide'), html`${langs.map((l) => html`<option value="${l.code}">${l.name}</option>`)}`);
  $('langSide').value = LANG;
  setHtml($('langSet'), html`<option value="">${'System (' + langName(LANG) + ')'}</option>${langs.map(
      (l) => html`<option value="${l.code}">${l.name}</option>`)}`);
  $('langSet').value = S && S.langAuto ? '' : LANG;
}

async function setLang(value) {
  try {
    await api('/api/settings', {lang: value});
    S = await api('/api/state');
    LANG = S.lang || 'en';
    applyTexts();
    fillLangSelects();
    renderAll(true);
  } catch (e) {
    toastErr(e);
  }
}

// ---- Navigation and polling ---------------------------------------------------------------

function go(view) {
  if (!VIEWS.includes(view)) view = 'seal';
  VIEW = view;
  for (const v of VIEWS) $('v-' + v).hidden = v !== view;
  for (const a of document.querySelectorAll('.nav a')) {
    if (a.dataset.view === view) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  if (location.hash !== '#' + view) history.replaceState(null, '', '#' + view);
  closeDrawer();
  window.scrollTo(0, 0);
  $('main').scrollTop = 0;
  if (view === 'proofs') loadProofs(true);
  if (view === 'watch') loadWatches();
  if (view === 'settings') renderSettings(true);
  $('veilText').textContent = t(view === 'verify' ? 'verify.drop' : 'seal.drop');
}

function busy() {
  return ((S && S.jobs) || []).some((j) => j.state !== 'done' && j.state !== 'failed');
}

async function poll() {
  while (!ENDED) {
    try {
      S = await api('/api/state');
      let force = false;
      if (S.lang && S.lang !== LANG) {
        LANG = S.lang;
        applyTexts();
        fillLangSelects();
        force = true;
      }
      const f = focusOf(S);
      if (seenFocus < 0) {
        seenFocus = f.seq;
      } else if (f.seq > seenFocus) {
        seenFocus = f.seq;
        highlightJob = f.job;
        go(f.view || 'seal');
        if (f.view === 'verify' && f.job) watchVerifyJob(f.job);
        lastJobsHtml = null;
      }
      renderAll(force);
    } catch (e) {
      if (e.status === 401) return endPage(EXPIRED);
      if (e.status === 0) return endPage(t('msg.quit'));
      $('conn').classList.add('offline');
      $('connText').textContent = 'Verimo …';
    }
    await sleep(busy() ? 500 : 1200);
  }
}

async function refreshState() {
  try {
    S = await api('/api/state');
  } catch (e) {
    toastErr(e);
  }
}

function installable() {
  return S.platform === 'windows' || S.platform === 'linux';
}

function renderAll(force) {
  if (!S || ENDED) return;
  const all = (S.counts && S.counts.all) || 0;
  $('navCount').textContent = all ? fmtNum(all) : '';
  const watches = (S.settings && S.settings.watches) || [];
  $('navDot').hidden = !watches.some((w) => !w.paused);
  $('conn').classList.toggle('offline', !S.online);
  $('connText').textContent = t(S.online ? 'net.online' : 'net.offline') +
      (S.queue ? ' · ' + t('net.queue', {n: fmtNum(S.queue)}) : '');
  $('versionLine').textContent = 'v' + S.version + ' · ' + String(S.deviceId || '').slice(0, 8);
  $('banner').hidden = !(installable() && !S.installed);
  // A program installed system-wide is only set up for the user.
  $('banner').querySelector('.banner-text').textContent = t(S.systemInstall ? 'banner.setUp' : 'banner.install');
  $('banner').querySelector('[data-act="install"]').textContent = t(S.systemInstall ? 'set.doSetUp' : 'set.doInstall');

  renderSeal();
  const counts = JSON.stringify(S.counts || {});
  const countsChanged = counts !== lastCounts;
  lastCounts = counts;
  if (VIEW === 'proofs') {
    if (countsChanged || force) loadProofs(false);
    renderCounts();
  }
  if (VIEW === 'watch') maybeLoadWatches();
  if (VIEW === 'settings') renderSettings(force);
}

// ---- Shared pieces of markup --------------------------------------------------------------

const BADGES = {
  queued: ['s.queued', 'pending'],
  sealed: ['s.sealed', 'pending'],
  submitted: ['s.submitted', 'pending'],
  anchored: ['s.anchored', 'anchored'],
  test: ['s.test', 'warn'],
  failed: ['s.failed', 'warn'],
  revoked: ['v.revoked', 'warn'],
  hashing: ['s.hashing', 'pending'],
};

function statusIcon(status) {
  if (status === 'anchored') return icon('check');
  if (status === 'failed' || status === 'revoked') return icon('alert');
  if (status === 'test') return icon('info');
  return icon('spin');
}

function badge(status) {
  const [key, cls] = BADGES[status] || BADGES.sealed;
  return html`<span class="badge ${cls}">${statusIcon(status)}<span>${t(key)}</span></span>`;
}

const EXT_CATS = {
  document: ['doc', 'docx', 'odt', 'rtf', 'txt', 'md'],
  spreadsheet: ['xls', 'xlsx', 'ods', 'csv'],
  presentation: ['ppt', 'pptx', 'odp'],
  archive: ['zip', '7z', 'rar', 'tar', 'gz', 'tgz', 'bz2', 'xz'],
  code: ['js', 'mjs', 'go', 'py', 'java', 'c', 'h', 'cpp', 'cs', 'php', 'sql', 'sh', 'ps1', 'bat', 'json', 'xml',
    'html', 'htm', 'css'],
};

function extOf(name) {
  const n = baseName(name);
  const dot = n.lastIndexOf('.');
  return dot > 0 || (dot === 0 && n.length > 1) ? n.slice(dot + 1).toLowerCase() : '';
}

function category(mime, name) {
  mime = String(mime || '');
  if (mime === 'application/vnd.verimo.package+json') return 'package';
  for (const c of ['image', 'video', 'audio']) if (mime.startsWith(c + '/')) return c;
  if (mime === 'application/pdf') return 'pdf';
  const ext = extOf(name);
  for (const [cat, exts] of Object.entries(EXT_CATS)) if (exts.includes(ext)) return cat;
  return 'other';
}

function tile(p, small) {
  const cat = category(p.mime, p.name);
  const ext = extOf(p.name);
  const label = cat === 'package' ? icon('layers') : (ext ? ext.slice(0, 4).toUpperCase() : 'FILE');
  const thumb = p.thumb ?
    html`<img class="thumb" loading="lazy" alt="" src="${'/api/proof/' + encodeURIComponent(p.hash) + '/thumb.jpg?t=' + encodeURIComponent(TOKEN)}">` :
    '';
  return html`<span class="tile cat-${cat}${small ? ' small' : ''}" aria-hidden="true">${label}${thumb}</span>`;
}

const HERO_ICONS = {
  anchored: 'check', test: 'info', sealed: 'clock', submitted: 'clock', queued: 'clock', revoked: 'alert',
  failed: 'alert', partial: 'alert', package: 'layers', none: 'x', error: 'alert', checking: 'spin',
};

function heroHtml(kind, title, text) {
  return html`<div class="hero hero-${kind}">
    <span class="hero-icon">${icon(HERO_ICONS[kind] || 'info')}</span>
    <div><div class="hero-title">${title}</div>${text ? html`<div class="hero-text">${text}</div>` : ''}</div>
  </div>`;
}

function paBtn(action, hash, content, opts = {}) {
  const cls = 'btn' + (opts.small ? ' small' : '') + (opts.primary ? ' primary' : '') + (opts.iconOnly ? ' icon-only' : '');
  const tip = opts.tip ? html` title="${opts.tip}" aria-label="${opts.tip}"` : '';
  return html`<button type="button" class="${cls}" data-pa="${action}" data-hash="${hash}"${tip}>${content}</button>`;
}

function proofActions(p, compact) {
  if (p.status === 'queued') return html``;
  if (p.status === 'failed') {
    return paBtn('retry', p.hash, html`${icon('retry')}<span>${t('act.retry')}</span>`, {small: compact});
  }
  return html`${paBtn('cert', p.hash, html`${icon('doc')}<span>${t('act.cert')}</span>`, {small: compact})}${
    compact ? paBtn('open-verify', p.hash, icon('link'), {small: true, iconOnly: true, tip: t('act.verify')}) :
      paBtn('open-verify', p.hash, html`${icon('link')}<span>${t('act.verify')}</span>`)}${
    paBtn('reveal', p.hash, icon('reveal'), {small: compact, iconOnly: true, tip: t('act.reveal')})}`;
}

async function proofAct(action, hash) {
  const base = '/api/proof/' + encodeURIComponent(hash) + '/';
  try {
    switch (action) {
      case 'details':
        return openDrawer(hash);
      case 'copy':
        return copy(hash);
      case 'cert': {
        const r = await api(base + 'cert', {open: true});
        return toast(t('msg.pdf') + ': ' + baseName(r.path));
      }
      case 'version': {
        const body = {};
        if (S.dialogs === false) {
          body.path = await askPath();
          if (!body.path) return;
        }
        const r = await api(base + 'version', body);
        highlightJob = r.job;
        lastJobsHtml = null;
        go('seal');
        return;
      }
      default: {
        await api(base + action, {});
        if (action === 'retry') toast(t('s.queued'));
        if (action === 'refresh' && DRAWER === hash) openDrawer(hash);
      }
    }
  } catch (e) {
    toastErr(e);
  }
}

// Asks for a path inside the page, for desktops without a file dialog.
// Resolves to the trimmed text, or '' when cancelled.
let askResolve = null;
function askPath() {
  const dlg = $('askDialog');
  if (dlg.open) return Promise.resolve('');
  $('askText').textContent = t('msg.noDialog');
  $('askInput').value = '';
  return new Promise((resolve) => {
    askResolve = resolve;
    dlg.returnValue = '';
    dlg.showModal();
    $('askInput').focus();
  });
}

function askDone(value) {
  const r = askResolve;
  askResolve = null;
  if (r) r(value);
}

async function pick(kind) {
  if (S.dialogs === false) {
    const p = await askPath();
    return p ? [p] : [];
  }
  try {
    const r = await api('/api/pick', {kind});
    return Array.isArray(r.paths) ? r.paths : [];
  } catch (e) {
    toastErr(e);
    return [];
  }
}

// ---- Seal view ----------------------------------------------------------------------------

function currentMode() {
  return (S.settings && S.settings.mode) || 'each';
}

function renderSeal() {
  for (const b of document.querySelectorAll('[data-act="mode"]')) {
    b.setAttribute('aria-pressed', String(b.dataset.mode === currentMode()));
  }
  const pub = $('publish');
  if (document.activeElement !== pub) pub.checked = Boolean(S.settings && S.settings.publishManifest);
  renderJobs();
}

const STATE_KEYS = {reading: 'job.reading', hashing: 'job.hashing', signing: 'job.signing', sending: 'job.sending'};

function jobSteps(j) {
  const P = j.proofs || [];
  const failed = j.state === 'failed' || P.some((p) => p.status === 'failed');
  if (failed && P.length === 0) return html``;
  const hashed = j.state !== 'reading' && j.state !== 'hashing';
  const signed = hashed && j.state !== 'signing';
  const sealed = signed && P.length > 0 && !P.some((p) => p.status === 'queued');
  const anchored = sealed && P.every((p) => p.status === 'anchored' || p.status === 'test');
  // A failed proof will not be anchored; no step keeps spinning for it.
  const steps = [
    ['st.fp', hashed, !hashed],
    ['st.signed', signed, hashed && !signed],
    ['st.sealed', sealed, signed && !sealed && !failed],
    ['st.anchored', anchored, sealed && !anchored && !failed],
  ];
  return html`<ol class="steps">${steps.map(([key, done, active]) => {
    const cls = done ? 'done' : active ? 'active' : 'wait';
    const mark = done ? icon('check') : active ? icon('spin') : raw('<span class="step-dot"></span>');
    return html`<li class="step ${cls}" data-state="${cls}">${mark}<span>${t(key)}</span></li>`;
  })}</ol>`;
}

function jobCard(j) {
  const P = j.proofs || [];
  const running = j.state !== 'done' && j.state !== 'failed';
  let meta = '';
  if (running && STATE_KEYS[j.state]) {
    meta = t(STATE_KEYS[j.state]);
    if (j.bytesTotal > 0) meta += ' ' + Math.min(100, Math.floor((j.bytesDone / j.bytesTotal) * 100)) + ' %';
    meta += ' · ';
  } else if (!running && P.some((p) => p.status === 'queued')) {
    meta = t('job.queued') + ' · ';
  }
  if (j.filesTotal > 1) meta += t('job.files', {n: fmtNum(j.filesTotal)}) + ' · ';
  meta += fmtSize(j.bytesTotal) + ' · ' + t('src.' + (j.source || 'manual'));

  const head = P.length === 1 ? tile(P[0]) :
    html`<span class="tile ${j.filesTotal > 1 ? 'cat-package' : 'cat-other'}" aria-hidden="true">${icon(j.filesTotal > 1 ? 'layers' : 'file')}</span>`;
  let bar = '';
  if (j.state === 'reading' || j.state === 'hashing') {
    const pct = j.bytesTotal > 0 ? Math.min(100, (j.bytesDone / j.bytesTotal) * 100) : 5;
    bar = html`<div class="bar" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${Math.floor(pct)}"><span style="width:${pct.toFixed(1)}%"></span></div>`;
  }
  const rows = P.slice(0, 6).map((p) => html`<div class="jrow">
      ${tile(p, true)}
      <div class="jrow-main">
        <button type="button" class="link name" data-pa="details" data-hash="${p.hash}">${p.name}</button>${
          p.kind === 5 && p.files ? html`<span class="muted"> · ${t('job.files', {n: fmtNum(p.files)})}</span>` : ''}${
          p.error && p.status !== 'queued' ? html`<div class="err-line">${codeText(p.error, p.errorMsg)}</div>` : ''}
        <div class="mono muted">${short(p.hash, 8)}</div>
      </div>
      ${badge(p.status)}
      <div class="acts">${proofActions(p, true)}</div>
    </div>`);
  const more = P.length > 6 ?
    html`<a class="jmore" href="#proofs">+ ${fmtNum(P.length - 6)} · ${t('nav.proofs')} →</a>` : '';
  return html`<article class="card job${j.id === highlightJob ? ' hl' : ''}" data-job="${j.id}" data-state="${j.state}">
    <div class="job-head">
      ${head}
      <div class="job-title">
        <div class="title">${j.title}</div>
        <div class="muted meta">${meta}</div>
      </div>
      ${j.state === 'failed' ? badge('failed') : ''}
    </div>
    ${bar}
    ${j.error ? html`<div class="err-line">${j.error}</div>` : ''}
    ${jobSteps(j)}
    ${rows.length ? html`<div class="jrows">${rows}</div>` : ''}
    ${more}
  </article>`;
}

function renderJobs() {
  const jobs = ((S && S.jobs) || []).filter((j) => j.kind === 'seal');
  const markup = jobs.length ? html`${jobs.map(jobCard)}` : html`<p class="empty">${t('seal.empty')}</p>`;
  if (markup.s === lastJobsHtml) return;
  lastJobsHtml = markup.s;
  const box = $('jobs');
  const hadFocus = box.contains(document.activeElement) ? focusKey(document.activeElement) : null;
  setHtml(box, markup);
  if (hadFocus) restoreFocus(box, hadFocus);
  // Bring a newly highlighted job into view once, not on every rebuild.
  if (highlightJob && scrolledTo !== highlightJob && VIEW === 'seal') {
    const card = box.querySelector(`[data-job="${CSS.escape(highlightJob)}"]`);
    if (card) {
      scrolledTo = highlightJob;
      card.scrollIntoView({block: 'nearest'});
    }
  }
}

// Rebuilding a list must not throw the keyboard focus out of it.
function focusKey(el) {
  return {pa: el.dataset.pa, hash: el.dataset.hash, act: el.dataset.act, id: el.dataset.id};
}
function restoreFocus(box, k) {
  for (const el of box.querySelectorAll('button, a')) {
    if (el.dataset.pa === k.pa && el.dataset.hash === k.hash && el.dataset.act === k.act && el.dataset.id === k.id) {
      el.focus();
      return;
    }
  }
}

async function sealPaths(paths) {
  if (!paths.length) return;
  try {
    const r = await api('/api/seal', {paths, mode: currentMode(), label: $('sealLabel').value.trim()});
    highlightJob = r.job;
    lastJobsHtml = null;
    $('sealLabel').value = '';
    go('seal');
    refreshState().then(() => renderAll(false));
  } catch (e) {
    toastErr(e);
  }
}

async function setMode(mode) {
  try {
    S.settings = await api('/api/settings', {mode});
    renderSeal();
  } catch (e) {
    toastErr(e);
  }
}

async function setPublish(checked) {
  try {
    S.settings = await api('/api/settings', {publishManifest: checked});
  } catch (e) {
    toastErr(e);
  }
}

// ---- Drag and drop and uploads ------------------------------------------------------------

let dragDepth = 0;

function draggingFiles(e) {
  return Boolean(e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files'));
}

function markOver(target) {
  for (const z of document.querySelectorAll('[data-drop]')) {
    z.classList.toggle('over', Boolean(target && z.contains(target)));
  }
}

function endDrag() {
  dragDepth = 0;
  $('veil').hidden = true;
  markOver(null);
}

function onDragEnter(e) {
  if (!draggingFiles(e)) return;
  e.preventDefault();
  dragDepth++;
  $('veil').hidden = false;
  markOver(e.target);
}

function onDragOver(e) {
  if (!draggingFiles(e)) return;
  e.preventDefault();
  e.dataTransfer.dropEffect = 'copy';
  markOver(e.target);
}

function onDragLeave(e) {
  if (!draggingFiles(e)) return;
  dragDepth = Math.max(0, dragDepth - 1);
  if (dragDepth === 0) endDrag();
}

function onDrop(e) {
  if (!e.dataTransfer) return;
  e.preventDefault();
  endDrag();
  // The entries must be taken now: the browser empties the transfer once
  // this handler returns.
  const entries = [];
  for (const item of Array.from(e.dataTransfer.items || [])) {
    if (item.kind !== 'file') continue;
    const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
    if (entry) entries.push(entry);
  }
  const plain = Array.from(e.dataTransfer.files || []);
  dropped(entries, plain);
}

function entryFile(entry) {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

function readBatch(reader) {
  return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
}

async function walk(entry, prefix, out) {
  if (entry.isFile) {
    if (SYSTEM_FILES.has(entry.name)) return;
    out.push({path: prefix + entry.name, file: await entryFile(entry)});
  } else if (entry.isDirectory) {
    const reader = entry.createReader();
    // A folder hands out its entries in batches until one comes back empty.
    for (;;) {
      const batch = await readBatch(reader);
      if (!batch.length) break;
      for (const child of batch) await walk(child, prefix + entry.name + '/', out);
    }
  }
}

async function dropped(entries, plain) {
  let list = [];
  try {
    if (entries.length) {
      for (const entry of entries) await walk(entry, '', list);
    } else {
      list = plain.filter((f) => !SYSTEM_FILES.has(f.name)).map((f) => ({path: f.name, file: f}));
    }
  } catch (e) {
    toast((e && e.message) || 'upload failed', true);
    return;
  }
  if (!list.length) return;
  const kind = VIEW === 'verify' ? 'verify' : 'seal';
  if (kind === 'seal' && VIEW !== 'seal') go('seal');
  await uploadJob(kind, list);
}

async function uploadJob(kind, list) {
  let job;
  try {
    const r = await api('/api/jobs', {
      kind,
      mode: currentMode(),
      label: kind === 'seal' ? $('sealLabel').value.trim() : '',
      files: list.map((f) => ({path: f.path, size: f.file.size})),
    });
    job = r.job;
  } catch (e) {
    toastErr(e);
    return;
  }
  if (kind === 'seal') {
    highlightJob = job;
    lastJobsHtml = null;
    $('sealLabel').value = '';
  } else {
    watchVerifyJob(job);
  }
  let next = 0;
  const worker = async () => {
    while (next < list.length && !ENDED) {
      const i = next++;
      try {
        await api('/api/upload?job=' + encodeURIComponent(job) + '&i=' + i, list[i].file);
      } catch (e) {
        toast((e && e.message) || 'upload failed', true);
        return;
      }
    }
  };
  await Promise.all([worker(), worker(), worker()]);
}

// ---- Proofs view --------------------------------------------------------------------------

function renderCounts() {
  const c = S.counts || {};
  const n = (k) => Number(c[k]) || 0;
  $('cnt-all').textContent = fmtNum(n('all'));
  $('cnt-anchored').textContent = fmtNum(n('anchored') + n('test'));
  $('cnt-pending').textContent = fmtNum(n('queued') + n('sealed') + n('submitted'));
  $('cnt-errors').textContent = fmtNum(n('failed'));
  $('proofCount').textContent = t('proofs.count', {n: fmtNum(n('all'))});
  for (const b of document.querySelectorAll('[data-act="filter"]')) {
    b.setAttribute('aria-pressed', String(b.dataset.filter === PF));
  }
}

async function loadProofs(reset) {
  if (reset) POFF = 0;
  const limit = reset ? 100 : Math.min(500, Math.max(100, POFF + 100));
  const seq = ++proofSeq;
  try {
    const r = await api('/api/proofs?q=' + encodeURIComponent(PQ) + '&filter=' + encodeURIComponent(PF) +
                        '&offset=0&limit=' + limit);
    if (seq !== proofSeq) return;
    PITEMS = Array.isArray(r.items) ? r.items : [];
    PTOTAL = Number(r.total) || 0;
    renderProofList();
  } catch (e) {
    if (seq === proofSeq) toastErr(e);
  }
}

function proofRow(p) {
  let sub = '';
  if (p.label) sub += '“' + p.label + '” · ';
  if (p.kind === 5) sub += t('job.files', {n: fmtNum(p.files || 0)}) + ' · ';
  sub += short(p.hash, 12);
  if (p.prev) sub += ' · ' + t('d.versions');
  return html`<div class="prow${p.hash === DRAWER ? ' open' : ''}" data-pa="details" data-hash="${p.hash}">
    ${tile(p)}
    <div class="prow-main">
      <button type="button" class="link name" data-pa="details" data-hash="${p.hash}">${p.name}</button>
      <div class="sub muted">${sub}</div>
    </div>
    <div class="col-size muted">${fmtSize(p.size)}</div>
    <div class="col-date muted">${fmtShort(p.capturedAt)}</div>
    ${badge(p.status)}
  </div>`;
}

function renderProofList() {
  const box = $('plist');
  const hadFocus = box.contains(document.activeElement) ? focusKey(document.activeElement) : null;
  setHtml(box, PITEMS.length ? html`${PITEMS.map(proofRow)}` : html`<p class="empty">${t('proofs.empty')}</p>`);
  if (hadFocus) restoreFocus(box, hadFocus);
  $('moreBtn').hidden = !(PITEMS.length < PTOTAL);
  renderCounts();
}

function markOpenRow() {
  for (const r of document.querySelectorAll('.prow')) r.classList.toggle('open', r.dataset.hash === DRAWER);
}

// ---- Detail drawer ------------------------------------------------------------------------

function signerText(s) {
  if (!s || !s.name) return t('signer.none');
  let out = s.name;
  if (s.domain) out += ' – ' + s.domain;
  out += ' (' + (s.verified ? '✓ ' + t('signer.verified') : t('signer.self')) + ')';
  return out;
}

function checksHtml(c) {
  if (!c) return '';
  const rows = [['chk.sig', c.signatureOk], ['chk.msg', c.messageOk], ['chk.dev', c.deviceOk]];
  if (c.leafOk || c.rootOk || c.anchored) rows.push(['chk.leaf', c.leafOk], ['chk.root', c.rootOk]);
  return html`<h3>${t('v.checks')}</h3><ul class="checks">${rows.map(([key, ok]) => html`<li class="${ok ? 'ok' : 'bad'}" data-ok="${ok ? '1' : '0'}">${icon(ok ? 'check' : 'alert')}<span>${t(key)}</span></li>`)}</ul>`;
}

function kvList(rows) {
  return html`<dl class="kv">${rows.filter((r) => r[1] !== undefined && r[1] !== null && r[1] !== '' && r[1] !== 0)
      .map(([label, value, mono]) => html`<dt>${label}</dt><dd class="${mono ? 'mono' : ''}">${value}</dd>`)}</dl>`;
}

function heroForProof(p) {
  const titles = {anchored: 's.anchored', test: 's.test', sealed: 's.sealed', submitted: 's.submitted',
    queued: 's.queued', failed: 's.failed', revoked: 'v.revoked'};
  let text;
  if (p.status === 'anchored') {
    text = t('d.block') + ' ' + fmtNum(p.blockHeight || 0) + ' · ' + fmtDate(p.anchoredAt);
  } else if (p.status === 'failed') {
    text = codeText(p.error, p.errorMsg);
  } else if (p.status === 'queued') {
    text = p.error ? codeText(p.error, p.errorMsg) : t('job.queued');
  } else {
    text = fmtDate(p.capturedAt);
  }
  const kind = titles[p.status] ? p.status : 'sealed';
  return heroHtml(kind, t(titles[kind]), text);
}

function drawerHtml(d) {
  const p = d.proof || {};
  const b = d.bundle && typeof d.bundle === 'object' ? d.bundle : {};
  const batch = b.batch || {};
  const file = d.file || null;
  const cat = category(p.mime, p.name);
  let line = t('cat.' + cat) + ' · ' + fmtSize(p.size);
  if (p.kind === 5) line += ' · ' + t('job.files', {n: fmtNum(p.files || 0)});
  const declared = [b.platform, b.kindLabel].filter(Boolean).join(' · ');
  const tx = p.txHash || batch.txHash;
  const rows = [
    [t('d.label'), p.label ? '“' + p.label + '”' : (b.label ? '“' + b.label + '”' : '')],
    [t('d.hash'), p.hash, true],
    [t('d.chunkRoot'), file && file.chunkRoot && file.chunkRoot !== p.hash ? file.chunkRoot : '', true],
    [t('d.sealedAt'), p.capturedAt ? fmtDate(p.capturedAt) : ''],
    [t('d.signer'), signerText(p.signer || b.signer)],
    [t('d.device'), p.deviceId || b.deviceId, true],
    [t('d.declared'), declared],
    [t('d.network'), p.network || b.network],
    [t('d.block'), p.blockHeight || batch.blockHeight ? fmtNum(p.blockHeight || batch.blockHeight) : ''],
    [t('d.tx'), tx ? html`<button type="button" class="link mono" data-pa="open-tx" data-hash="${p.hash}">${short(tx, 16)}</button>` : ''],
    [t('d.root'), b.root, true],
    [t('d.contract'), batch.contractHash, true],
    [t('d.source'), p.source ? t('src.' + p.source) : ''],
    [t('d.path'), p.path, true],
    [t('d.error'), p.errorMsg],
  ];
  const versions = Array.isArray(d.versions) && d.versions.length > 1 ?
    html`<h3>${t('d.versions')}</h3><ol class="versions">${d.versions.map((v, i) => html`<li class="${v.hash === p.hash ? 'this' : ''}">
        <b>v${i + 1}</b><span class="mono">${short(v.hash)}</span><span class="muted">${fmtShort(v.capturedAt)}</span>${badge(v.status)}</li>`)}</ol>` : '';
  let files = '';
  const manifest = file && file.manifest;
  if (manifest && Array.isArray(manifest.files)) {
    const total = d.manifestTotal || manifest.files.length;
    files = html`<h3>${t('d.files')} (${fmtNum(total)})</h3><ul class="mfiles">${manifest.files.map((f) => html`<li>
        <span class="mpath">${f.p}</span><span class="muted">${fmtSize(f.s)}</span><span class="mono muted">${String(f.h || '').slice(0, 8)}</span></li>`)}</ul>`;
  }
  const extra = html`${p.path ? paBtn('reveal-file', p.hash, html`${icon('folder')}<span>${t('act.revealFile')}</span>`) : ''}${
    p.kind !== 5 && p.status !== 'failed' ? paBtn('version', p.hash, html`${icon('layers')}<span>${t('act.version')}</span>`) : ''}${
    paBtn('copy', p.hash, html`${icon('copy')}<span>${t('act.copyHash')}</span>`)}`;
  return html`<div class="d-head">${tile(p)}<div><h2 id="drawerTitle">${p.name}</h2><div class="muted">${line}</div></div></div>
    ${heroForProof(p)}
    <div class="acts wrap">${proofActions(p, false)}${extra}</div>
    ${kvList(rows)}
    ${checksHtml(d.checks)}
    ${versions}
    ${files}`;
}

function showDrawer() {
  const dr = $('drawer');
  if (!dr.hidden) return;
  drawerOpener = document.activeElement;
  dr.hidden = false;
  $('scrim').hidden = false;
  dr.querySelector('.drawer-close').focus();
}

async function openDrawer(hash) {
  const seq = ++drawerSeq;
  clearTimeout(drawerTimer);
  const same = DRAWER === hash && !$('drawer').hidden;
  DRAWER = hash;
  markOpenRow();
  showDrawer();
  if (!same) setHtml($('drawerBody'), html`<div class="loading">${icon('spin')}</div>`);
  let d;
  try {
    d = await api('/api/proof/' + encodeURIComponent(hash) + '?versions=1');
  } catch (e) {
    if (seq !== drawerSeq || DRAWER !== hash) return;
    setHtml($('drawerBody'), html`<h2 id="drawerTitle" class="sr">${short(hash)}</h2>${heroHtml('error', t('d.error'), errText(e))}`);
    return;
  }
  if (seq !== drawerSeq || DRAWER !== hash) return;
  const body = $('drawerBody');
  const hadFocus = body.contains(document.activeElement) ? focusKey(document.activeElement) : null;
  setHtml(body, drawerHtml(d));
  if (hadFocus) restoreFocus(body, hadFocus);
  const status = d.proof && d.proof.status;
  if (status === 'sealed' || status === 'submitted') {
    drawerTimer = setTimeout(() => {
      if (DRAWER === hash && seq === drawerSeq) proofAct('refresh', hash);
    }, 6000);
  }
}

function closeDrawer() {
  const dr = $('drawer');
  clearTimeout(drawerTimer);
  drawerSeq++;
  const wasOpen = !dr.hidden;
  DRAWER = '';
  dr.hidden = true;
  $('scrim').hidden = true;
  markOpenRow();
  if (wasOpen && drawerOpener && document.contains(drawerOpener)) drawerOpener.focus();
  drawerOpener = null;
}

function trapFocus(e) {
  const dr = $('drawer');
  if (dr.hidden || e.key !== 'Tab') return;
  const items = Array.from(dr.querySelectorAll('button, a[href], input, select, [tabindex]:not([tabindex="-1"])'))
      .filter((el) => !el.disabled && el.offsetParent !== null);
  if (!items.length) return;
  const first = items[0];
  const last = items[items.length - 1];
  if (!dr.contains(document.activeElement)) {
    e.preventDefault();
    first.focus();
  } else if (e.shiftKey && document.activeElement === first) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && document.activeElement === last) {
    e.preventDefault();
    first.focus();
  }
}

// ---- Watch view ---------------------------------------------------------------------------

const LOG_ICONS = {sealed: 'seal', version: 'layers', error: 'alert', anchored: 'check', queued: 'clock', added: 'eye'};

async function loadWatches() {
  lastWatchLoad = Date.now();
  try {
    const r = await api('/api/watches');
    renderWatches(r);
  } catch (e) {
    toastErr(e);
  }
}

function maybeLoadWatches() {
  if (Date.now() - lastWatchLoad > 2500) loadWatches();
}

function watchCard(w, st) {
  st = st || {};
  const tags = [];
  if (w.recursive) tags.push(t('watch.sub'));
  if (w.versions) tags.push(t('watch.versions'));
  tags.push(w.patterns || '*.*');
  let status;
  if (st.error === 'missing') {
    status = html`<span class="warn-text">${icon('alert')}${t('watch.missing')}</span>`;
  } else {
    let text = t(w.paused ? 'watch.paused' : 'watch.active') + ' · ' + t('job.files', {n: fmtNum(st.files || 0)}) +
        ' · ' + t('watch.sealed', {n: fmtNum(w.sealed || 0)});
    // The live status knows the latest pass; the record only the last one
    // that was written down.
    const last = st.lastScan || w.lastScan;
    if (last) text += ' · ' + t('watch.last', {t: fmtTime(last)});
    status = html`<span class="dot ${w.paused ? 'grey' : 'green'}"></span><span>${text}</span>${
      st.busy || st.pending ? icon('spin') : ''}`;
  }
  return html`<div class="card watch" data-watch="${w.id}">
    <div class="watch-main">
      <div class="watch-path mono">${icon('folder')}<span>${w.path}</span></div>
      <div class="tags">${tags.map((x) => html`<span class="tag">${x}</span>`)}</div>
      <div class="watch-status muted">${status}</div>
    </div>
    <div class="acts">
      <button type="button" class="btn small" data-act="watch-pause" data-id="${w.id}" data-paused="${w.paused ? '1' : '0'}">${
        icon(w.paused ? 'play' : 'pause')}<span>${t(w.paused ? 'watch.resume' : 'watch.pause')}</span></button>
      <button type="button" class="btn small danger" data-act="watch-remove" data-id="${w.id}">${icon('trash')}<span>${t('btn.remove')}</span></button>
    </div>
  </div>`;
}

function eventRow(ev) {
  const kind = LOG_ICONS[ev.kind] ? ev.kind : 'sealed';
  const values = {name: ev.name || ''};
  if (kind === 'error') values.msg = codeText(ev.msg, ev.msg);
  const text = t('log.' + kind, values);
  return html`<li class="ev ev-${kind}"><span class="muted ev-time">${fmtShort(ev.t)}</span>${icon(LOG_ICONS[kind])}${
    ev.hash ? html`<button type="button" class="link" data-pa="details" data-hash="${ev.hash}">${text}</button>` :
      html`<span>${text}</span>`}</li>`;
}

function renderWatches(r) {
  const watches = Array.isArray(r.watches) ? r.watches : [];
  const status = r.status || {};
  const list = $('wlist');
  const hadFocus = list.contains(document.activeElement) ? focusKey(document.activeElement) : null;
  setHtml(list, watches.length ? html`${watches.map((w) => watchCard(w, status[w.id]))}` :
    html`<p class="empty">${t('watch.empty')}</p>`);
  if (hadFocus) restoreFocus(list, hadFocus);
  const events = (Array.isArray(r.events) ? r.events : []).slice(0, 80);
  const log = $('wlog');
  const logFocus = log.contains(document.activeElement) ? focusKey(document.activeElement) : null;
  setHtml(log, events.length ? html`<ul class="events">${events.map(eventRow)}</ul>` :
    html`<p class="empty">${t('watch.logEmpty')}</p>`);
  if (logFocus) restoreFocus(log, logFocus);
}

async function addWatch() {
  let path = '';
  if (S.dialogs === false) {
    path = await askPath();
    if (!path) return;
  }
  try {
    await api('/api/watches', {
      path,
      recursive: $('wSub').checked,
      versions: $('wVersions').checked,
      existing: $('wExisting').checked,
      patterns: $('wPatterns').value.trim(),
    });
    $('wPatterns').value = '';
    await loadWatches();
    refreshState().then(() => renderAll(false));
  } catch (e) {
    toastErr(e);
  }
}

async function pauseWatch(id, paused) {
  try {
    await api('/api/watches/' + encodeURIComponent(id), {paused});
  } catch (e) {
    toastErr(e);
  }
  await loadWatches();
}

async function removeWatch(id) {
  if (!window.confirm(t('btn.remove') + '?')) return;
  try {
    await api('/api/watches/' + encodeURIComponent(id), undefined, 'DELETE');
  } catch (e) {
    toastErr(e);
  }
  await loadWatches();
}

// ---- Verify view --------------------------------------------------------------------------

async function verifyPaths(paths) {
  paths = paths.filter(Boolean);
  if (!paths.length) return;
  try {
    const r = await api('/api/verify', {paths});
    watchVerifyJob(r.job);
  } catch (e) {
    toastErr(e);
  }
}

async function watchVerifyJob(id) {
  VJOB = id;
  while (VJOB === id && !ENDED) {
    let job;
    try {
      job = await api('/api/jobs/' + encodeURIComponent(id));
    } catch (e) {
      if (VJOB === id) toastErr(e);
      return;
    }
    if (VJOB !== id) return;
    if (job.state === 'done' || job.state === 'failed') {
      renderVerify(job);
      return;
    }
    const pct = job.bytesTotal > 0 ? Math.min(100, (job.bytesDone / job.bytesTotal) * 100) : 5;
    setHtml($('vresult'), html`<div class="card vcard">${heroHtml('checking', t('verify.checking'),
        job.title + ' · ' + Math.floor(pct) + ' %')}<div class="bar"><span style="width:${pct.toFixed(1)}%"></span></div></div>`);
    await sleep(300);
  }
}

// One cell per chunk, at most 120 cells; a cell covers whole chunks, so
// neighbouring cells may share one.
function chunkStrip(pr) {
  const sizeFile = Number(pr.sizeFile) || 0;
  const sizeSealed = Number(pr.sizeSealed) || 0;
  const n = Math.max(Number(pr.sealedChunks) || 0, Math.max(1, Math.ceil(sizeFile / CHUNK)));
  const cells = Math.min(n, 120);
  const end = Math.max(sizeFile, sizeSealed);
  const diffs = Array.isArray(pr.diffs) ? pr.diffs : [];
  const out = [];
  for (let c = 0; c < cells; c++) {
    const from = Math.floor((c * n) / cells) * CHUNK;
    const to = Math.ceil(((c + 1) * n) / cells) * CHUNK;
    let cls = 'same';
    if (diffs.some((d) => d.start < to && d.end > from)) cls = 'diff';
    else if (from >= end) cls = 'none';
    out.push(html`<span class="cell ${cls}"></span>`);
  }
  const changed = out.filter((x) => x.s.includes('diff')).length;
  return html`<div class="strip" role="img" aria-label="${t('v.ranges') + ': ' + changed + ' / ' + cells}">${out}</div>`;
}

const VERDICTS = {
  anchored: ['anchored', 'v.ok.t', 'v.ok.b'],
  test: ['test', 'v.sealed.t', 'v.sealed.b'],
  sealed: ['sealed', 'v.sealed.t', 'v.sealed.b'],
  revoked: ['revoked', 'v.revoked', ''],
  partial: ['partial', 'v.partial.t', 'v.partial.b'],
  package: ['package', 'v.pkg.t', 'v.pkg.b'],
  none: ['none', 'v.none.t', 'v.none.b'],
  offline: ['error', 'v.offline.t', 'v.offline.b'],
  notRegistered: ['none', 'v.notreg.t', 'v.notreg.b'],
  mismatch: ['failed', 'v.mismatch.t', 'v.mismatch.b'],
  proofAnchored: ['anchored', 'v.proofAnchored.t', 'v.proofAnchored.b'],
};

function urlLink(url, content, cls) {
  return html`<button type="button" class="${cls || 'link'}" data-act="open-url" data-url="${url}">${content}</button>`;
}

function renderVerify(job) {
  const r = job.result;
  const box = $('vresult');
  if (!r) {
    setHtml(box, html`<div class="card vcard">${heroHtml('error', t('job.failed'), job.error || '')}</div>`);
    return;
  }
  const b = r.proof && typeof r.proof === 'object' ? r.proof : null;
  const vals = {date: b ? fmtDate(b.capturedAt) : '–', name: r.packageName || ''};
  let hero;
  if (r.kind === 'folder') {
    const files = Array.isArray(r.files) ? r.files : [];
    let text = t('v.folder.b', {ok: fmtNum(r.filesSealed || 0), n: fmtNum(files.length)});
    if (r.packageHash) text += ' · ' + t('v.folder.pkg');
    const style = (VERDICTS[r.verdict] || VERDICTS.none)[0];
    hero = heroHtml(style, t('v.folder.t') + ' – ' + r.name, text);
  } else if (r.verdict === 'error') {
    const code = hasKey('err.' + r.error) ? r.error : 'local';
    hero = heroHtml('error', t('err.' + code), job.error || r.error || '');
  } else {
    const [style, title, text] = VERDICTS[r.verdict] || VERDICTS.none;
    hero = heroHtml(style, t(title), text ? t(text, vals) : '');
  }

  const rows = [[t('cert.file'), r.name], [t('d.size'), r.kind === 'proofFile' && !r.size ? '' : fmtSize(r.size)],
    [t('d.hash'), r.hash, true]];
  if (b) {
    const batch = b.batch || {};
    const fromFile = r.verdict === 'proofAnchored';
    const txText = fromFile ? batch.txHash : short(batch.txHash, 16);
    rows.push(
        [t('d.sealedAt'), fmtDate(b.capturedAt)],
        [t('d.signer'), signerText(b.signer)],
        [t('d.device'), b.deviceId, true],
        [t('d.label'), b.label ? '“' + b.label + '”' : ''],
        [t('d.declared'), [b.platform, b.kindLabel].filter(Boolean).join(' · ')],
        [t('d.network'), b.network],
        [t('d.block'), batch.blockHeight ? fmtNum(batch.blockHeight) : ''],
        [t('d.tx'), batch.txHash ? (batch.txUrl ? urlLink(batch.txUrl, txText, 'link mono') : txText) : '', fromFile]);
    // Only the proof file vouches for the anchoring: the whole transaction
    // and root, so that a person can look them up on the chain.
    if (fromFile) rows.push([t('d.root'), b.root, true]);
  }

  let partial = '';
  const pr = r.partial;
  if (pr) {
    const pct = new Intl.NumberFormat(locale(), {maximumFractionDigits: 1}).format(Number(pr.percent) || 0);
    const diffs = Array.isArray(pr.diffs) ? pr.diffs : [];
    partial = html`<div class="partial">
      <h3>${t('v.identical', {p: pct})}${r.partialName ? ' · ' + r.partialName : ''}</h3>
      ${chunkStrip(pr)}
      ${pr.longer ? html`<p class="muted">${t('v.longer')}</p>` : ''}
      ${pr.shorter ? html`<p class="muted">${t('v.shorter')}</p>` : ''}
      ${diffs.length ? html`<h3>${t('v.ranges')}</h3><ul class="ranges mono">${diffs.slice(0, 30).map((d) => html`<li>${
        fmtNum(d.start)} – ${fmtNum(d.end)} (${fmtSize(d.end - d.start)})</li>`)}${diffs.length > 30 ? html`<li>…</li>` : ''}</ul>` : ''}
    </div>`;
  }

  const similar = Array.isArray(r.similar) && r.similar.length ?
    html`<h3>${t('v.similar')}</h3><ul class="similar">${r.similar.map((s) => html`<li><span class="mono">${short(s.hash)}</span><span class="muted">${
      fmtShort(s.receivedAt)}</span><span class="badge pending">Δ${s.distance}/256</span></li>`)}</ul>` : '';

  let folder = '';
  if (r.kind === 'folder' && Array.isArray(r.files) && r.files.length) {
    folder = html`<table class="ftable"><tbody>${r.files.map((f) => html`<tr><td class="mpath">${f.path}</td><td class="muted">${
      fmtSize(f.size)}</td><td>${f.status === 'none' ? html`<span class="badge none">${icon('x')}<span>${t('v.none.t')}</span></span>` :
      f.status === 'package' ? html`<span class="badge pending">${icon('layers')}<span>${t('cat.package')}</span></span>` :
        badge(f.status)}</td></tr>`)}</tbody></table>`;
  }

  const acts = [];
  if (b && b.verifyUrl) acts.push(urlLink(b.verifyUrl, html`${icon('link')}<span>${t('act.verify')}</span>`, 'btn'));
  if (r.local && r.local.hash) {
    acts.push(paBtn('cert', r.local.hash, html`${icon('doc')}<span>${t('act.cert')}</span>`));
    acts.push(paBtn('details', r.local.hash, html`${icon('info')}<span>${t('act.details')}</span>`));
  }
  if (r.kind === 'proofFile') {
    acts.push(html`<button type="button" class="btn primary" data-act="verify-compare">${icon('file')}<span>${t('v.pickFile')}</span></button>`);
  }

  setHtml(box, html`<div class="card vcard" data-verdict="${r.verdict}">
    ${hero}
    ${kvList(rows)}
    ${partial}
    ${checksHtml(r.checks)}
    ${r.sameChunksHint ? html`<p class="note">${icon('info')}<span>${t('v.sameChunks', {hash: short(r.sameChunksHint)})}</span></p>` : ''}
    ${similar}
    ${folder}
    ${acts.length ? html`<div class="acts wrap">${acts}</div>` : ''}
    ${r.proofFileOnly && r.verdict !== 'proofAnchored' ? html`<p class="note">${icon('info')}<span>${t('v.verimoOnly')}</span></p>` : ''}
  </div>`);
}

// Only plain https links leave the page, and only through the program.
function safeUrl(url) {
  return /^https:\/\/[^\s\\]+$/i.test(String(url || ''));
}

async function openUrl(url) {
  if (!safeUrl(url)) {
    toast(t('err.unsafe_url'), true);
    return;
  }
  try {
    await api('/api/open', {what: 'url', path: url});
  } catch (e) {
    toastErr(e);
  }
}

// ---- Settings view ------------------------------------------------------------------------

function fillField(id, value, force) {
  const el = $(id);
  if (document.activeElement === el) return;
  if (force || !settingsFilled) el.value = value || '';
}

function renderSettings(force) {
  if (!S) return;
  const st = S.settings || {};
  fillField('sName', st.signerName, force);
  fillField('sDomain', st.signerDomain, force);
  fillField('sServer', st.server, force);
  settingsFilled = true;

  const badgeEl = $('idBadge');
  if (!st.signerName) {
    setHtml(badgeEl, html``);
  } else if (st.signerVerified) {
    setHtml(badgeEl, html`<span class="badge ok">${icon('check')}<span>${t('set.verified')}</span></span>`);
  } else {
    setHtml(badgeEl, html`<span class="badge neutral">${icon('info')}<span>${t(st.signerDomain ? 'set.notVerified' : 'signer.self')}</span></span>`);
  }
  $('wkBox').hidden = !st.signerDomain;
  $('wkText').textContent = t('set.wk', {domain: st.signerDomain || ''});
  $('wkLine').textContent = S.wellKnown || '';

  $('devId').textContent = S.deviceId || '';
  $('aboutVersion').textContent = t('set.version', {v: S.version || ''});
  $('queueLine').textContent = t('set.queue', {n: fmtNum(S.queue || 0)});

  const box = $('installBox');
  // A system-wide installation (a distribution package) is never copied
  // into the home folder: the user only sets it up for the account.
  const sys = Boolean(S.systemInstall);
  const installMarkup = S.installed ?
    html`<div class="inst ok">${icon('check')}<span>${t(sys ? 'set.systemSetUp' : 'set.installed', {path: S.installPath || ''})}</span>
      <button type="button" class="btn small danger" data-act="uninstall">${t(sys ? 'set.removeSetUp' : 'set.uninstall')}</button></div>` :
    html`<div class="inst"><span>${t(sys ? 'set.systemNotSetUp' : 'set.notInstalled')}</span>
      <button type="button" class="btn primary" data-act="install"${installable() ? '' : raw(' disabled')}>${t(sys ? 'set.doSetUp' : 'set.doInstall')}</button></div>`;
  if (box.dataset.last !== installMarkup.s) {
    box.dataset.last = installMarkup.s;
    setHtml(box, installMarkup);
  }

  const cm = S.contextMenu || {};
  setSwitch('swCtx', Boolean(cm.seal), !S.installed);
  setSwitch('swVerify', Boolean(cm.verify), !S.installed);
  setSwitch('swAuto', Boolean(S.autostart), false);
  if (document.activeElement !== $('langSet')) $('langSet').value = S.langAuto ? '' : LANG;
  if (document.activeElement !== $('langSide')) $('langSide').value = LANG;
}

function setSwitch(id, on, disabled) {
  const el = $(id);
  if (el.dataset.busy !== '1') el.checked = on;
  el.disabled = disabled;
}

async function settingsAction(act, el) {
  try {
    switch (act) {
      case 'id-save':
        await api('/api/identity', {name: $('sName').value, domain: $('sDomain').value});
        toast(t('msg.idSaved'));
        await refreshState();
        renderSettings(true);
        return;
      case 'id-check':
        try {
          const r = await api('/api/identity/check', {});
          if (r.verified) toast(t('set.verified'));
          else toast(t('set.notVerified'), true);
        } catch (e) {
          if (e.code === 'domain_check') toast(t('set.notVerified'), true);
          else toastErr(e);
        }
        await refreshState();
        renderAll(false);
        return;
      case 'copy-wk':
        return copy(S.wellKnown || '');
      case 'copy-dev':
        return copy(S.deviceId || '');
      case 'server-save':
        await api('/api/settings', {server: $('sServer').value});
        toast(t('msg.saved'));
        return;
      case 'install': {
        el.disabled = true;
        try {
          await api('/api/install', {});
        } finally {
          el.disabled = false;
        }
        toast(t(S.systemInstall ? 'msg.setUp' : 'msg.installed'));
        await refreshState();
        renderAll(true);
        return;
      }
      case 'uninstall':
        if (!window.confirm(t(S.systemInstall ? 'set.removeSetUpQ' : 'set.uninstallQ', {path: S.dataDir || ''}))) return;
        await api('/api/uninstall', {});
        toast(t(S.systemInstall ? 'msg.removedSetUp' : 'msg.uninstalled'));
        await refreshState();
        renderAll(true);
        return;
      case 'export': {
        let body = {choose: true};
        if (S.dialogs === false) {
          const dir = await askPath();
          if (!dir) return;
          body = {dir, choose: false};
        }
        const r = await api('/api/export', body);
        toast(t('set.exported', {path: r.path}));
        return;
      }
      case 'open-log':
        await api('/api/open', {what: 'log'});
        return;
      case 'open-data':
        await api('/api/open', {what: 'data'});
        return;
      case 'maker-site':
        await api('/api/open', {what: 'url', path: MAKER_SITE});
        return;
      case 'quit':
        try { await api('/api/quit', {}); } catch { /* it is quitting either way */ }
        endPage(t('msg.quit'));
        return;
    }
  } catch (e) {
    toastErr(e);
  }
}

async function setIntegration(el) {
  el.dataset.busy = '1';
  try {
    await api('/api/integration', {[el.dataset.key]: el.checked});
    toast(t('msg.saved'));
  } catch (e) {
    toastErr(e);
  } finally {
    el.dataset.busy = '';
  }
  await refreshState();
  renderAll(false);
}

// ---- Events -------------------------------------------------------------------------------

async function onClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target) return;
  const pa = target.closest('[data-pa]');
  const act = target.closest('[data-act]');
  // The innermost of the two wins, so a button inside a clickable row acts
  // on its own.
  if (pa && (!act || act.contains(pa))) {
    e.preventDefault();
    return proofAct(pa.dataset.pa, pa.dataset.hash);
  }
  if (!act) {
    const nav = target.closest('a[href^="#"]');
    if (nav && nav.getAttribute('href') === '#' + VIEW) go(VIEW);
    return;
  }
  const a = act.dataset.act;
  e.preventDefault();
  switch (a) {
    case 'seal-files':
      return sealPaths(await pick('files'));
    case 'seal-folder':
      return sealPaths(await pick('folder'));
    case 'verify-files':
      return verifyPaths(await pick('files'));
    case 'verify-folder':
      return verifyPaths(await pick('folder'));
    case 'verify-proof': {
      const paths = await pick('proof');
      if (paths.length) LASTPROOFPATH = paths[0];
      return verifyPaths(paths);
    }
    case 'verify-compare': {
      const paths = await pick('file');
      if (paths.length) return verifyPaths([paths[0], LASTPROOFPATH]);
      return;
    }
    case 'mode':
      return setMode(act.dataset.mode);
    case 'filter':
      PF = act.dataset.filter;
      renderCounts();
      return loadProofs(true);
    case 'more':
      POFF += 100;
      return loadProofs(false);
    case 'drawer-close':
      return closeDrawer();
    case 'watch-add':
      return addWatch();
    case 'watch-pause':
      return pauseWatch(act.dataset.id, act.dataset.paused !== '1');
    case 'watch-remove':
      return removeWatch(act.dataset.id);
    case 'open-url':
      return openUrl(act.dataset.url);
    case 'retry-queue':
      try { await api('/api/queue/retry', {}); } catch { /* the next poll shows the state */ }
      return;
    case 'ask-cancel':
      $('askDialog').close('');
      return;
    default:
      return settingsAction(a, act);
  }
}

function onChange(e) {
  const el = e.target;
  switch (el.dataset && el.dataset.change) {
    case 'publish':
      return setPublish(el.checked);
    case 'lang-side':
    case 'lang-set':
      return setLang(el.value);
    case 'integration':
      return setIntegration(el);
  }
}

function onKey(e) {
  if (e.key === 'Escape' && !$('drawer').hidden && !$('askDialog').open) {
    e.preventDefault();
    closeDrawer();
    return;
  }
  trapFocus(e);
}

function bindEvents() {
  document.addEventListener('click', onClick);
  document.addEventListener('change', onChange);
  document.addEventListener('keydown', onKey);
  window.addEventListener('hashchange', () => go(location.hash.slice(1)));
  window.addEventListener('dragenter', onDragEnter);
  window.addEventListener('dragover', onDragOver);
  window.addEventListener('dragleave', onDragLeave);
  window.addEventListener('drop', onDrop);
  // A thumbnail that cannot be loaded leaves the tile's text visible.
  document.addEventListener('error', (e) => {
    if (e.target instanceof HTMLImageElement && e.target.classList.contains('thumb')) e.target.remove();
  }, true);
  $('proofSearch').addEventListener('input', (e) => {
    clearTimeout(searchTimer);
    const value = e.target.value;
    searchTimer = setTimeout(() => {
      PQ = value;
      loadProofs(true);
    }, 200);
  });
  const dlg = $('askDialog');
  $('askForm').addEventListener('submit', (e) => {
    e.preventDefault();
    const v = $('askInput').value.trim();
    dlg.close('ok');
    askDone(v);
  });
  dlg.addEventListener('close', () => askDone(''));
}

start();
