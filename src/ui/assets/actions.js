// What controls do. Every control names its action in data-act (clicks),
// data-change (changes) or data-pa (an action on the proof of data-hash);
// one listener of each kind finds the handler here.
//
// Actions that wait for a dialog or the server are marked busy while they
// run: the control shows a spinner, and clicking it again (or the same
// control rebuilt by a render) does nothing until the first run has ended.
import {state, $} from './state.js';
import {onRender} from './html.js';
import {api, proofPath} from './api.js';
import {t, baseName} from './i18n.js';
import {toast, toastErr, copy} from './toast.js';
import {openDrawer, closeDrawer} from './drawer.js';
import {go, renderAll} from './shell.js';
import {table, defineActions} from './action_table.js';

export {defineActions};

function keyOf(name, el) {
  const d = el.dataset;
  return name + '|' + (d.hash || d.id || d.mode || d.key || '');
}

function nameOf(el) {
  if (el.dataset.pa) return 'pa:' + el.dataset.pa;
  return el.dataset.act || el.dataset.change || '';
}

export async function run(name, el, e) {
  const a = table.get(name);
  if (!a) return;
  if (!a.busy) return a.run(el, e);
  const key = keyOf(name, el);
  if (state.busy.has(key)) return;
  state.busy.add(key);
  markBusy(document);
  try {
    await a.run(el, e);
  } finally {
    state.busy.delete(key);
    markBusy(document);
  }
}

function markBusy(root) {
  for (const el of root.querySelectorAll('[data-act], [data-pa], [data-change]')) {
    const on = state.busy.has(keyOf(nameOf(el), el));
    if (on) el.setAttribute('aria-busy', 'true');
    else if (el.hasAttribute('aria-busy')) el.removeAttribute('aria-busy');
  }
}
onRender(markBusy);

export function onClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target) return;
  const pa = target.closest('[data-pa]');
  const act = target.closest('[data-act]');
  // The innermost of the two wins, so a button inside a clickable row acts
  // on its own.
  if (pa && (!act || act.contains(pa))) {
    e.preventDefault();
    return run('pa:' + pa.dataset.pa, pa, e);
  }
  if (!act) {
    const nav = target.closest('a[href^="#"]');
    if (nav && nav.getAttribute('href') === '#' + state.view) go(state.view);
    return;
  }
  e.preventDefault();
  return run(act.dataset.act, act, e);
}

export function onChange(e) {
  const el = e.target;
  if (el && el.dataset && el.dataset.change) return run(el.dataset.change, el, e);
}

// ---- Dialogs: the program's own, or a path typed into the page ----------------------------

let askResolve = null;

// Asks for a path inside the page, where the desktop has no file dialog.
// Resolves to the trimmed text, or '' when cancelled.
export function askPath() {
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

let confirmResolve = null;

// Asks the page's own yes-or-no question (the browser's would name the
// address of the program). Resolves to true when confirmed.
export function askConfirm(text, okLabel, danger) {
  const dlg = $('confirmDialog');
  if (dlg.open) return Promise.resolve(false);
  $('confirmText').textContent = text;
  $('confirmOk').textContent = okLabel;
  $('confirmOk').classList.toggle('danger', Boolean(danger));
  $('confirmOk').classList.toggle('primary', !danger);
  return new Promise((resolve) => {
    confirmResolve = resolve;
    dlg.returnValue = '';
    dlg.showModal();
    $('confirmOk').focus();
  });
}

function confirmDone(value) {
  const r = confirmResolve;
  confirmResolve = null;
  if (r) r(value);
}

export function bindAsk() {
  const cdlg = $('confirmDialog');
  $('confirmForm').addEventListener('submit', (e) => {
    e.preventDefault();
    cdlg.close('ok');
    confirmDone(true);
  });
  cdlg.addEventListener('close', () => confirmDone(false));
  const dlg = $('askDialog');
  $('askForm').addEventListener('submit', (e) => {
    e.preventDefault();
    const v = $('askInput').value.trim();
    dlg.close('ok');
    askDone(v);
  });
  dlg.addEventListener('close', () => askDone(''));
}

// Paths chosen in a dialog of kind files, file, folder or proof; [] when
// cancelled (silently) or failed (with a toast).
export async function pick(kind) {
  if (state.S.dialogs === false) {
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

// Only plain https links leave the page, and only through the program.
export function safeUrl(url) {
  return /^https:\/\/[^\s\\]+$/i.test(String(url || ''));
}

export async function openUrl(url) {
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

// ---- Actions on one proof -----------------------------------------------------------------

async function proofAction(action, hash) {
  try {
    await api(proofPath(hash, '/' + action), {});
    if (action === 'retry') toast(t('s.queued'));
    if (action === 'refresh' && state.drawer.hash === hash) openDrawer(hash);
  } catch (e) {
    toastErr(e);
  }
}

export function refreshProof(hash) {
  return proofAction('refresh', hash);
}

defineActions({
  'pa:details': (el) => openDrawer(el.dataset.hash),
  'pa:copy': (el) => copy(el.dataset.hash),
  'pa:cert': {busy: true, async run(el) {
    try {
      const r = await api(proofPath(el.dataset.hash, '/cert'), {open: true});
      // Saved even when no program could open it: then say where.
      if (r.openError) toast(t('msg.pdfSaved', {path: r.path, msg: r.openError}), true);
      else toast(t('msg.pdf') + ': ' + baseName(r.path));
    } catch (e) {
      toastErr(e);
    }
  }},
  'pa:version': {busy: true, async run(el) {
    try {
      const body = {};
      if (state.S.dialogs === false) {
        body.path = await askPath();
        if (!body.path) return;
      }
      const r = await api(proofPath(el.dataset.hash, '/version'), body);
      state.highlightJob = r.job;
      go('seal');
      renderAll(false);
    } catch (e) {
      toastErr(e);
    }
  }},
  'pa:retry': {busy: true, run: (el) => proofAction('retry', el.dataset.hash)},
  'pa:refresh': {busy: true, run: (el) => proofAction('refresh', el.dataset.hash)},
  'pa:reveal': {busy: true, run: (el) => proofAction('reveal', el.dataset.hash)},
  'pa:reveal-file': {busy: true, run: (el) => proofAction('reveal-file', el.dataset.hash)},
  'pa:open-verify': {busy: true, run: (el) => proofAction('open-verify', el.dataset.hash)},
  'pa:open-tx': {busy: true, run: (el) => proofAction('open-tx', el.dataset.hash)},
  'open-url': (el) => openUrl(el.dataset.url),
  'ask-cancel': () => $('askDialog').close(''),
  'confirm-cancel': () => $('confirmDialog').close(''),
  'drawer-close': () => closeDrawer(),
});
