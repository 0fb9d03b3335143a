// Verimo's page: ES modules, no libraries. It talks only to the local
// program that served it, with the session token. This module only starts
// things: the views register themselves, then the page asks for the state
// and begins to poll.
import {state, $} from './state.js';
import {api, ApiError, sessionToken} from './api.js';
import {fillIcons} from './icons.js';
import {onClick, onChange, bindAsk} from './actions.js';
import {bindDrawer} from './drawer.js';
import {bindDrop} from './drop.js';
import {endPage, fillLangSelects, focusOf, go, goTo, poll, renderAll, retexts} from './shell.js';
import {getView, viewNames} from './views.js';
import {t} from './i18n.js';
import './views/seal.js';
import {bindSearch} from './views/proofs.js';
import './views/watch.js';
import './views/verify.js';
import './views/settings.js';

// The side bar's links change the view in place: a link followed as such
// would add to the window's history, and a window with a history of more
// than one page may not close itself when the program quits.
function onNav(e) {
  const a = e.target.closest('.nav a[data-view]');
  if (!a || e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
  e.preventDefault();
  go(a.dataset.view);
}

function bindEvents() {
  document.addEventListener('click', onNav);
  document.addEventListener('click', onClick);
  document.addEventListener('change', onChange);
  window.addEventListener('hashchange', () => goTo(location.hash.slice(1)));
  // A thumbnail that cannot be loaded leaves the tile's text visible.
  document.addEventListener('error', (e) => {
    if (e.target instanceof HTMLImageElement && e.target.classList.contains('thumb')) e.target.remove();
  }, true);
  bindAsk();
  bindDrawer();
  bindDrop();
  bindSearch();
}

async function start() {
  fillIcons(document);
  state.token = await sessionToken();
  try {
    const res = await fetch('/i18n.json', {cache: 'no-store'});
    const dict = await res.json();
    if (dict && typeof dict === 'object' && dict.en) state.dict = dict;
  } catch {
    // Without the table the keys stand in for the texts.
  }
  try {
    const res = await fetch('/filetypes.json', {cache: 'no-store'});
    const files = await res.json();
    if (files && files.categories && Array.isArray(files.systemFiles)) state.files = files;
  } catch {
    // Without it every file shows as "other" and dropped folders are taken whole.
  }
  try {
    if (!state.token) throw new ApiError('unauthorized', 'no token', 401);
    state.S = await api('/api/state');
  } catch {
    // Without the program's state the browser's languages choose.
    const langs = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language];
    state.lang = langs.map((l) => String(l || '').slice(0, 2).toLowerCase()).find((l) => state.dict[l]) || 'en';
    document.documentElement.lang = state.lang;
    endPage(t('msg.notStarted'));
    return;
  }
  state.lang = state.S.lang || 'en';
  retexts();
  fillLangSelects();
  const f = focusOf(state.S);
  state.seenFocus = f.seq;
  bindEvents();

  const fragment = location.hash.slice(1);
  if (f.job) state.highlightJob = f.job;
  if (viewNames().includes(fragment.split('/')[0])) goTo(fragment);
  else go(f.view || 'seal');
  if (f.view === 'verify' && f.job) getView('verify').follow(f.job);
  renderAll(true);
  poll();
  $('app').dataset.ready = '1';
}

start();
