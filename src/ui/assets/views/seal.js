// The seal view: the drop zone, the options, and one card per seal job of
// this session with its steps and its proofs. A card shows its first
// proofs; opened, it lists all of them, fetched page by page.
import {state, $} from '../state.js';
import {html, raw} from '../html.js';
import {icon} from '../icons.js';
import {api} from '../api.js';
import {t, tn, enText, fmtNum, fmtSize, localText} from '../i18n.js';
import {toastErr} from '../toast.js';
import {badge, bar, jobProofRow, testNote, tile} from '../markup.js';
import {pick} from '../actions.js';
import {go, renderAll} from '../shell.js';
import {registerView, renderView} from '../views.js';
import {sealMode} from '../drop.js';

const STATE_KEYS = {reading: 'job.reading', hashing: 'job.hashing', signing: 'job.signing', sending: 'job.sending'};
const PAGE = 100;

const n = (c, k) => Number(c[k]) || 0;

function jobSteps(j) {
  const c = j.counts || {};
  const total = Number(j.proofsTotal) || 0;
  const failed = j.state === 'failed' || n(c, 'failed') > 0;
  if (failed && total === 0) return html``;
  const hashed = j.state !== 'reading' && j.state !== 'hashing';
  const signed = hashed && j.state !== 'signing';
  const sealed = signed && total > 0 && n(c, 'queued') === 0;
  const settled = sealed && n(c, 'anchored') + n(c, 'test') === total;
  // Seals on the test network end without an anchoring: the last step says
  // so instead of claiming one.
  const test = settled && n(c, 'test') > 0;
  // A failed proof will not be anchored; no step keeps spinning for it.
  const steps = [
    ['st.fp', hashed, !hashed],
    ['st.signed', signed, hashed && !signed],
    ['st.sealed', sealed, signed && !sealed && !failed],
    [test ? 'st.test' : 'st.anchored', settled && !test, sealed && !settled && !failed, test],
  ];
  return html`<ol class="steps">${steps.map(([key, done, active, info]) => {
    const cls = info ? 'test' : done ? 'done' : active ? 'active' : 'wait';
    const mark = info ? icon('info') : done ? icon('check') : active ? icon('spin') : raw('<span class="step-dot"></span>');
    return html`<li class="step ${cls}" data-state="${cls}">${mark}<span>${t(key)}</span></li>`;
  })}</ol>${test ? testNote() : ''}`;
}

function proofRows(j) {
  const total = Number(j.proofsTotal) || 0;
  const open = state.openJobs.get(j.id);
  if (open && open.items.length) {
    return html`<div class="jrows open">${open.items.map(jobProofRow)}</div>
      <div class="jfoot">${open.items.length < open.total ?
        html`<button type="button" class="btn small" data-act="job-more" data-id="${j.id}">${t('proofs.more')}</button>` : ''}
        <button type="button" class="btn small" data-act="job-close" data-id="${j.id}">${t('job.less')}</button></div>`;
  }
  const P = j.proofs || [];
  return html`${P.length ? html`<div class="jrows">${P.map(jobProofRow)}</div>` : ''}${total > P.length ?
    html`<button type="button" class="jmore link" data-act="job-open" data-id="${j.id}" aria-expanded="false">${icon('chevron')}<span>${
      t('job.more', {n: fmtNum(total - P.length)})}</span></button>` : ''}`;
}

// Only the work on this computer can be stopped: once the fingerprints
// are signed they are in the queue, and what is in the queue is sent.
export function cancelable(j) {
  return j.state === 'reading' || j.state === 'hashing';
}

// The program writes "<file>: canceled" when the user stopped the job.
export function jobCanceled(j) {
  return j.state === 'failed' && /(^|: )canceled$/.test(String(j.error || ''));
}

// A stopped job says what of it was kept: the seals made before the stop
// stay and are sent; the files not fingerprinted yet are not.
function canceledText(j) {
  const kept = Number(j.proofsTotal) || 0;
  if (!kept) return t('job.canceledNone');
  return t('job.canceledKept', {n: fmtNum(kept), total: fmtNum(Math.max(kept, Number(j.filesTotal) || 0))});
}

