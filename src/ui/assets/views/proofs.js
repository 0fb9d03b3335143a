// My proofs: search, filter chips with counts, and the list, which grows a
// page at a time for as long as there are more.
import {state, $} from '../state.js';
import {html} from '../html.js';
import {api} from '../api.js';
import {t, tn, fmtNum, fmtShort, fmtSize, short} from '../i18n.js';
import {toastErr} from '../toast.js';
import {badge, quoted, testNote, tile} from '../markup.js';
import {registerView, renderView} from '../views.js';

const PAGE = 100;
// The most the program gives in one request.
const MAX_PAGE = 500;

function query(offset, limit) {
  const p = state.proofs;
  return '/api/proofs?q=' + encodeURIComponent(p.query) + '&filter=' + encodeURIComponent(p.filter) +
      '&offset=' + offset + '&limit=' + limit;
}

// Loads the first `want` proofs from the start (after a search, a filter
// change or a change of the counts), in as many requests as that takes.
async function reload(want) {
  const p = state.proofs;
  const seq = ++p.seq;
  const items = [];
  let total = 0;
  let offset = 0;
  try {
    do {
      const r = await api(query(offset, Math.min(MAX_PAGE, want - offset)));
      if (seq !== p.seq) return;
      const got = Array.isArray(r.items) ? r.items : [];
      total = Number(r.total) || 0;
      // Proofs sealed between two requests shift the list; none is shown twice.
      const seen = new Set(items.map((x) => x.hash));
      items.push(...got.filter((x) => !seen.has(x.hash)));
      offset += got.length;
      if (!got.length) break;
    } while (offset < Math.min(want, total));
  } catch (e) {
    if (seq === p.seq) toastErr(e);
    return;
  }
  p.items = items;
  p.total = total;
  p.loaded = true;
  renderView('proofs');
}

// One page more than shown. The list is fetched from its start again, so a
// reload for changed counts meanwhile cannot lose the request.
function more() {
  const p = state.proofs;
  p.want = Math.max(p.want, p.items.length) + PAGE;
  return reload(p.want);
}

function proofRow(p) {
  let sub = '';
  if (p.label) sub += quoted(p.label) + ' · ';
  if (p.kind === 5) sub += tn('job.files', p.files || 0) + ' · ';
  sub += short(p.hash, 12);
  if (p.prev) sub += ' · ' + t('d.versions');
  return html`<div class="prow${p.hash === state.drawer.hash ? ' open' : ''}" data-pa="details" data-hash="${p.hash}">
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

const FILTER_KEYS = {anchored: 'f.anchored', pending: 'f.pending', errors: 'f.errors', test: 'f.test'};

// Why the list is empty: nothing sealed at all, a search without a match,
// or a filter with nothing in it.
function emptyText(p) {
  if (p.query.trim()) return t('proofs.noMatch', {q: p.query.trim()});
  if (p.filter && FILTER_KEYS[p.filter]) return t('proofs.noneInFilter', {f: t(FILTER_KEYS[p.filter])});
  return t('proofs.empty');
}

function render(st) {
  const p = st.proofs;
  if (!p.loaded) return html``;
  const rows = p.items.length ? html`${p.items.map(proofRow)}` : html`<p class="empty" id="proofsEmpty">${emptyText(p)}</p>`;
  return p.filter === 'test' ? html`${testNote()}${rows}` : rows;
}

function sync(st) {
  const p = st.proofs;
  const c = st.S.counts || {};
  const n = (k) => Number(c[k]) || 0;
  $('cnt-all').textContent = fmtNum(n('all'));
  $('cnt-anchored').textContent = fmtNum(n('anchored'));
  $('cnt-pending').textContent = fmtNum(n('queued') + n('sealed') + n('submitted'));
  $('cnt-errors').textContent = fmtNum(n('failed'));
  // Seals on the test network are neither anchored nor pending: a chip of
  // their own, shown once there are any (or while it is chosen).
  $('cnt-test').textContent = fmtNum(n('test'));
  $('chip-test').hidden = !(n('test') > 0 || p.filter === 'test');
  // The count follows the search and the filter.
  $('proofCount').textContent = p.loaded && (p.query.trim() || p.filter) ?
    t('proofs.countOf', {n: fmtNum(p.total), all: fmtNum(n('all'))}) : tn('proofs.count', n('all'));
  for (const b of document.querySelectorAll('[data-act="filter"]')) {
    b.setAttribute('aria-pressed', String(b.dataset.filter === p.filter));
  }
  $('moreBtn').hidden = !(p.items.length < p.total);
  // The list is not polled: it follows the counts.
  const counts = JSON.stringify(c);
  if (counts !== p.lastCounts) {
    p.lastCounts = counts;
    reload(p.want);
  }
}

registerView({
  name: 'proofs',
  root: 'plist',
  render,
  sync,
  // Entering the view lists from the start again; the rows shown stay
  // until the answer is in.
  enter(st) {
    st.proofs.lastCounts = JSON.stringify(st.S.counts || {});
    st.proofs.want = PAGE;
    reload(PAGE);
  },
  actions: {
    'filter': (el) => {
      state.proofs.filter = el.dataset.filter;
      state.proofs.want = PAGE;
      renderView('proofs');
      return reload(PAGE);
    },
    'more': {busy: true, run: more},
  },
});

export function bindSearch() {
  $('proofSearch').addEventListener('input', (e) => {
    const p = state.proofs;
    clearTimeout(p.searchTimer);
    const value = e.target.value;
    p.searchTimer = setTimeout(() => {
      p.query = value;
      p.want = PAGE;
      reload(PAGE);
    }, 200);
  });
}
