// The frame of the page: navigation between the views, the polling of the
// program's state, the side bar, the languages and the three end states.
import {state, $, sleep} from './state.js';
import {html, replace} from './html.js';
import {api, forgetToken} from './api.js';
import {t, fmtNum, applyTexts, langName, locale} from './i18n.js';
import {toast, toastErr} from './toast.js';
import {closeDrawer, openDrawer} from './drawer.js';
import {viewNames, getView, renderView} from './views.js';
import {defineActions} from './action_table.js';


export function focusOf(S) {
  const f = (S && S.focus) || {};
  return {seq: Number(f.seq) || 0, view: f.view || '', job: f.job || '', error: f.error || '', proof: f.proof || ''};
}

// Replaces the page by one sentence: not started by the program, session
// expired, or the program has quit. The page then asks nothing any more and
// keeps no token: whatever answers at this origin later may be another
// account's server, and a reload would run its page in this tab.
export function endPage(text, {close = false} = {}) {
  state.ended = true;
  state.token = '';
  forgetToken();
  state.verify.job = '';
  clearTimeout(state.drawer.timer);
  // The logo already shown moves over: the program that served it may be
  // gone, and nothing of the page is cached.
  const logo = document.querySelector('.brand img');
  document.body.className = 'ended';
  replace(document.body, html`<main class="end" role="main"><span id="endLogo"></span><p id="endText">${text}</p></main>`);
  if (logo && logo.complete && logo.naturalWidth > 0) {
    logo.width = 64;
    logo.height = 64;
    $('endLogo').replaceWith(logo);
  } else {
    $('endLogo').remove();
  }
  // A window the program opened for itself closes with it; a browser that
  // does not allow that keeps the sentence above.
  if (close) setTimeout(() => window.close(), 800);
}

export function retexts() {
  applyTexts();
  $('veilText').textContent = t(state.view === 'verify' ? 'verify.drop' : 'seal.drop');
  let country = 'Switzerland';
  try {
    country = new Intl.DisplayNames([locale()], {type: 'region'}).of('CH') || country;
  } catch { /* keep the English name */ }
  $('makerCountry').textContent = country;
  state.rendered.clear();
}

export function fillLangSelects() {
  const S = state.S;
  const langs = (S && S.langs) || [];
  replace($('langSide'), html`${langs.map((l) => html`<option value="${l.code}">${l.name}</option>`)}`);
  $('langSide').value = state.lang;
  replace($('langSet'), html`<option value="">${'System (' + langName(state.lang) + ')'}</option>${langs.map(
      (l) => html`<option value="${l.code}">${l.name}</option>`)}`);
  $('langSet').value = S && S.langAuto ? '' : state.lang;
}

async function setLang(el) {
  try {
    await api('/api/settings', {lang: el.value});
    state.S = await api('/api/state');
    state.lang = state.S.lang || 'en';
    retexts();
    fillLangSelects();
    renderAll(true);
  } catch (e) {
    toastErr(e);
  }
}

// An address fragment: a view, or "proofs/<hash>" for a proof's details
// (a notification's action opens the page there).
export function goTo(fragment) {
  const [view, hash] = String(fragment || '').split('/');
  go(view);
  if (view === 'proofs' && /^[0-9a-f]{16,128}$/.test(hash || '')) openDrawer(hash);
}

export function go(view) {
  const names = viewNames();
  if (!names.includes(view)) view = 'seal';
  state.view = view;
  for (const v of names) $('v-' + v).hidden = v !== view;
  for (const a of document.querySelectorAll('.nav a')) {
    if (a.dataset.view === view) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  if (location.hash !== '#' + view) history.replaceState(null, '', '#' + view);
  closeDrawer();
  window.scrollTo(0, 0);
  $('main').scrollTop = 0;
  const v = getView(view);
  if (v.enter) v.enter(state);
  $('veilText').textContent = t(view === 'verify' ? 'verify.drop' : 'seal.drop');
  renderView(view, true);
}

function busy() {
  return ((state.S && state.S.jobs) || []).some((j) => j.state !== 'done' && j.state !== 'failed');
}

export async function refreshState() {
  try {
    state.S = await api('/api/state');
  } catch (e) {
    toastErr(e);
  }
}

export function installable() {
  return state.S.platform === 'linux' || state.S.platform === 'windows';
}

export function renderAll(force) {
  const S = state.S;
  if (!S || state.ended) return;
  const all = (S.counts && S.counts.all) || 0;
  $('navCount').textContent = all ? fmtNum(all) : '';
  const watches = (S.settings && S.settings.watches) || [];
  $('navDot').hidden = !watches.some((w) => !w.paused);
  $('conn').classList.toggle('offline', !S.online);
  $('connText').textContent = t(S.online ? 'net.online' : 'net.offline') +
      (S.queue ? ' · ' + t('net.queue', {n: fmtNum(S.queue)}) : '');
  $('versionLine').textContent = 'v' + S.version + ' · ' + String(S.deviceId || '').slice(0, 8);
  $('banner').hidden = !(installable() && !S.installed && !(S.settings && S.settings.installHintDismissed));
  // A program installed system-wide is only set up for the user.
  $('banner').querySelector('.banner-text').textContent = t(S.systemInstall ? 'banner.setUp' : 'banner.install');
  $('banner').querySelector('[data-act="install"]').textContent = t(S.systemInstall ? 'set.doSetUp' : 'set.doInstall');
  // The seal view's job list also follows the state while hidden, so it is
  // current the moment the user comes back.
  renderView('seal', force);
  if (state.view !== 'seal') renderView(state.view, force);
}

export async function poll() {
  while (!state.ended) {
    try {
      state.S = await api('/api/state');
      let force = false;
      if (state.S.lang && state.S.lang !== state.lang) {
        state.lang = state.S.lang;
        retexts();
        fillLangSelects();
        force = true;
      }
      const f = focusOf(state.S);
      if (state.seenFocus < 0) {
        state.seenFocus = f.seq;
      } else if (f.seq > state.seenFocus) {
        // A command from a second start or the file manager names a view,
        // or says why the program refused it.
        state.seenFocus = f.seq;
        if (f.error) {
          toast(f.error, true);
        } else {
          state.highlightJob = f.job;
          if (f.proof) goTo('proofs/' + f.proof);
          else go(f.view || 'seal');
          if (f.view === 'verify' && f.job) getView('verify').follow(f.job);
        }
      }
      renderAll(force);
    } catch (e) {
      // The program that served the page is gone; its next start opens a
      // window of its own.
      if (e.status === 401) return endPage(t('msg.expired'));
      if (e.status === 0) return endPage(t('msg.quit'), {close: true});
      $('conn').classList.add('offline');
      $('connText').textContent = 'Verimo …';
    }
    await sleep(busy() ? 500 : 1200);
  }
}

defineActions({
  'lang-side': setLang,
  'lang-set': setLang,
  // The suggestion stays away, also after a restart.
  'banner-later': {busy: true, async run() {
    try {
      state.S.settings = await api('/api/settings', {installHintDismissed: true});
      renderAll(false);
    } catch (e) {
      toastErr(e);
    }
  }},
  'retry-queue': {busy: true, async run() {
    try { await api('/api/queue/retry', {}); } catch { /* the next poll shows the state */ }
  }},
});