// "upload failed: <reason>" comes before the reason a page gave (already
// in the page's language).
export function jobError(j) {
  const e = String(j.error || '');
  if (/(^|: )canceled$/.test(e)) return t('job.canceled');
  if (e.startsWith('upload failed: ')) {
    let why = e.slice('upload failed: '.length);
    for (const key of ['job.uploadLost', 'job.uploadFailed']) {
      if (why.endsWith(': ' + enText(key))) why = why.slice(0, why.length - enText(key).length) + t(key);
    }
    return t('job.failed') + ': ' + why;
  }
  return localText(e) || e;
}

function jobCard(j) {
  const c = j.counts || {};
  const P = j.proofs || [];
  const running = j.state !== 'done' && j.state !== 'failed';
  let meta = '';
  if (running && STATE_KEYS[j.state]) {
    meta = t(STATE_KEYS[j.state]);
    if (j.bytesTotal > 0) meta += ' ' + Math.min(100, Math.floor((j.bytesDone / j.bytesTotal) * 100)) + ' %';
    meta += ' · ';
  } else if (!running && n(c, 'queued') > 0) {
    meta = t('job.queued') + ' · ';
  }
  if (j.filesTotal > 1) meta += tn('job.files', j.filesTotal) + ' · ';
  meta += fmtSize(j.bytesTotal) + ' · ' + t('src.' + (j.source || 'manual'));

  const head = j.proofsTotal === 1 && P.length === 1 ? tile(P[0]) :
    html`<span class="tile ${j.filesTotal > 1 ? 'cat-package' : 'cat-other'}" aria-hidden="true">${icon(j.filesTotal > 1 ? 'layers' : 'file')}</span>`;
  let progress = '';
  if (j.state === 'reading' || j.state === 'hashing') {
    progress = bar(j.bytesTotal > 0 ? (j.bytesDone / j.bytesTotal) * 100 : 5);
  }
  const hl = j.id === state.highlightJob ? ' hl' : '';
  return html`<article class="card job${hl}${jobCanceled(j) ? ' canceled' : ''}" data-job="${j.id}" data-state="${j.state}">
    <div class="job-head">
      ${head}
      <div class="job-title">
        <div class="title">${j.title}</div>
        <div class="muted meta">${meta}</div>
      </div>
      ${jobCanceled(j) ? html`<span class="badge none">${icon('x')}<span>${t('s.canceled')}</span></span>` :
        j.state === 'failed' ? badge('failed') : ''}
      ${cancelable(j) ? html`<button type="button" class="btn small" data-act="job-cancel" data-id="${j.id}">${icon('x')}<span>${t('btn.cancel')}</span></button>` : ''}
    </div>
    ${progress}
    ${jobCanceled(j) ? html`<div class="muted meta">${canceledText(j)}</div>` :
      j.error ? html`<div class="err-line">${jobError(j)}</div>` : ''}
    ${jobSteps(j)}
    ${proofRows(j)}
  </article>`;
}

function render(st) {
  const jobs = ((st.S && st.S.jobs) || []).filter((j) => j.kind === 'seal');
  return jobs.length ? html`${jobs.map(jobCard)}` : html`<p class="empty">${t('seal.empty')}</p>`;
}

// Fetches the proofs of an opened card: `want` of them from the start, in
// pages the program allows.
async function loadJobProofs(id, want) {
  const items = [];
  let total = 0;
  do {
    const r = await api('/api/jobs/' + encodeURIComponent(id) + '/proofs?offset=' + items.length + '&limit=' +
                        Math.min(500, want - items.length));
    const got = Array.isArray(r.items) ? r.items : [];
    total = Number(r.total) || 0;
    items.push(...got);
    if (!got.length) break;
  } while (items.length < Math.min(want, total));
  return {items, total};
}

