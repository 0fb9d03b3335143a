// The local program's API: every request carries the session token.
import {state} from './state.js';

const TOKEN_KEY = 'vrm-token';

export class ApiError extends Error {
  constructor(code, message, status) {
    super(message);
    this.code = code;
    this.status = status;
  }
}

// GET without a body, POST with one, unless `method` says otherwise. A Blob
// is sent as it is (an upload); anything else as JSON.
export async function api(path, body, method) {
  // An ended page asks its origin nothing: that may be another account now.
  if (state.ended) throw new ApiError('local', 'Verimo is not running', 0);
  method = method || (body === undefined ? 'GET' : 'POST');
  const headers = {'X-VRM-Token': state.token};
  let payload;
  if (body !== undefined) {
    if (body instanceof Blob) {
      payload = body;
    } else {
      headers['Content-Type'] = 'application/json';
      payload = JSON.stringify(body);
    }
  }
  let res;
  try {
    res = await fetch(path, {method, headers, body: payload, cache: 'no-store'});
  } catch {
    throw new ApiError('local', 'Verimo is not running', 0);
  }
  let data = {};
  try {
    const text = await res.text();
    data = text ? JSON.parse(text) : {};
  } catch {
    data = {};
  }
  if (data === null || typeof data !== 'object') data = {};
  if (!res.ok) throw new ApiError(data.error || 'local', data.message || 'HTTP ' + res.status, res.status);
  return data;
}

// The window is opened with a one-time launch code (?c=); an address with
// the token itself (?t=) also works. Either leaves the address bar at once;
// the token stays in the window's session storage for reloads.
export async function sessionToken() {
  const params = new URLSearchParams(location.search);
  const code = params.get('c');
  const direct = params.get('t');
  if (code !== null || direct !== null) history.replaceState(null, '', '/' + location.hash);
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
        const data = await res.json();
        if (data && typeof data.token === 'string' && data.token) {
          sessionStorage.setItem(TOKEN_KEY, data.token);
          return data.token;
        }
      }
    } catch {
      // Not running: the state request that follows says so.
    }
  }
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

export function forgetToken() {
  try {
    sessionStorage.removeItem(TOKEN_KEY);
  } catch {
    // Storage switched off: nothing was kept.
  }
}

export function proofPath(hash, rest = '') {
  return '/api/proof/' + encodeURIComponent(hash) + rest;
}
