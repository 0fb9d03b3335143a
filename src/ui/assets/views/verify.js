// The verify view: files, a folder or a proof file are verified by a job
// that is followed until its result is in; the result is shown by verdict.
import {state, sleep} from '../state.js';
import {html} from '../html.js';
import {icon} from '../icons.js';
import {api} from '../api.js';
import {t, hasKey, fmtDate, fmtDay, fmtNum, fmtSize, short} from '../i18n.js';
import {toastErr} from '../toast.js';
import {
  badge, bar, bundleRows, checksHtml, heroHtml, kvList, paBtn, quoted, tile, urlLink,
} from '../markup.js';
import {pick} from '../actions.js';
import {anchorNetwork, evidenceHtml} from '../evidence.js';
import {sealMode, uploadJob} from '../drop.js';
import {go, renderAll} from '../shell.js';
import {registerView, renderView} from '../views.js';

const CHUNK = 1048576;

// Hero style, title and text by verdict. A verdict without an entry (a
// newer program may know more) takes its title and text from the keys
// v.<verdict>.t and v.<verdict>.b when the table has them.
const VERDICTS = {
  anchored: ['anchored', 'v.ok.t', 'v.ok.b'],
  test: ['test', 'v.test.t', 'v.test.b'],
  sealed: ['sealed', 'v.sealed.t', 'v.sealed.b'],
  revoked: ['revoked', 'v.revoked', ''],
  partial: ['partial', 'v.partial.t', 'v.partial.b'],
  package: ['package', 'v.pkg.t', 'v.pkg.b'],
  none: ['none', 'v.none.t', 'v.none.b'],
  offline: ['error', 'v.offline.t', 'v.offline.b'],
  notRegistered: ['none', 'v.notreg.t', 'v.notreg.b'],
  mismatch: ['forged', 'v.mismatch.t', 'v.mismatch.b'],
};

// Verdicts that rest on evidence checked on this computer.
const POSITIVE = new Set(['anchored', 'sealed', 'test', 'package', 'partial', 'revoked']);

// The members a forged or changed proof differs in, in words.
function mismatchText(members) {
  const list = Array.isArray(members) ? members : [];
  if (!list.length) return t('v.mismatch.b');
  const words = list.map((m) => hasKey('mm.' + m) ? t('mm.' + m) : m);
  return t('v.mismatch.list', {members: words.join('; ')});
}

// A proof file checked on its own vouches for a seal, not for any file:
// its headline says what the proof file is, and that no file was compared.
const PROOF_FILE_VERDICTS = {
  anchored: ['anchored', 'v.pf.anchored.t', 'v.pf.b'],
  sealed: ['sealed', 'v.pf.sealed.t', 'v.pf.b'],
  test: ['test', 'v.pf.test.t', 'v.pf.b'],
};

function verdictOf(v, kind) {
  if (kind === 'proofFile' && PROOF_FILE_VERDICTS[v]) return PROOF_FILE_VERDICTS[v];
  if (VERDICTS[v]) return VERDICTS[v];
  if (v && hasKey('v.' + v + '.t')) return [v, 'v.' + v + '.t', hasKey('v.' + v + '.b') ? 'v.' + v + '.b' : ''];
  return VERDICTS.none;
}

// Follows a verification job until it ends; following another stops it.
async function follow(id) {
  const v = state.verify;
  v.job = id;
  while (v.job === id && !state.ended) {
    let job;
    try {
      job = await api('/api/jobs/' + encodeURIComponent(id));
    } catch (e) {
      if (v.job === id) toastErr(e);
      return;
    }
    if (v.job !== id) return;
    v.shown = job;
    renderView('verify');
    if (job.state === 'done' || job.state === 'failed') return;
    await sleep(300);
  }
}

async function verifyPaths(paths, proofJob) {
  paths = paths.filter(Boolean);
  if (!paths.length) return;
  try {
    const body = {paths};
    if (proofJob) body.proofJob = proofJob;
    const r = await api('/api/verify', body);
    if (!proofJob) state.verify.sources.set(r.job, {paths});
    follow(r.job);
  } catch (e) {
    toastErr(e);
  }
}

