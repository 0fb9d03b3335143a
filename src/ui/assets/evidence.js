// The evidence a verdict rests on, in words: first what this computer
// checked, then what the proof file or the server only claims. The
// sentences are those of the console (keys ev.<kind>, ev.<kind>.claim).
import {html} from './html.js';
import {icon} from './icons.js';
import {t, hasKey, fmtDate, fmtNum} from './i18n.js';

// The detail's first n - 1 space-separated fields and the rest.
function fields(detail, n) {
  const out = [];
  let rest = String(detail || '');
  while (out.length + 1 < n) {
    const sp = rest.indexOf(' ');
    if (sp < 0) break;
    out.push(rest.slice(0, sp));
    rest = rest.slice(sp + 1);
  }
  out.push(rest);
  while (out.length < n) out.push('');
  return out;
}

// A network as people name it.
export function networkName(n) {
  if (n === 'casper') return 'Casper';
  if (n === 'casper-test') return 'Casper Testnet';
  if (n === 'bitcoin') return 'Bitcoin';
  return n || '';
}

const block = (n) => /^\d+$/.test(n) ? fmtNum(n) : n;
const shortTx = (tx) => tx.length > 16 ? tx.slice(0, 16) + '…' : tx;

// The sentence of one piece of evidence; '' for a kind this page does not know.
export function evidenceSentence(e) {
  const time = e.time ? fmtDate(e.time) : '';
  let key = 'ev.' + e.kind;
  let vals = {};
  let f;
  switch (e.kind) {
    case 'server':
    case 'bitcoin_pending':
      vals = {host: e.detail};
      break;
    case 'rfc3161':
      vals = {authority: e.detail, time};
      break;
    case 'bitcoin':
      f = fields(e.detail, 2);
      vals = {block: block(f[0]), source: f[1]};
      break;
    case 'bitcoin_test':
      f = fields(e.detail, 3);
      vals = {block: block(f[0]), chain: f[1], source: f[2]};
      break;
    case 'bitcoin_unconfirmed':
      f = fields(e.detail, 4);
      if (f[3]) key += '.chain';
      else if (f[2]) key += '.source';
      vals = {block: block(f[0]), root: f[1], source: f[2], chain: f[3]};
      break;
    case 'anchor':
      f = fields(e.detail, 3);
      vals = {block: block(f[0]), network: networkName(f[1]), tx: shortTx(f[2])};
      break;
    case 'test':
      vals = {network: networkName(e.detail)};
      break;
    case 'signer':
      f = fields(e.detail, 3);
      if (f[0] === '1') key += '.verified';
      vals = {domain: f[1] === '-' ? '' : f[1], name: f[2], time};
      break;
    case 'device_clock':
      vals = {time};
      break;
    default:
      break;
  }
  if (!e.checked) key += '.claim';
  return hasKey(key) ? t(key, vals) : '';
}

// The list as shown under a verdict; `none` adds the sentence that nothing
// could be checked when no entry was.
export function evidenceHtml(list, none) {
  if (!Array.isArray(list)) return '';
  const rows = list.map((e) => [e, evidenceSentence(e)]).filter(([, s]) => s);
  const anyChecked = rows.some(([e]) => e.checked);
  if (!rows.length && !none) return '';
  return html`<h3>${t('ev.title')}</h3><ul class="evidence">${rows.map(([e, s]) => html`<li class="${
    e.checked ? 'ok' : 'claim'}" data-kind="${e.kind}" data-checked="${e.checked ? '1' : '0'}">${
    icon(e.checked ? 'check' : 'info')}<span>${s}</span></li>`)}${
    none && !anyChecked ? html`<li class="claim none">${icon('alert')}<span>${t('ev.none')}</span></li>` : ''}</ul>`;
}

// The network a positive verdict names: a confirmed Bitcoin block first,
// then the bundle's own network.
export function anchorNetwork(list, bundle) {
  const checked = Array.isArray(list) ? list.filter((e) => e.checked) : [];
  if (checked.some((e) => e.kind === 'bitcoin') && !checked.some((e) => e.kind === 'anchor')) return 'Bitcoin';
  const b = bundle || {};
  return networkName((b.batch && b.batch.network) || b.network || 'casper');
}
