// The table of actions by name, in a module of its own with no imports, so
// that every module can add its actions while the modules load.
export const table = new Map();

// Adds handlers: name -> fn(el, event), or {run: fn, busy: true} for an
// action that waits for a dialog or the server (see actions.js).
export function defineActions(actions) {
  for (const [name, a] of Object.entries(actions)) {
    if (table.has(name)) throw new Error('action defined twice: ' + name);
    table.set(name, typeof a === 'function' ? {run: a, busy: false} : a);
  }
}
