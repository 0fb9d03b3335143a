// Start-up of the page. The window is opened with a one-time launch code in
// its address ("?c="); the page trades it for the session token, keeps the
// token in this window's session storage (so a reload keeps working) and
// removes the code from the address bar.

const TOKEN_KEY = 'vrm-token';
const $ = (id) => document.getElementById(id);

async function sessionToken() {
  const params = new URLSearchParams(location.search);
  const code = params.get('c');
  const direct = params.get('t');
  if (code || direct) history.replaceState(null, '', '/' + location.hash);
  if (direct) {
    sessionStorage.setItem(TOKEN_KEY, direct);
    return direct;
  }
  if (code) {
    try {
      const res = await fetch('/api/session', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({code}),
      });
      if (res.ok) {
        const {token} = await res.json();
        sessionStorage.setItem(TOKEN_KEY, token);
        return token;
      }
    } catch (e) {
      // Not running: handled below like a missing token.
    }
  }
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

async function start() {
  const token = await sessionToken();
  let dict = {};
  try {
    dict = await (await fetch('/i18n.json')).json();
  } catch (e) {
    dict = {};
  }
  const en = dict.en || {};
  const t = (key) => en[key] || key;
  for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);

  let state = null;
  if (token) {
    try {
      const res = await fetch('/api/state', {headers: {'X-VRM-Token': token}});
      if (res.status !== 401) state = res.ok ? await res.json() : {};
    } catch (e) {
      state = null;
    }
  }
  if (!state) {
    document.querySelector('main').replaceChildren(
        Object.assign(document.createElement('p'), {textContent: 'Please open Verimo from the Start menu.'}));
    return;
  }
  if (state.version) $('version').textContent = state.version;
}

start();
