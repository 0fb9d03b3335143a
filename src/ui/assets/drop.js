// Files dropped into the window from outside: a veil while they are
// dragged over it, then an upload job (a seal, or a verification in the
// verify view). Drags that start inside the page (an image, selected text)
// and drops of anything but files are left to the browser, so text dropped
// into a field lands there and nothing of the page is ever sealed.
import {state, $} from './state.js';
import {api} from './api.js';
import {t, enText, errText} from './i18n.js';
import {toast, toastErr} from './toast.js';
import {go, renderAll} from './shell.js';
import {getView} from './views.js';

// Files that file managers leave in folders; a dropped folder's are not
// sealed, as the program's own folder seals pass over them.
const isSystemFile = (name) => state.files.systemFiles.includes(name);

let depth = 0;
let inside = false;  // the drag under way started in this page

function filesFromOutside(e) {
  return !inside && Boolean(e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files'));
}

function markOver(target) {
  for (const z of document.querySelectorAll('[data-drop]')) {
    z.classList.toggle('over', Boolean(target && z.contains(target)));
  }
}

function endDrag() {
  depth = 0;
  $('veil').hidden = true;
  markOver(null);
}

function onDragEnter(e) {
  if (!filesFromOutside(e)) return;
  e.preventDefault();
  depth++;
  $('veil').hidden = false;
  markOver(e.target);
}

function onDragOver(e) {
  if (!filesFromOutside(e)) return;
  e.preventDefault();
  e.dataTransfer.dropEffect = 'copy';
  markOver(e.target);
}

function onDragLeave(e) {
  if (!filesFromOutside(e)) return;
  depth = Math.max(0, depth - 1);
  if (depth === 0) endDrag();
}

function onDrop(e) {
  if (!filesFromOutside(e)) {
    inside = false;
    return;
  }
  e.preventDefault();
  endDrag();
  // The entries must be taken now: the browser empties the transfer once
  // this handler returns.
  const entries = [];
  for (const item of Array.from(e.dataTransfer.items || [])) {
    if (item.kind !== 'file') continue;
    const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
    if (entry) entries.push(entry);
  }
  const plain = Array.from(e.dataTransfer.files || []);
  dropped(entries, plain);
}

function entryFile(entry) {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

function readBatch(reader) {
  return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
}

async function walk(entry, prefix, out) {
  if (entry.isFile) {
    if (isSystemFile(entry.name)) return;
    out.push({path: prefix + entry.name, file: await entryFile(entry)});
  } else if (entry.isDirectory) {
    const reader = entry.createReader();
    // A folder hands out its entries in batches until one comes back empty.
    for (;;) {
      const batch = await readBatch(reader);
      if (!batch.length) break;
      for (const child of batch) await walk(child, prefix + entry.name + '/', out);
    }
  }
}

async function dropped(entries, plain) {
  let list = [];
  try {
    if (entries.length) {
      for (const entry of entries) await walk(entry, '', list);
    } else {
      list = plain.filter((f) => !isSystemFile(f.name)).map((f) => ({path: f.name, file: f}));
    }
  } catch (e) {
    toast((e && e.message) || 'upload failed', true);
    return;
  }
  if (!list.length) return;
  const kind = state.view === 'verify' ? 'verify' : 'seal';
  if (kind === 'seal' && state.view !== 'seal') go('seal');
  await uploadJob(kind, list);
}

export function sealMode() {
  return (state.S.settings && state.S.settings.mode) || 'each';
}

// Announces the files, then sends them three at a time. The first failed
// upload ends the job (the program ends it itself when the bytes reached
// it; otherwise the page tells it); the other senders stop too.
export async function uploadJob(kind, list, proof) {
  let job;
  const label = $('sealLabel');
  try {
    const r = await api('/api/jobs', {
      kind,
      mode: sealMode(),
      label: kind === 'seal' ? label.value.trim() : '',
      files: list.map((f) => ({path: f.path, size: f.file.size})),
      ...(proof ? {proof} : {}),
    });
    job = r.job;
  } catch (e) {
    toastErr(e);
    return;
  }
  if (kind === 'seal') {
    state.highlightJob = job;
    label.value = '';
    renderAll(false);
  } else {
    // Kept so that a file found not sealed can be sealed from the result.
    state.verify.sources.set(job, {list});
    getView('verify').follow(job);
  }
  let next = 0;
  let failed = false;
  const sender = async () => {
    while (next < list.length && !state.ended && !failed) {
      const i = next++;
      try {
        await api('/api/upload?job=' + encodeURIComponent(job) + '&i=' + i, list[i].file);
      } catch (e) {
        if (failed) return;
        failed = true;
        // A request that never got an answer was cut off on its way. The
        // job's card keeps the reason; a reason of the page's own goes there
        // in English and is shown in the page's language of the moment.
        const own = e && e.status === 0 ? 'job.uploadLost' :
          e && e.code && e.code !== 'local' ? '' : 'job.uploadFailed';
        const why = list[i].path + ': ' + (own ? t(own) : errText(e));
        toast(t('job.failed') + ': ' + why, true);
        try {
          await api('/api/jobs/' + encodeURIComponent(job) + '/abandon',
              {error: own ? list[i].path + ': ' + enText(own) : why});
        } catch { /* the program has ended the job itself, or is gone */ }
        return;
      }
    }
  };
  await Promise.all([sender(), sender(), sender()]);
}

export function bindDrop() {
  // A drag that starts on the page carries the page's own content.
  document.addEventListener('dragstart', () => { inside = true; });
  document.addEventListener('dragend', () => { inside = false; });
  window.addEventListener('dragenter', onDragEnter);
  window.addEventListener('dragover', onDragOver);
  window.addEventListener('dragleave', onDragLeave);
  window.addEventListener('drop', onDrop);
}
