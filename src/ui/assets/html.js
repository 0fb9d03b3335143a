// Markup for the page. Views build it with the `html` tag, which escapes
// every interpolated value unless that value is itself markup made by the
// tag, so a value from a file name, a label or the server can never become
// markup. The document only ever receives markup through `replace`.

// Markup that is already safe. Only `html` and `raw` make it; `raw` is kept
// to fixed strings of the page's own code (the icons).
export class Html {
  constructor(s) { this.s = s; }
  toString() { return this.s; }
}

export const raw = (s) => new Html(s);

const ESC = {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'};
export function esc(v) {
  return String(v ?? '').replace(/[&<>"']/g, (c) => ESC[c]);
}

function part(v) {
  if (v instanceof Html) return v.s;
  if (Array.isArray(v)) return v.map(part).join('');
  if (v === null || v === undefined || v === false) return '';
  return esc(v);
}

export function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += part(values[i]) + strings[i + 1];
  return new Html(out);
}

// What identifies a control across a rebuild of the markup around it.
function focusKey(el) {
  const d = el.dataset || {};
  return {id: el.id, pa: d.pa, hash: d.hash, act: d.act, key: d.id};
}

function sameKey(el, k) {
  const d = el.dataset || {};
  return el.id === k.id && d.pa === k.pa && d.hash === k.hash && d.act === k.act && d.id === k.key;
}

// Replaces the content of `el` and keeps the keyboard focus on the same
// control when the new markup has it again, so a list rebuilt while the
// user moves through it does not throw the focus out.
export function replace(el, markup) {
  if (!(markup instanceof Html)) throw new TypeError('replace needs html markup');
  const active = document.activeElement;
  const had = active && el.contains(active) && active !== el ? focusKey(active) : null;
  el.innerHTML = markup.s;
  if (had) {
    for (const c of el.querySelectorAll('button, a, input, select')) {
      if (sameKey(c, had)) {
        c.focus();
        break;
      }
    }
  }
  afterRender(el);
}

// Hooks run on every piece of markup that enters the document (busy marks
// of controls whose request is still running).
const hooks = [];
export function onRender(fn) { hooks.push(fn); }
function afterRender(el) { for (const fn of hooks) fn(el); }
