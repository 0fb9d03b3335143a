// Settings: the signer identity, desktop integration, language and
// server, this device, and about.
import {state, $} from '../state.js';
import {html, replace} from '../html.js';
import {icon} from '../icons.js';
import {api} from '../api.js';
import {t, codeText, fmtNum} from '../i18n.js';
import {toast, toastErr, copy} from '../toast.js';
import {askConfirm, askPath} from '../actions.js';
import {endPage, installable, refreshState, renderAll} from '../shell.js';
import {registerView} from '../views.js';

const MAKER_SITE = 'https://corvana.example';

function render(st) {
  const S = st.S;
  // A system-wide installation (a distribution package) is never copied
  // into the home folder: the user only sets it up for the account.
  const sys = Boolean(S.systemInstall);
  return S.installed ?
    html`<div class="inst ok">${icon('check')}<span>${t(sys ? 'set.systemSetUp' : 'set.installed', {path: S.installPath || ''})}</span>
      <button type="button" class="btn small danger" data-act="uninstall">${t(sys ? 'set.removeSetUp' : 'set.uninstall')}</button></div>` :
    html`<div class="inst"><span>${t(sys ? 'set.systemNotSetUp' : 'set.notInstalled')}</span>
      <button type="button" class="btn primary" data-act="install"${installable() ? '' : html` disabled`}>${t(sys ? 'set.doSetUp' : 'set.doInstall')}</button></div>`;
}

// Fields are filled on the first render and on forced ones, never while
// the user types in them.
function fillField(id, value, force) {
  const el = $(id);
  if (document.activeElement === el) return;
  if (force || !state.settings.filled) el.value = value || '';
}

function setSwitch(id, on, disabled) {
  const el = $(id);
  if (el.getAttribute('aria-busy') !== 'true') el.checked = on;
  el.disabled = disabled;
}

function sync(st, force) {
  const S = st.S;
  const s = S.settings || {};
  fillField('sName', s.signerName, force);
  fillField('sDomain', s.signerDomain, force);
  fillField('sServer', s.server, force);
  st.settings.filled = true;

  const badgeEl = $('idBadge');
  let badge = html``;
  if (s.signerName && s.signerVerified) {
    badge = html`<span class="badge ok">${icon('check')}<span>${t('set.verified')}</span></span>`;
  } else if (s.signerName) {
    badge = html`<span class="badge neutral">${icon('info')}<span>${t(s.signerDomain ? 'set.notVerified' : 'signer.self')}</span></span>`;
  }
  if (badgeEl.dataset.last !== badge.s) {
    badgeEl.dataset.last = badge.s;
    replace(badgeEl, badge);
  }
  $('wkBox').hidden = !s.signerDomain;
  $('wkText').textContent = t('set.wk', {domain: s.signerDomain || ''});
  $('wkLine').textContent = S.wellKnown || '';
  $('devId').textContent = S.deviceId || '';
  $('aboutVersion').textContent = t('set.version', {v: S.version || ''});
  $('queueLine').textContent = t('set.queue', {n: fmtNum(S.queue || 0)});

  const cm = S.contextMenu || {};
  setSwitch('swCtx', Boolean(cm.seal), !S.installed);
  setSwitch('swVerify', Boolean(cm.verify), !S.installed);
  setSwitch('swAuto', Boolean(S.autostart), false);
  if (document.activeElement !== $('langSet')) $('langSet').value = S.langAuto ? '' : st.lang;
  if (document.activeElement !== $('langSide')) $('langSide').value = st.lang;
}

async function refreshed(force) {
  await refreshState();
  renderAll(force);
}

// Why the server did not answer: the error's text in the page's language,
// and the last part of the network library's message ("Couldn't connect
// to server"), which is all of it a person can act on.
function failReason(c) {
  const detail = String(c.message || '').split(': ').pop().trim();
  const text = c.error && c.error !== 'local' ? codeText(c.error) : '';
  if (text && detail && detail !== c.error) return text + ' (' + detail + ')';
  return text || detail || c.error || '';
}

// Runs a request; every error is toasted.
const guarded = (fn) => async (el, e) => {
  try {
    await fn(el, e);
  } catch (err) {
    toastErr(err);
  }
};

registerView({
  name: 'settings',
  root: 'installBox',
  render,
  sync,
  enter: () => { state.settings.filled = false; },
  actions: {
    'id-save': {busy: true, run: guarded(async () => {
      await api('/api/identity', {name: $('sName').value, domain: $('sDomain').value});
      toast(t('msg.idSaved'));
      await refreshed(true);
    })},
    // The server looks for the line on the domain: up to 20 s.
    'id-check': {busy: true, async run() {
      try {
        const r = await api('/api/identity/check', {});
        if (r.verified) toast(t('set.verified'));
        else toast(t('set.notVerified'), true);
      } catch (e) {
        if (e.code === 'domain_check') toast(t('set.notVerified'), true);
        else toastErr(e);
      }
      await refreshed(false);
    }},
    'copy-wk': () => copy(state.S.wellKnown || ''),
    'copy-dev': () => copy(state.S.deviceId || ''),
    'server-save': {busy: true, run: guarded(async () => {
      await api('/api/settings', {server: $('sServer').value});
      // Saved, and tried at once: the answer, or the address and why it
      // did not answer.
      const c = await api('/api/server/check', {});
      if (c.ok) toast(t('msg.saved') + ' · ' + t('set.serverOk', {url: c.server}));
      else toast(t('set.serverFail', {url: c.server, msg: failReason(c)}), true);
      await refreshState();
      renderAll(false);
    })},
    'install': {busy: true, run: guarded(async () => {
      await api('/api/install', {});
      toast(t(state.S.systemInstall ? 'msg.setUp' : 'msg.installed'));
      await refreshed(true);
    })},
    'uninstall': {busy: true, run: guarded(async () => {
      const sys = Boolean(state.S.systemInstall);
      if (!await askConfirm(t(sys ? 'set.removeSetUpQ' : 'set.uninstallQ', {path: state.S.dataDir || ''}),
          t(sys ? 'set.removeSetUp' : 'set.uninstall'), true)) return;
      await api('/api/uninstall', {});
      toast(t(sys ? 'msg.removedSetUp' : 'msg.uninstalled'));
      await refreshed(true);
    })},
    'export': {busy: true, run: guarded(async () => {
      let body = {choose: true};
      if (state.S.dialogs === false) {
        const dir = await askPath();
        if (!dir) return;
        body = {dir, choose: false};
      }
      const r = await api('/api/export', body);
      toast(t('set.exported', {path: r.path}));
    })},
    'open-log': {busy: true, run: guarded(() => api('/api/open', {what: 'log'}))},
    'open-data': {busy: true, run: guarded(() => api('/api/open', {what: 'data'}))},
    'maker-site': {busy: true, run: guarded(() => api('/api/open', {what: 'url', path: MAKER_SITE}))},
    'quit': async () => {
      try { await api('/api/quit', {}); } catch { /* it is quitting either way */ }
      endPage(t('msg.quit'), {close: true});
    },
    'integration': {busy: true, async run(el) {
      try {
        await api('/api/integration', {[el.dataset.key]: el.checked});
        toast(t('msg.saved'));
      } catch (e) {
        toastErr(e);
      }
      await refreshed(false);
    }},
  },
});
