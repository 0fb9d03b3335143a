// Pieces of markup shared by the views and the drawer.
import {state} from './state.js';
import {html, raw} from './html.js';
import {icon} from './icons.js';
import {t, tn, codeText, fmtDate, fmtNum, short, baseName, declaredText} from './i18n.js';
import {proofPath} from './api.js';

const BADGES = {
  queued: ['s.queued', 'pending'],
  sealed: ['s.sealed', 'pending'],
  submitted: ['s.submitted', 'pending'],
  anchored: ['s.anchored', 'anchored'],
  test: ['s.test', 'test'],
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

// A test-network seal is final but never anchored; its badge says why.
export function badge(status) {
  const [key, cls] = BADGES[status] || BADGES.sealed;
  const tip = status === 'test' ? html` title="${t('test.note')}"` : '';
  return html`<span class="badge ${cls}"${tip}>${statusIcon(status)}<span>${t(key)}</span></span>`;
}

// The sentence that explains the test network, shown where such a seal
// first appears.
export function testNote() {
  return html`<p class="note test-note">${icon('info')}<span>${t('test.note')}</span></p>`;
}

function extOf(name) {
  const n = baseName(name);
  const dot = n.lastIndexOf('.');
  return dot > 0 || (dot === 0 && n.length > 1) ? n.slice(dot + 1).toLowerCase() : '';
}

// The program's category of a file (/filetypes.json): the MIME rules in
// order, one ending in "/" matching as a prefix, then the extension.
export function category(mime, name) {
  mime = String(mime || '');
  const {mime: rules, ext: exts} = state.files.categories;
  for (const [match, cat] of rules) {
    if (match.endsWith('/') ? mime.startsWith(match) : mime === match) return cat;
  }
  const ext = extOf(name);
  return (ext && Object.hasOwn(exts, '.' + ext) && exts['.' + ext]) || 'other';
}

// The file-type tile; a thumbnail covers it when the proof has one. Page
// images are not dragged anywhere: a drag of one would reach the drop
// handling as a file.
export function tile(p, small) {
  const cat = category(p.mime, p.name);
  const ext = extOf(p.name);
  const label = cat === 'package' ? icon('layers') : (ext ? ext.slice(0, 4).toUpperCase() : 'FILE');
  const thumb = p.thumb ?
    html`<img class="thumb" loading="lazy" alt="" draggable="false" src="${proofPath(p.hash, '/thumb.jpg?t=' + encodeURIComponent(state.token))}">` :
    '';
  return html`<span class="tile cat-${cat}${small ? ' small' : ''}" aria-hidden="true">${label}${thumb}</span>`;
}

const HERO_ICONS = {
  anchored: 'check', test: 'info', sealed: 'clock', submitted: 'clock', queued: 'clock', revoked: 'alert',
  failed: 'alert', partial: 'alert', package: 'layers', none: 'x', error: 'alert', checking: 'spin', forged: 'x',
};

export function heroHtml(kind, title, text) {
  return html`<div class="hero hero-${kind}">
    <span class="hero-icon">${icon(HERO_ICONS[kind] || 'info')}</span>
    <div><div class="hero-title">${title}</div>${text ? html`<div class="hero-text">${text}</div>` : ''}</div>
  </div>`;
}

// A bar of `pct` percent; a native progress element, so no inline style.
export function bar(pct) {
  return html`<progress class="bar" max="100" value="${Math.max(0, Math.min(100, pct)).toFixed(1)}"></progress>`;
}

// A button acting on one proof (data-pa).
export function paBtn(action, hash, content, opts = {}) {
  const cls = 'btn' + (opts.small ? ' small' : '') + (opts.primary ? ' primary' : '') + (opts.iconOnly ? ' icon-only' : '');
  const tip = opts.tip ? html` title="${opts.tip}" aria-label="${opts.tip}"` : '';
  return html`<button type="button" class="${cls}" data-pa="${action}" data-hash="${hash}"${tip}>${content}</button>`;
}

export function proofActions(p, compact) {
  if (p.status === 'queued') return html``;
  if (p.status === 'failed') {
    return paBtn('retry', p.hash, html`${icon('retry')}<span>${t('act.retry')}</span>`, {small: compact});
  }
  return html`${paBtn('cert', p.hash, html`${icon('doc')}<span>${t('act.cert')}</span>`, {small: compact})}${
    compact ? paBtn('open-verify', p.hash, icon('link'), {small: true, iconOnly: true, tip: t('act.verify')}) :
      paBtn('open-verify', p.hash, html`${icon('link')}<span>${t('act.verify')}</span>`)}${
    compact ? paBtn('reveal', p.hash, icon('reveal'), {small: true, iconOnly: true, tip: t('act.reveal')}) :
      paBtn('reveal', p.hash, html`${icon('reveal')}<span>${t('act.reveal')}</span>`)}`;
}

export function urlLink(url, content, cls) {
  return html`<button type="button" class="${cls || 'link'}" data-act="open-url" data-url="${url}">${content}</button>`;
}

export function signerText(s) {
  if (!s || !s.name) return t('signer.none');
  let out = s.name;
  if (s.domain) out += ' – ' + s.domain;
  out += ' (' + (s.verified ? '✓ ' + t('signer.verified') : t('signer.self')) + ')';
  return out;
}

const CHECK_FAILED = {'chk.sig': 'chk.sig.bad', 'chk.msg': 'chk.msg.bad', 'chk.dev': 'chk.dev.bad',
  'chk.leaf': 'chk.leaf.bad', 'chk.root': 'chk.root.bad', 'chk.root.batch': 'chk.root.bad'};

// A failed check reads as a failure; the path ends at "the anchored root"
// only for a root that is anchored.
export function checksHtml(c) {
  if (!c) return '';
  const rows = [['chk.sig', c.signatureOk], ['chk.msg', c.messageOk], ['chk.dev', c.deviceOk]];
  if (c.leafOk || c.rootOk || c.anchored) rows.push(['chk.leaf', c.leafOk], [c.anchored ? 'chk.root' : 'chk.root.batch', c.rootOk]);
  const text = (key, ok) => t(ok ? key : CHECK_FAILED[key]);
  return html`<h3>${t('v.checks')}</h3><ul class="checks">${rows.map(([key, ok]) => html`<li class="${ok ? 'ok' : 'bad'}" data-ok="${ok ? '1' : '0'}">${icon(ok ? 'check' : 'x')}<span>${text(key, ok)}</span></li>`)}</ul>`;
}

// A key-value list; rows without a value are left out.
export function kvList(rows) {
  return html`<dl class="kv">${rows.filter((r) => r[1] !== undefined && r[1] !== null && r[1] !== '' && r[1] !== 0)
      .map(([label, value, mono]) => html`<dt>${label}</dt><dd class="${mono ? 'mono' : ''}">${value}</dd>`)}</dl>`;
}

// The rows a seal's bundle gives, for the drawer and the verify view: when
// it was sealed, by whom, on which device, what it declares, and where it
// is anchored. `p` is the local record, whose values come first; `tx`
// makes the transaction's cell from its hash and the bundle's batch.
export function bundleRows(b, p, tx) {
  b = b && typeof b === 'object' ? b : {};
  p = p || {};
  const batch = b.batch || {};
  const sealedAt = p.capturedAt || b.capturedAt;
  const block = p.blockHeight || batch.blockHeight;
  const txHash = p.txHash || batch.txHash;
  return [
    [t('d.sealedAt'), sealedAt ? fmtDate(sealedAt) : ''],
    [t('d.signer'), signerText(p.signer || b.signer)],
    [t('d.device'), p.deviceId || b.deviceId, true],
    [t('d.declared'), declaredText(b.platform, b.kindLabel)],
    [t('d.network'), p.network || b.network],
    [t('d.block'), block ? fmtNum(block) : ''],
    [t('d.tx'), txHash ? tx(txHash, batch) : ''],
  ];
}

export const quoted = (label) => label ? '“' + label + '”' : '';

// One row of a proof in a job card.
export function jobProofRow(p) {
  return html`<div class="jrow">
      ${tile(p, true)}
      <div class="jrow-main">
        <button type="button" class="link name" data-pa="details" data-hash="${p.hash}">${p.name}</button>${
          p.kind === 5 && p.files ? html`<span class="muted"> · ${tn('job.files', p.files)}</span>` : ''}${
          p.error && p.status !== 'queued' ? html`<div class="err-line">${errLine(p)}</div>` : ''}
        <div class="mono muted">${short(p.hash, 8)}</div>
      </div>
      ${badge(p.status)}
      <div class="acts">${proofActions(p, true)}</div>
    </div>`;
}

export const errLine = (p) => codeText(p.error, p.errorMsg);

export const spinner = () => raw('<span class="spin" aria-hidden="true"></span>');
