// One line of feedback at the bottom of the window; a new one replaces the
// one before.
import {$} from './state.js';
import {t, errText} from './i18n.js';

let timer = 0;
let gone = 0;

// The toast is a popover, so it shows above an open drawer or dialog too;
// shown again for every message, it comes above whatever opened since.
export function toast(text, error) {
  const el = $('toast');
  el.textContent = text;
  el.classList.toggle('error', Boolean(error));
  clearTimeout(timer);
  clearTimeout(gone);
  if (el.matches(':popover-open')) el.hidePopover();
  el.showPopover();
  el.classList.add('show');
  timer = setTimeout(() => {
    el.classList.remove('show');
    gone = setTimeout(() => { if (el.matches(':popover-open')) el.hidePopover(); }, 250);
  }, error ? 4200 : 2600);
}

// A cancelled dialog is the user's answer, not an error.
export function toastErr(e) {
  if (e && e.code === 'canceled') return;
  toast(errText(e), true);
}

export async function copy(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.className = 'offscreen';
    document.body.append(ta);
    ta.select();
    try { document.execCommand('copy'); } catch { /* nothing more to try */ }
    ta.remove();
  }
  toast(t('msg.copied'));
}