async function openJob(id, want) {
  const j = ((state.S && state.S.jobs) || []).find((x) => x.id === id);
  try {
    const r = await loadJobProofs(id, want);
    state.openJobs.set(id, {...r, counts: JSON.stringify(j ? j.counts : null)});
  } catch (e) {
    toastErr(e);
  }
  renderView('seal');
}

function sync(st) {
  for (const b of document.querySelectorAll('[data-act="mode"]')) {
    b.setAttribute('aria-pressed', String(b.dataset.mode === sealMode()));
  }
  // What the choice does to a folder, which the two words alone leave open.
  $('modeHint').textContent = t(sealMode() === 'package' ? 'seal.mode.pkg.hint' : 'seal.mode.each.hint');
  const pub = $('publish');
  if (document.activeElement !== pub) pub.checked = Boolean(st.S.settings && st.S.settings.publishManifest);
  // Opened cards follow their job: the pages shown are fetched again when
  // its counts change; a job gone from the list closes.
  const jobs = new Map(((st.S && st.S.jobs) || []).map((j) => [j.id, j]));
  for (const [id, open] of st.openJobs) {
    const j = jobs.get(id);
    if (!j) st.openJobs.delete(id);
    else if (JSON.stringify(j.counts) !== open.counts && !open.loading) {
      open.loading = true;
      openJob(id, Math.max(PAGE, open.items.length));
    }
  }
  // Bring a newly highlighted job into view once, not on every rebuild.
  if (st.highlightJob && st.scrolledTo !== st.highlightJob && st.view === 'seal') {
    const card = $('jobs').querySelector(`[data-job="${CSS.escape(st.highlightJob)}"]`);
    if (card) {
      st.scrolledTo = st.highlightJob;
      card.scrollIntoView({block: 'nearest'});
    }
  }
}

async function sealPaths(paths) {
  if (!paths.length) return;
  try {
    const r = await api('/api/seal', {paths, mode: sealMode(), label: $('sealLabel').value.trim()});
    state.highlightJob = r.job;
    $('sealLabel').value = '';
    go('seal');
    state.S = await api('/api/state');
    renderAll(false);
  } catch (e) {
    toastErr(e);
  }
}

registerView({
  name: 'seal',
  root: 'jobs',
  render,
  sync,
  actions: {
    'seal-files': {busy: true, run: async () => sealPaths(await pick('files'))},
    'seal-folder': {busy: true, run: async () => sealPaths(await pick('folder'))},
    'mode': {busy: true, async run(el) {
      try {
        state.S.settings = await api('/api/settings', {mode: el.dataset.mode});
        sync(state);
      } catch (e) {
        toastErr(e);
      }
    }},
    'publish': async (el) => {
      try {
        state.S.settings = await api('/api/settings', {publishManifest: el.checked});
      } catch (e) {
        toastErr(e);
      }
    },
    'job-open': {busy: true, run: (el) => openJob(el.dataset.id, PAGE)},
    'job-more': {busy: true, async run(el) {
      const id = el.dataset.id;
      const open = state.openJobs.get(id);
      if (!open) return;
      try {
        const r = await api('/api/jobs/' + encodeURIComponent(id) + '/proofs?offset=' + open.items.length +
                            '&limit=' + PAGE);
        const seen = new Set(open.items.map((p) => p.hash));
        open.items.push(...(Array.isArray(r.items) ? r.items : []).filter((p) => !seen.has(p.hash)));
        open.total = Number(r.total) || 0;
      } catch (e) {
        toastErr(e);
      }
      renderView('seal');
    }},
    'job-cancel': {busy: true, async run(el) {
      try {
        await api('/api/jobs/' + encodeURIComponent(el.dataset.id) + '/cancel', {});
        state.S = await api('/api/state');
        renderAll(false);
      } catch (e) {
        toastErr(e);
      }
    }},
    'job-close': (el) => {
      state.openJobs.delete(el.dataset.id);
      renderView('seal');
    },
  },
});
