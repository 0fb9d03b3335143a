// The table of views. A view is {name, root, render(state), ...}:
//   root        the ID of the element its markup goes into
//   render      state -> markup of that element (a pure function)
//   sync        optional; keeps the parts that are form controls (fields,
//               switches) in step with the state, and may start loads
//   enter       optional; runs when the user goes to the view
//   actions     data-act (clicks) and data-change handlers of the view
import {state, $} from './state.js';
import {replace} from './html.js';
import {defineActions} from './action_table.js';

const views = new Map();

export function registerView(view) {
  if (views.has(view.name)) throw new Error('view registered twice: ' + view.name);
  views.set(view.name, view);
  if (view.actions) defineActions(view.actions);
}

export const viewNames = () => [...views.keys()];
export const getView = (name) => views.get(name);

// Puts the view's markup into the document when it differs from what is
// there, so an idle page does not touch the document.
export function renderView(name, force) {
  const v = views.get(name);
  if (!v || !state.S || state.ended) return;
  if (v.render) {
    const markup = v.render(state);
    if (force || state.rendered.get(name) !== markup.s) {
      state.rendered.set(name, markup.s);
      replace($(v.root), markup);
    }
  }
  if (v.sync) v.sync(state, force);
}
