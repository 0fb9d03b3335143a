// Watched folders: adding one, the list with live status, and the
// activity log.
import {state, $} from '../state.js';
import {html} from '../html.js';
import {icon} from '../icons.js';
import {api} from '../api.js';
import {t, tn, codeText, fmtShort, fmtTime} from '../i18n.js';
import {toastErr} from '../toast.js';
import {askConfirm, askPath} from '../actions.js';
import {refreshState, renderAll} from '../shell.js';
import {registerView, renderView} from '../views.js';

const LOG_ICONS = {
  sealed: 'seal', version: 'layers', error: 'alert', anchored: 'check', test: 'info', queued: 'clock', added: 'eye',
  paused: 'pause', resumed: 'play', removed: 'trash',
};

async function load() {
  state.watch.lastLoad = Date.now();
  try {
    state.watch.data = await api('/api/watches');
    renderView('watch');
  } catch (e) {
    toastErr(e);
  }
}

function watchCard(w, st) {
  st = st || {};
  const tags = [];
  if (w.recursive) tags.push(t('watch.sub'));
  if (w.versions) tags.push(t('watch.versions'));
  // No pattern takes every file, also those without an extension.
  tags.push(w.patterns || t('watch.allFiles'));
  let status;
  if (st.error === 'missing') {
    status = html`<span class="warn-text">${icon('alert')}${t('watch.missing')}</span>`;
  } else {
    // Files in the folder, and seals made from it (a changed file sealed
    // again as a new version is a second seal of one file).
    let text = t(w.paused ? 'watch.paused' : 'watch.active') + ' · ' + tn('job.files', st.files || 0) +
        ' · ' + tn('watch.seals', w.sealed || 0);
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

function render(st) {
  const r = st.watch.data || {};
  const watches = Array.isArray(r.watches) ? r.watches : [];
  const status = r.status || {};
  const events = (Array.isArray(r.events) ? r.events : []).slice(0, 80);
  return html`<div class="wlist" id="wlist">${watches.length ? watches.map((w) => watchCard(w, status[w.id])) :
    html`<p class="empty">${t('watch.empty')}</p>`}</div>
    <p class="note"><span>${icon('info')}</span><span>${t('watch.bg')}</span></p>
    <h2>${t('watch.log')}</h2>
    <div class="wlog" id="wlog">${events.length ? html`<ul class="events">${events.map(eventRow)}</ul>` :
      html`<p class="empty">${t('watch.logEmpty')}</p>`}</div>`;
}

registerView({
  name: 'watch',
  root: 'watchBody',
  render,
  // Reloaded at most every 2.5 s while shown.
  sync() {
    if (Date.now() - state.watch.lastLoad > 2500) load();
  },
  enter: load,
  actions: {
    // Adding a folder with its versions may take a while: the folder is
    // read before the answer comes.
    'watch-add': {busy: true, async run() {
      let path = '';
      if (state.S.dialogs === false) {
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
        await load();
        await refreshState();
        renderAll(false);
      } catch (e) {
        toastErr(e);
      }
    }},
    'watch-pause': {busy: true, async run(el) {
      try {
        await api('/api/watches/' + encodeURIComponent(el.dataset.id), {paused: el.dataset.paused !== '1'});
      } catch (e) {
        toastErr(e);
      }
      await load();
    }},
    'watch-remove': {busy: true, async run(el) {
      const w = ((state.watch.data && state.watch.data.watches) || []).find((x) => x.id === el.dataset.id);
      if (!await askConfirm(t('watch.removeQ', {path: w ? w.path : ''}), t('btn.remove'), true)) return;
      try {
        await api('/api/watches/' + encodeURIComponent(el.dataset.id), undefined, 'DELETE');
      } catch (e) {
        toastErr(e);
      }
      await load();
    }},
  },
});