// One cell per chunk, at most 120 cells; a cell covers whole chunks, so
// neighbouring cells may share one.
function chunkStrip(pr) {
  const sizeFile = Number(pr.sizeFile) || 0;
  const sizeSealed = Number(pr.sizeSealed) || 0;
  const n = Math.max(Number(pr.sealedChunks) || 0, Math.max(1, Math.ceil(sizeFile / CHUNK)));
  const cells = Math.min(n, 120);
  const end = Math.max(sizeFile, sizeSealed);
  const diffs = Array.isArray(pr.diffs) ? pr.diffs : [];
  const kinds = [];
  for (let c = 0; c < cells; c++) {
    const from = Math.floor((c * n) / cells) * CHUNK;
    const to = Math.ceil(((c + 1) * n) / cells) * CHUNK;
    if (diffs.some((d) => d.start < to && d.end > from)) kinds.push('diff');
    else if (from >= end) kinds.push('none');
    else kinds.push('same');
  }
  const changed = kinds.filter((k) => k === 'diff').length;
  return html`<div class="strip" role="img" aria-label="${t('v.ranges') + ': ' + changed + ' / ' + cells}">${
    kinds.map((k) => html`<span class="cell ${k}"></span>`)}</div>`;
}

// Up to this many of the 256 bits of the visual fingerprint differ between
// images that people would call the same picture (re-encoded, resized).
const VERY_SIMILAR = 10;

// A sealed file's line: its tile, its name (opening its proof), what is
// said of it, and at the end an action or a badge.
function sealedLine(p, text, end) {
  const name = p.name ?
    html`<button type="button" class="link name" data-pa="details" data-hash="${p.hash}">${p.name}</button>` :
    html`<span class="mono">${short(p.hash)}</span>`;
  return html`<li>${tile(p, true)}<div class="sline"><span class="sname">${name}</span><span class="muted">${text}</span></div>${end}</li>`;
}

