// The page's one state object. Every module reads and changes this object;
// nothing else keeps state between events.
export const state = {
  token: '',
  dict: {en: {}},
  // The program's file categories and the names of system files
  // (/filetypes.json).
  files: {categories: {mime: [], ext: {}}, systemFiles: []},
  lang: 'en',
  // The last reply of /api/state.
  S: null,
  view: 'seal',
  // The focus sequence number seen last (-1 before the first poll).
  seenFocus: -1,
  highlightJob: '',
  ended: false,
  // Keys of the controls whose request is running (see actions.js).
  busy: new Set(),
  // The job cards opened to list all their proofs: job ID -> {items, total, counts}.
  openJobs: new Map(),
  scrolledTo: '',
  // The proof list: how many rows the user asked for (grows by "more").
  proofs: {filter: '', query: '', items: [], total: 0, loaded: false, want: 100, seq: 0, lastCounts: null, searchTimer: 0},
  drawer: {hash: '', seq: 0, timer: 0},
  // The verification job followed, and its view as last fetched.
  verify: {job: '', shown: null, sources: new Map()},
  watch: {lastLoad: 0, data: null},
  settings: {filled: false},
  // The markup each view put into the document last.
  rendered: new Map(),
};

export const $ = (id) => document.getElementById(id);
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
