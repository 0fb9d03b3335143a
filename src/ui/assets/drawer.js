// The detail drawer of one proof: a native modal dialog, which keeps the
// keyboard inside and closes with Escape by itself.
import {state, $} from './state.js';
import {html, replace} from './html.js';
import {icon} from './icons.js';
import {api, proofPath} from './api.js';
import {t, tn, errText, codeText, fmtDate, fmtNum, fmtShort, fmtSize, short} from './i18n.js';
import {
  badge, bundleRows, category, checksHtml, heroHtml, kvList, paBtn, proofActions, quoted, tile,
} from './markup.js';
import {refreshProof} from './actions.js';
import {evidenceHtml} from './evidence.js';

const HERO_TITLES = {anchored: 's.anchored', test: 'v.test.t', sealed: 's.sealed', submitted: 's.submitted',
  queued: 's.queued', failed: 's.failed', revoked: 'v.revoked'};

function heroForProof(p) {
  let text;
  if (p.status === 'anchored') {
    text = t('d.block') + ' ' + fmtNum(p.blockHeight || 0) + ' · ' + fmtDate(p.anchoredAt);
  } else if (p.status === 'failed') {
    text = codeText(p.error, p.errorMsg);
  } else if (p.status === 'test') {
    text = fmtDate(p.capturedAt) + ' – ' + t('test.note');
  } else if (p.status === 'queued') {
    text = p.error ? codeText(p.error, p.errorMsg) : t('job.queued');
  } else {
    text = fmtDate(p.capturedAt);
  }
  const kind = HERO_TITLES[p.status] ? p.status : 'sealed';
  return heroHtml(kind, t(HERO_TITLES[kind]), text);
}

export function drawerHtml(d) {
  const p = d.proof || {};
  const b = d.bundle && typeof d.bundle === 'object' ? d.bundle : {};
  const file = d.file || null;
  let line = t('cat.' + category(p.mime, p.name)) + ' · ' + fmtSize(p.size);
  if (p.kind === 5) line += ' · ' + tn('job.files', p.files || 0);
  const tx = () => html`<button type="button" class="link mono" data-pa="open-tx" data-hash="${p.hash}">${
    short(p.txHash || (b.batch || {}).txHash, 16)}</button>`;
  const rows = [
    [t('d.label'), quoted(p.label || b.label)],
    [t('d.hash'), p.hash, true],
    [t('d.chunkRoot'), file && file.chunkRoot && file.chunkRoot !== p.hash ? file.chunkRoot : '', true],
    ...bundleRows(b, p, tx),
    [t('d.root'), b.root, true],
    [t('d.contract'), (b.batch || {}).contractHash, true],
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
  // The evidence kit is for people without Verimo: a plain download, with
  // the token in the address as for thumbnails. Only a proof the server
  // has answered for has evidence to pack.
  const kit = d.bundle && typeof d.bundle === 'object' ?
    html`<a class="btn" data-kit="evidence" download href="${
      proofPath(p.hash, '/evidence.zip?t=' + encodeURIComponent(state.token))}">${icon('download')}<span>${t('act.evidence')}</span></a>` : '';
  const extra = html`${kit}${p.path ? paBtn('reveal-file', p.hash, html`${icon('folder')}<span>${t('act.revealFile')}</span>`) : ''}${
    p.kind !== 5 && p.status !== 'failed' ? paBtn('version', p.hash, html`${icon('layers')}<span>${t('act.version')}</span>`) : ''}${
    paBtn('copy', p.hash, html`${icon('copy')}<span>${t('act.copyHash')}</span>`)}`;
  return html`<div class="d-head">${tile(p)}<div><h2 id="drawerTitle">${p.name}</h2><div class="muted">${line}</div></div></div>
    ${heroForProof(p)}
    <div class="acts wrap">${proofActions(p, false)}${extra}</div>
    ${kvList(rows)}
    ${evidenceHtml(d.evidence, false)}
    ${checksHtml(d.checks)}
    ${versions}
    ${files}`;
}

function markOpenRow() {
  for (const r of document.querySelectorAll('.prow')) r.classList.toggle('open', r.dataset.hash === state.drawer.hash);
}

let opener = null;

function show() {
  const dr = $('drawer');
  if (dr.open) return;
  opener = document.activeElement;
  dr.hidden = false;
  dr.showModal();
  dr.querySelector('.drawer-close').focus();
}

export async function openDrawer(hash) {
  const d = state.drawer;
  const seq = ++d.seq;
  clearTimeout(d.timer);
  const same = d.hash === hash && $('drawer').open;
  d.hash = hash;
  markOpenRow();
  show();
  const body = $('drawerBody');
  if (!same) replace(body, html`<div class="loading">${icon('spin')}</div>`);
  let detail;
  try {
    detail = await api(proofPath(hash, '?versions=1'));
  } catch (e) {
    if (seq !== d.seq || d.hash !== hash) return;
    replace(body, html`<h2 id="drawerTitle" class="sr">${short(hash)}</h2>${heroHtml('error', t('d.error'), errText(e))}`);
    return;
  }
  if (seq !== d.seq || d.hash !== hash) return;
  replace(body, drawerHtml(detail));
  // A pending proof is asked about again while it is shown.
  const status = detail.proof && detail.proof.status;
  if (status === 'sealed' || status === 'submitted') {
    d.timer = setTimeout(() => {
      if (d.hash === hash && seq === d.seq) refreshProof(hash);
    }, 6000);
  }
}

export function closeDrawer() {
  const dr = $('drawer');
  if (dr.open) dr.close();
  else ended();
}

// After every way of closing: the button, Escape, a click beside it.
function ended() {
  const d = state.drawer;
  clearTimeout(d.timer);
  d.seq++;
  d.hash = '';
  $('drawer').hidden = true;
  markOpenRow();
  // The focus goes back where it came from; when the list was rebuilt
  // meanwhile, to the same control in the new list.
  let back = opener;
  if (back && !document.contains(back) && back.dataset && back.dataset.pa) {
    back = $('v-' + state.view).querySelector(
        `button[data-pa="${CSS.escape(back.dataset.pa)}"][data-hash="${CSS.escape(back.dataset.hash || '')}"]`);
  }
  if (back && document.contains(back)) back.focus();
  opener = null;
}

export function bindDrawer() {
  const dr = $('drawer');
  dr.addEventListener('close', ended);
  // A click on the backdrop reaches the dialog element itself.
  dr.addEventListener('click', (e) => {
    if (e.target === dr) closeDrawer();
  });
}