// The sealed files of this device the file may be an edited copy of.
// "Compare" runs the chunk comparison with that one's proof file, for a
// file that came from a path or a drop on this page.
function candidatesHtml(job) {
  const list = Array.isArray(job.result.candidates) ? job.result.candidates : [];
  if (!list.length) return '';
  const known = state.verify.sources.has(job.id);
  return html`<h3>${t('v.cands')}</h3><ul class="sealed-list cands">${list.map((c) => {
    const vals = {date: fmtDay(c.capturedAt), same: fmtNum(c.sameChunks), n: fmtNum(c.sealedChunks),
      from: fmtSize(c.diffStart), to: fmtSize(c.diffEnd)};
    const compare = known ? html`<button type="button" class="btn small" data-act="verify-candidate" data-id="${job.id}" data-hash="${
      c.hash}">${icon('layers')}<span>${t('v.compare')}</span></button>` : '';
    return sealedLine({hash: c.hash, name: c.name, mime: '', thumb: c.thumb}, t(c.diffEnd > 0 ? 'v.cand' : 'v.cand.len', vals), compare);
  })}</ul>`;
}

// Look-alike sealed images: this device's own with name, thumbnail and a
// link to the proof, others by their hash; in words how alike they are.
function similarHtml(r) {
  const list = Array.isArray(r.similar) ? r.similar : [];
  if (!list.length) return '';
  return html`<h3>${t('v.similar')}</h3><ul class="sealed-list similar">${list.map((s) => {
    const very = Number(s.distance) <= VERY_SIMILAR;
    const p = {hash: s.hash, name: s.name || '', mime: 'image/jpeg', thumb: !!s.thumb};
    return sealedLine(p, t('v.sim.sealed', {date: fmtDay(s.capturedAt || s.receivedAt)}),
      html`<span class="badge ${very ? 'anchored' : 'pending'}">${t(very ? 'v.sim.very' : 'v.sim.some')}</span>`);
  })}</ul>`;
}

function progressCard(job) {
  const pct = job.bytesTotal > 0 ? Math.min(100, (job.bytesDone / job.bytesTotal) * 100) : 5;
  return html`<div class="card vcard">${heroHtml('checking', t('verify.checking'),
      job.title + ' · ' + Math.floor(pct) + ' %')}${bar(pct)}<div class="acts wrap"><button type="button" class="btn small" data-act="verify-cancel" data-id="${job.id}">${icon('x')}<span>${t('btn.cancel')}</span></button></div></div>`;
}

function resultCard(job) {
  const r = job.result;
  if (!r) return html`<div class="card vcard">${heroHtml('error', t('job.failed'), job.error || '')}</div>`;
  const b = r.proof && typeof r.proof === 'object' ? r.proof : null;
  // The time a seal is proven at is its earliest checked evidence's; the
  // device's own clock is only what the device says.
  const vals = {date: r.provenAt ? fmtDate(r.provenAt) : (b ? fmtDate(b.capturedAt) : '–'), name: r.packageName || '',
    network: anchorNetwork(r.evidence, b)};
  let hero;
  if (r.kind === 'folder') {
    const files = Array.isArray(r.files) ? r.files : [];
    let text = t('v.folder.b', {ok: fmtNum(r.filesSealed || 0), n: fmtNum(files.length)});
    if (r.packageHash) text += ' · ' + t('v.folder.pkg');
    hero = heroHtml(verdictOf(r.verdict)[0], t('v.folder.t') + ' – ' + r.name, text);
  } else if (r.verdict === 'error') {
    const code = hasKey('err.' + r.error) ? r.error : 'local';
    hero = heroHtml('error', t('err.' + code), job.error || r.error || '');
  } else if (r.verdict === 'mismatch') {
    hero = heroHtml('forged', t('v.mismatch.t'), mismatchText(r.mismatch));
  } else {
    const [style, title, text] = verdictOf(r.verdict, r.kind);
    hero = heroHtml(style, t(title, vals), text ? t(text, vals) : '');
  }

  // For a modified copy the hash is the copy's and the seal the original's:
  // the labels keep the two apart.
  const copy = r.verdict === 'partial';
  const rows = [[t('cert.file'), r.name], [t('d.size'), r.kind === 'proofFile' && !r.size ? '' : fmtSize(r.size)],
    [t(copy ? 'v.copyHash' : 'd.hash'), r.hash, true]];
  if (b) {
    // Without a positive verdict the proof file's own statements are not
    // confirmed: who signed and where it is anchored appear only as claims
    // in the evidence, and the whole transaction and root are shown so
    // that a person can look them up.
    const confirmed = POSITIVE.has(r.verdict);
    const hidden = confirmed ? new Set() : new Set([t('d.signer'), t('d.block'), t('d.tx')]);
    const sealedAt = t('d.sealedAt');
    rows.push([t('d.label'), quoted(b.label)]);
    for (const [label, ...rest] of bundleRows(b, null, (txHash, batch) =>
      batch.txUrl ? urlLink(batch.txUrl, short(txHash, 16), 'link mono') : short(txHash, 16))) {
      if (hidden.has(label)) continue;
      if (label === sealedAt) {
        if (r.provenAt) rows.push([t(copy ? 'v.origSealedAt' : 'ev.provenAt'), fmtDate(r.provenAt)]);
        continue;
      }
      rows.push([label, ...rest]);
    }
    if (!confirmed) {
      const batch = b.batch || {};
      if (batch.txHash) rows.push([t('d.tx'), batch.txHash, true]);
      rows.push([t('d.root'), b.root, true]);
    }
  }

  let partial = '';
  const pr = r.partial;
  if (pr) {
    const diffs = Array.isArray(pr.diffs) ? pr.diffs : [];
    // In chunks, as they were compared, and where the changes lie.
    const counts = {same: fmtNum(pr.sameChunks), n: fmtNum(pr.sealedChunks)};
    const head = diffs.length ?
      t('cv.chunksAt', {...counts, from: fmtSize(diffs[0].start), to: fmtSize(diffs[diffs.length - 1].end)}) :
      t('cv.chunks', counts);
    partial = html`<div class="partial">
      <h3>${head}${r.partialName ? ' · ' + r.partialName : ''}</h3>
      ${chunkStrip(pr)}
      ${pr.longer ? html`<p class="muted">${t('v.longer')}</p>` : ''}
      ${pr.shorter ? html`<p class="muted">${t('v.shorter')}</p>` : ''}
      ${diffs.length ? html`<h3>${t('v.ranges')}</h3><ul class="ranges mono">${diffs.slice(0, 30).map((d) => html`<li>${
        fmtNum(d.start)} – ${fmtNum(d.end)} (${fmtSize(d.end - d.start)})</li>`)}${diffs.length > 30 ? html`<li>…</li>` : ''}</ul>` : ''}
    </div>`;
  }

  const similar = similarHtml(r);

  let folder = '';
  if (r.kind === 'folder' && Array.isArray(r.files) && r.files.length) {
    folder = html`<table class="ftable"><tbody>${r.files.map((f) => html`<tr><td class="mpath">${f.path}</td><td class="muted">${
      fmtSize(f.size)}</td><td>${f.status === 'none' ? html`<span class="badge none">${icon('x')}<span>${t('v.none.t')}</span></span>` :
      f.status === 'package' ? html`<span class="badge pending">${icon('layers')}<span>${t('cat.package')}</span></span>` :
        badge(f.status)}</td></tr>`)}</tbody></table>`;
  }

  // "Checked against the server" only when the server's record was.
  const serverChecked = Array.isArray(r.evidence) && r.evidence.some((e) => e.kind === 'server' && e.checked);
  const acts = [];
  if (b && b.verifyUrl) acts.push(urlLink(b.verifyUrl, html`${icon('link')}<span>${t('act.verify')}</span>`, 'btn'));
  if (r.local && r.local.hash) {
    acts.push(paBtn('cert', r.local.hash, html`${icon('doc')}<span>${t(copy ? 'act.certOrig' : 'act.cert')}</span>`));
    acts.push(paBtn('details', r.local.hash, html`${icon('info')}<span>${t('act.details')}</span>`));
  }
  // A file that is not sealed can be sealed from here when this page knows
  // where it came from (chosen or dropped here).
  if (r.verdict === 'none' && r.kind === 'file' && state.verify.sources.has(job.id)) {
    acts.push(html`<button type="button" class="btn primary" data-act="verify-seal" data-id="${job.id}">${icon('seal')}<span>${t('act.sealNow')}</span></button>`);
  }
  // A proof file that failed is worth no comparison.
  if (r.kind === 'proofFile' && (POSITIVE.has(r.verdict) || r.verdict === 'offline')) {
    acts.push(html`<button type="button" class="btn primary" data-act="verify-compare" data-id="${job.id}">${icon('file')}<span>${t('v.pickFile')}</span></button>`);
  }

  return html`<div class="card vcard" data-verdict="${r.verdict}" data-job="${job.id}">
    ${hero}
    ${kvList(rows)}
    ${evidenceHtml(r.evidence, r.kind !== 'folder' && r.verdict !== 'mismatch' && r.verdict !== 'none')}
    ${partial}
    ${candidatesHtml(job)}
    ${checksHtml(r.checks)}
    ${r.sameChunksHint ? html`<p class="note">${icon('info')}<span>${t('v.sameChunks', {hash: short(r.sameChunksHint)})}</span></p>` : ''}
    ${similar}
    ${folder}
    ${acts.length ? html`<div class="acts wrap">${acts}</div>` : ''}
    ${r.proofFileOnly && POSITIVE.has(r.verdict) && serverChecked ? html`<p class="note">${icon('info')}<span>${t('v.verimoOnly')}</span></p>` : ''}
  </div>`;
}

function render(st) {
  const job = st.verify.shown;
  if (!job) return html``;
  return job.state === 'done' || job.state === 'failed' ? resultCard(job) : progressCard(job);
}

registerView({
  name: 'verify',
  root: 'vresult',
  render,
  follow,
  actions: {
    'verify-files': {busy: true, run: async () => verifyPaths(await pick('files'))},
    'verify-folder': {busy: true, run: async () => verifyPaths(await pick('folder'))},
    'verify-proof': {busy: true, run: async () => verifyPaths(await pick('proof'))},
    // Compares a file with the proof file of the result on screen, however
    // that proof file came (chosen, dropped, forwarded).
    'verify-cancel': {busy: true, async run(el) {
      try {
        await api('/api/jobs/' + encodeURIComponent(el.dataset.id) + '/cancel', {});
      } catch (e) {
        toastErr(e);
        return;
      }
      // A stopped check has no result to show.
      if (state.verify.job === el.dataset.id) {
        state.verify.job = '';
        state.verify.shown = null;
        renderView('verify');
      }
    }},
    // Seals the file the result on screen is about, the way it came.
    'verify-seal': {busy: true, async run(el) {
      const src = state.verify.sources.get(el.dataset.id);
      if (!src) return;
      if (src.list) {
        go('seal');
        await uploadJob('seal', src.list);
        return;
      }
      try {
        const r = await api('/api/seal', {paths: src.paths, mode: sealMode(), label: ''});
        state.highlightJob = r.job;
        go('seal');
        state.S = await api('/api/state');
        renderAll(false);
      } catch (e) {
        toastErr(e);
      }
    }},
    // Compares the file on screen with a sealed file it may be a copy of.
    'verify-candidate': {busy: true, async run(el) {
      const src = state.verify.sources.get(el.dataset.id);
      if (!src) return;
      if (src.list) {
        await uploadJob('verify', src.list, el.dataset.hash);
        return;
      }
      try {
        const r = await api('/api/verify', {paths: src.paths, proof: el.dataset.hash});
        state.verify.sources.set(r.job, src);
        follow(r.job);
      } catch (e) {
        toastErr(e);
      }
    }},
    'verify-compare': {busy: true, async run(el) {
      const paths = await pick('file');
      if (paths.length) await verifyPaths([paths[0]], el.dataset.id);
    }},
  },
});
