// Texts, numbers, dates and sizes in the page's language, from the
// program's translation table (/i18n.json).
import {state} from './state.js';

const LOCALES = {en: 'en-GB', de: 'de-CH', it: 'it-CH', fr: 'fr-CH', es: 'es-ES'};

export function hasKey(key) {
  const en = state.dict.en;
  return Boolean(en && Object.prototype.hasOwnProperty.call(en, key));
}

// A text as the program's English table has it: reasons the page hands to
// the program, which shows them again in whatever language the page has then.
export function enText(key) {
  return (state.dict.en && state.dict.en[key]) ?? key;
}

export function t(key, values) {
  const own = state.dict[state.lang] && state.dict[state.lang][key];
  let s = own ?? (state.dict.en && state.dict.en[key]) ?? key;
  if (values) {
    for (const [name, value] of Object.entries(values)) s = s.split('{' + name + '}').join(String(value));
  }
  return s;
}

// The text of an error code with the message that came with it. "local"
// covers every failure on this computer, so its message is what says what
// to do ("server must use https://", "folder not found: …").
// The program's own texts for failures on this computer are English; each
// known one becomes a sentence of the page's language. A system's answer
// ("stat /x: no such file or directory") becomes a sentence about the file
// with the system's text after it as the detail.
const LOCAL_TEXTS = [
  [/^server must use https:\/\/$/, () => ['err.l.https']],
  [/^folder not found: (.+)$/, (m) => ['err.l.folderNotFound', {path: m[1]}]],
  [/^(?:nothing to seal|no files found)$/, () => ['err.l.nothingSeal']],
  [/^nothing to verify$/, () => ['err.l.nothingVerify']],
  [/^unknown proof$/, () => ['err.l.unknownProof']],
  [/^no file dialog available\b/, () => ['err.l.noDialog']],
  [/^Verimo is not running$/, () => ['err.l.notRunning']],
  [/^(.+): file too large$/, (m) => ['err.l.tooLarge', {path: m[1]}]],
];
const SYSTEM = /^(?:stat|lstat|open|opendir|read|readdir|write|mkdir|rename|remove|create) (.+): ([a-z][a-z ]+)$/;
const SYSTEM_KEYS = {
  'no such file or directory': 'err.l.notFound',
  'not a directory': 'err.l.notFound',
  'permission denied': 'err.l.denied',
  'operation not permitted': 'err.l.denied',
  'no space left on device': 'err.l.noSpace',
  'disk quota exceeded': 'err.l.noSpace',
};

export function localText(message) {
  const text = String(message || '');
  for (const [re, make] of LOCAL_TEXTS) {
    const m = re.exec(text);
    if (m) {
      const [key, values] = make(m);
      return t(key, values);
    }
  }
  const sys = SYSTEM.exec(text);
  if (sys) return t(SYSTEM_KEYS[sys[2]] || 'err.l.sys', {path: sys[1]}) + ' (' + text + ')';
  return '';
}

export function codeText(code, message) {
  if (code === 'local' && message && message !== code) return localText(message) || t('err.local') + ': ' + message;
  if (code && hasKey('err.' + code)) return t('err.' + code);
  return message || code || '';
}

export function errText(e) {
  return codeText(e && e.code, (e && e.message) || (e ? String(e) : ''));
}

export const locale = () => LOCALES[state.lang] || 'en-GB';

function fmtWith(ms, options) {
  if (!ms) return '–';
  try {
    return new Intl.DateTimeFormat(locale(), options).format(new Date(ms));
  } catch {
    return '–';
  }
}
export const fmtDate = (ms) => fmtWith(ms, {dateStyle: 'medium', timeStyle: 'medium'});
export const fmtDay = (ms) => fmtWith(ms, {dateStyle: 'medium'});
export const fmtShort = (ms) => fmtWith(ms, {dateStyle: 'short', timeStyle: 'short'});
export const fmtTime = (ms) => fmtWith(ms, {timeStyle: 'medium'});
export const fmtNum = (n) => new Intl.NumberFormat(locale()).format(Number(n) || 0);

// A count with the text for one when the table has it ("1 file", "2 files").
export function tn(key, n, values) {
  const k = Number(n) === 1 && hasKey(key + '.one') ? key + '.one' : key;
  return t(k, {n: fmtNum(n), ...values});
}

// Sizes in decimal units, as file managers show them, with the language's
// unit names (French counts octets: ko, Mo, Go). The program's own texts
// (certificate, console) use the same rule.
export function fmtSize(bytes) {
  const units = t('size.units').split(' ');
  if (units.length !== 5) units.splice(0, units.length, 'B', 'kB', 'MB', 'GB', 'TB');
  let n = Number(bytes) || 0;
  if (Math.abs(n) < 1000) return String(Math.trunc(n)) + ' ' + units[0];
  let u = 0;
  while (u < units.length - 1 && Math.abs(n) >= 1000) {
    n /= 1000;
    u++;
  }
  // 999,960 bytes would round to "1000.0 kB".
  if (Math.round(Math.abs(n) * 10) >= 10000 && u < units.length - 1) {
    n /= 1000;
    u++;
  }
  const f = new Intl.NumberFormat(locale(), {minimumFractionDigits: 1, maximumFractionDigits: 1, useGrouping: false});
  return f.format(n) + ' ' + units[u];
}

const PLATFORMS = {linux: 'Linux', windows: 'Windows', macos: 'macOS', darwin: 'macOS', android: 'Android', ios: 'iOS'};
const KINDS = {File: 'cat.other', Package: 'cat.package'};

// The platform and type a sealing device declared, in the page's language
// ("Linux · Datei"); names this page does not know are shown as they came.
export function declaredText(platform, kindLabel) {
  const p = platform ? PLATFORMS[String(platform).toLowerCase()] || platform : '';
  const k = kindLabel ? (KINDS[kindLabel] ? t(KINDS[kindLabel]) : kindLabel) : '';
  return [p, k].filter(Boolean).join(' · ');
}

export function short(hash, n = 10) {
  if (!hash) return '–';
  if (hash.length <= n + 6) return hash;
  return hash.slice(0, n) + '…' + hash.slice(-6);
}

export const baseName = (p) => String(p || '').split(/[\\/]/).filter(Boolean).pop() || '';

// Puts the texts into every element that names its key: data-t (text),
// data-tp (placeholder), data-tt (tooltip and accessible name).
export function applyTexts(root = document) {
  document.documentElement.lang = state.lang;
  for (const el of root.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  for (const el of root.querySelectorAll('[data-tp]')) el.placeholder = t(el.dataset.tp);
  for (const el of root.querySelectorAll('[data-tt]')) {
    el.title = t(el.dataset.tt);
    el.setAttribute('aria-label', t(el.dataset.tt));
  }
}

export function langName(code) {
  const l = ((state.S && state.S.langs) || []).find((x) => x.code === code);
  return l ? l.name : code;
}
