// The account's answer about this browser's device and grants is asked for while the module's glue
// loads, not after it. A failure is read where the answer is.
const deviceAsked = fetch('/account/device');
deviceAsked.catch(() => {});
const {
  default: init,
  RealmView,
  digestRecords,
  secret_public_key,
  unwrap_grant,
  unwrap_secret_prf,
  unwrap_secret_passphrase,
} = await import('/assets/tessal_wasm.js');

const $ = (id) => document.getElementById(id);
const viewer = $('viewer');
const realmId = viewer.dataset.realm;
const say = (text) => {
  $('note').textContent = text;
};
let device = null;
let grant = null;
let prf = [];
let view = null;

// The module, loaded once: started as soon as the page offers an unlock, so that it is ready by
// the time the member has typed the passphrase or reached for the passkey. A load that failed is
// tried again at the next unlock, which reports its error.
let ready = null;
function loadModule() {
  ready ??= init().catch((e) => {
    ready = null;
    throw e;
  });
  return ready;
}

function bytesOf(b64) {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}
const bytesOfUrl = (s) => bytesOf(s.replace(/-/g, '+').replace(/_/g, '/'));

async function getJson(asked) {
  const response = await asked;
  let body = null;
  try {
    body = await response.json();
  } catch (e) {
    if (response.ok) throw e;
  }
  if (!response.ok) throw new Error((body && body.error) || 'request failed: ' + response.status);
  return body;
}

function run(step) {
  return () => step().catch((e) => say(e && e.message ? e.message : String(e)));
}

// Bidirectional embeddings, overrides and isolates in a realm's names would reorder what follows
// them ("evil\u202egnp.exe" reads "evilexe.png"): shown as their code points, as the host's pages
// show them.
const bidiControls = /[\u202a-\u202e\u2066-\u2069]/g;
const visibleText = (text) =>
  String(text).replace(
    bidiControls,
    (c) => '[U+' + c.codePointAt(0).toString(16).toUpperCase() + ']',
  );

function el(tag, text, cls) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = visibleText(text);
  if (cls) node.className = cls;
  return node;
}

function table(headers) {
  const t = el('table');
  const tr = t.insertRow();
  for (const h of headers) tr.appendChild(el('th', h));
  return t;
}

function row(t, cells) {
  const tr = t.insertRow();
  for (const c of cells) tr.appendChild(c);
}

function date(seconds) {
  const d = new Date(seconds * 1000);
  if (Number.isNaN(d.getTime())) return '?';
  const two = (n) => String(n).padStart(2, '0');
  const y = d.getUTCFullYear();
  const year = y < 0 ? '-' + String(-y).padStart(3, '0') : String(y).padStart(4, '0');
  return year + '-' + two(d.getUTCMonth() + 1) + '-' + two(d.getUTCDate());
}

function showFile(path) {
  const out = $('pv-file');
  out.hidden = false;
  const b64 = view.file(path);
  if (b64 === undefined) {
    out.textContent = '(file not at the heads)';
    return;
  }
  const bytes = bytesOf(b64);
  try {
    out.textContent =
      visibleText(path) + '\n\n' + new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch (_) {
    out.textContent = visibleText(path) + '\n\n(binary, ' + bytes.length + ' bytes)';
  }
}

function authority(a) {
  if (a === null || a === undefined) return el('td');
  const labels = {
    realm_creator: ['creator', 'kind'],
    signed_reviewer: ['signed grant', 'kind'],
    not_required: ['\u2014', 'muted'],
    revoked: ['revoked before this decision', 'muted'],
  };
  const [text, cls] = labels[a.source] || ['unverified here', 'muted'];
  const td = el('td');
  td.appendChild(el('span', text, cls));
  if (a.reason) td.title = a.reason;
  return td;
}

// Rows shown at once: a realm of 10^5 changes laid out as one table keeps the browser busy for
// minutes, so each list is shown a page at a time, as the host's own realm pages are.
const kRowsPerPage = 100;

// Fills `box` with a heading and the table of the items of a list of `total`, one page at a time
// (`items(first, count)` answers a page of them, their rows made by `cells`), with the count and
// the links to the newer and older pages under it when there is more than one. The module makes
// each page when it is shown: the lists of a large realm are never made whole.
function paged(box, heading, headers, total, items, cells, page = 0) {
  const first = page * kRowsPerPage;
  const shown = items(first, kRowsPerPage);
  const t = table(headers);
  for (const item of shown) row(t, cells(item));
  box.replaceChildren(el('h3', heading), t);
  if (total <= kRowsPerPage) return;
  const pages = el(
    'p',
    first + 1 + '\u2013' + (first + shown.length) + ' of ' + total + ' ',
    'muted pages',
  );
  const link = (text, to) => {
    const a = el('a', text);
    a.href = '#';
    a.addEventListener('click', (e) => {
      e.preventDefault();
      // A page shown from the kept newest changes turns once the rest of the realm is read.
      whole
        .then(() => {
          if (view !== null) paged(box, heading, headers, total, items, cells, to);
        })
        .catch((err) => say(err && err.message ? err.message : String(err)));
    });
    pages.appendChild(a);
  };
  const older = first + shown.length < total;
  if (page > 0) link('newer', page - 1);
  if (page > 0 && older) pages.append(' \u00b7 ');
  if (older) link('older', page + 1);
  box.appendChild(pages);
}

const list = (method) => (first, count) => JSON.parse(view[method](first, count));

// Settles once the page holds the whole realm: at once, but for a visit shown from the kept newest
// changes while the rest is still being read (`settleWhole` settles it).
let whole = Promise.resolve();
let settleWhole = () => {};

// The files at the heads, known once every change is open; until then the box says how many are
// still to open.
function renderFiles(summary) {
  if (summary.files === null) {
    $('pv-tree').replaceChildren(
      el('h3', 'Files'),
      el('p', 'opening ' + summary.sealed + ' more change(s) to find the files\u2026', 'muted'),
    );
    return;
  }
  paged($('pv-tree'), 'Files', ['Path', 'Size', ''], summary.files, list('files'), (f) => {
    const a = el('a', f.path);
    a.href = '#';
    a.addEventListener('click', (e) => {
      e.preventDefault();
      try {
        showFile(f.path);
      } catch (err) {
        say(err && err.message ? err.message : String(err));
      }
    });
    const td = el('td');
    td.appendChild(a);
    return [td, el('td', String(f.byte_len), 'muted'), el('td', f.executable ? 'exec' : '')];
  });
}

// What the page says to a reader who cannot open the realm, hidden while it is open here.
function showIntro(shown) {
  for (const id of ['private-note', 'viewer-intro']) {
    const e = $(id);
    if (e) e.hidden = !shown;
  }
}

function render(summary) {
  $('pv').hidden = false;
  showIntro(false);
  $('pv-name').textContent = visibleText(summary.realm_name) + ' \u2014 decrypted in this browser';
  renderFiles(summary);
  paged(
    $('pv-changes'),
    'Changes',
    ['Change', 'Message', 'Author', 'Date', 'Ops'],
    summary.changes,
    list('changes'),
    (c) => {
      const id = el('td');
      id.appendChild(el('code', c.id.slice(0, 16)));
      const ops = c.ops.map((op) => op.op + ' ' + op.path).join(', ');
      return [
        id,
        el('td', c.message.split('\n')[0]),
        el('td', c.author_name),
        el('td', date(c.recorded_at), 'muted'),
        el('td', ops, 'muted'),
      ];
    },
  );
  const reviews = $('pv-reviews');
  reviews.replaceChildren();
  if (summary.reviews > 0) {
    paged(
      reviews,
      'Review records',
      ['Kind', 'Author', 'Authority', 'Date'],
      summary.reviews,
      list('reviews'),
      (r) => {
        const kind = el('td');
        kind.appendChild(el('span', r.kind, 'kind'));
        return [
          kind,
          el('td', r.author_name),
          authority(r.authority),
          el('td', date(r.created_at)),
        ];
      },
    );
  }
}

const logUrl = viewer.dataset.records.replace(/\/records$/, '/log.json');

async function fetchText(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error('request failed: ' + response.status + ' ' + url);
  return response.text();
}

// The newest push this browser has seen of the realm on this page (its count and hash, nothing
// secret): a host that later serves a shorter or different log, with the records to match, is
// rolling the realm back. Kept per page, not per realm: a fork on the same host shares the realm
// with a log of its own.
const seenKey = 'tessal-push-log:' + viewer.dataset.records;
function rolledBack(entries) {
  let seen = null;
  try {
    seen = JSON.parse(localStorage.getItem(seenKey));
  } catch (_) {
    seen = null;
  }
  if (!seen || typeof seen.entries !== 'number' || seen.entries < 1) return null;
  if (entries.length < seen.entries) {
    return (
      "the host's push log has " +
      entries.length +
      ' push(es), but this browser saw ' +
      seen.entries +
      ' before: the host is withholding newer records, so this realm is not shown'
    );
  }
  if (entries[seen.entries - 1].entry_blake3 !== seen.hash) {
    return (
      "the host's push log is not the one this browser saw before (push " +
      seen.entries +
      ' differs), so this realm is not shown'
    );
  }
  return null;
}
function remember(entries) {
  if (entries.length === 0) return;
  localStorage.setItem(
    seenKey,
    JSON.stringify({ entries: entries.length, hash: entries[entries.length - 1].entry_blake3 }),
  );
  logHeld = entries;
  storeDo('readwrite', (s) => s.put(entries, logKey)).catch(() => {});
}

// The push log's entries as they last matched the records, kept between visits: a later fetch
// asks the host only for the entries from the newest of them on, and takes them in place of the
// whole log when that entry is still the host's (the chain then runs through the kept ones; the
// module checks the whole of it against the records as before). Anything else is fetched whole.
const logKey = 'tessal-push-log:' + viewer.dataset.records;
let logHeld = null;
async function heldLog() {
  if (logHeld === null) {
    let kept = null;
    try {
      kept = await storeDo('readonly', (s) => s.get(logKey));
    } catch (_) {
      kept = null;
    }
    logHeld ??= Array.isArray(kept) ? kept : [];
  }
  return logHeld;
}
async function fetchLog() {
  const have = await heldLog();
  let entries = null;
  if (have.length > 0) {
    const from = have.length - 1;
    const part = JSON.parse(await fetchText(logUrl + '?from=' + from));
    const got = part.entries;
    if (
      Array.isArray(got) &&
      got.length > 0 &&
      got.length === part.count - from &&
      got[0].index === have[from].index &&
      got[0].entry_blake3 === have[from].entry_blake3
    ) {
      entries = have.slice(0, from).concat(got);
    }
  }
  entries ??= JSON.parse(await fetchText(logUrl)).entries;
  return JSON.stringify({ entries });
}

// The record lines fetched so far (signed ciphertext, never a key or plaintext), as bytes, and
// what the last open found in them (the parts its workers read, with their digests: ids, sealed
// fields and places, nothing decrypted): the next unlock asks only for the lines after them, and
// reads only those. Held lines that did not open are fetched and read whole again.
let held = new Uint8Array(0);
let heldParts = [];
let verifiedBytes = 0;

// The same, kept between visits in this browser's IndexedDB, one entry per realm page, once they
// have opened and matched the signed push log: a later visit reads them back and fetches only the
// lines pushed since. Signing out deletes them (the account page does). A browser without the
// store, or one that refuses to keep so much, starts from the host's records as before.
const kStore = 'tessal-viewer';
const storeKey = viewer.dataset.records;

function storeDo(mode, act) {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(kStore, 1);
    request.onupgradeneeded = () => request.result.createObjectStore('records');
    request.onerror = () => reject(request.error);
    request.onsuccess = () => {
      const db = request.result;
      let tx;
      try {
        tx = db.transaction('records', mode);
      } catch (e) {
        db.close();
        reject(e);
        return;
      }
      const asked = act(tx.objectStore('records'));
      tx.oncomplete = () => {
        db.close();
        resolve(asked.result);
      };
      tx.onerror = tx.onabort = () => {
        db.close();
        reject(tx.error);
      };
    };
  });
}

// The lines and their parts' digests are kept as Blobs: a Blob read back is read off the page's
// thread, where bytes kept as arrays are copied out on it when they are read (more than a second at
// 10^5 changes, the page frozen meanwhile). Arrays kept by an earlier version are read as they are.
async function keptBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof Blob) return new Uint8Array(await value.arrayBuffer());
  return null;
}

// What an earlier visit kept, as the lines and their parts; none when there is nothing usable.
async function readKept() {
  try {
    const kept = await storeDo('readonly', (s) => s.get(storeKey));
    if (!kept || !Array.isArray(kept.parts)) return null;
    const records = await keptBytes(kept.records);
    const parts = await Promise.all(
      kept.parts.map(async (p) => ({
        end: p.end,
        digest: await keptBytes(p.digest),
      })),
    );
    if (records === null || parts.some((p) => !Number.isSafeInteger(p.end) || p.digest === null)) {
      return null;
    }
    return { records, parts };
  } catch (_) {
    return null;
  }
}

// Reads back what an earlier visit kept, once a page.
let storeRead = false;
async function restoreHeld() {
  if (storeRead || held.length > 0) return;
  storeRead = true;
  const kept = await readKept();
  if (kept === null) return;
  held = kept.records;
  heldParts = kept.parts;
  verifiedBytes = held.length;
}

// Beside them, the front: the newest of those lines, enough for a view of their own to list the
// newest page of changes as the whole realm lists it, with their digest, the length of all the
// lines and the push log they matched (its length and newest entry), and the counts the page shows
// above its lists (nothing decrypted). A later visit whose host holds nothing past the kept lines
// and whose push log still ends at that entry shows the newest changes from the front alone, then
// reads the rest.
const frontKey = storeKey + '#front';

// Keeps the held lines, and their front when there is one, for the next visit.
function keepHeld(front) {
  const records = new Blob([held]);
  const parts = heldParts.map((p) => ({ end: p.end, digest: new Blob([p.digest]) }));
  return storeDo('readwrite', (s) => {
    const put = s.put({ records, parts }, storeKey);
    if (front) s.put(front, frontKey);
    else s.delete(frontKey);
    return put;
  }).catch(() => {});
}

// Forgets the held lines here and in the store: the next open reads the host's records whole.
async function forgetHeld() {
  held = new Uint8Array(0);
  heldParts = [];
  verifiedBytes = 0;
  await storeDo('readwrite', (s) => {
    s.delete(frontKey);
    return s.delete(storeKey);
  }).catch(() => {});
}

// The key generations a realm key entry carries: what a view of the same lines counts as shown and
// as sealed under a newer key depends on them, so a front is used only with an entry that carries
// the same (a fresh grant after a rotation carries more).
function generationsOf(entry) {
  const e = JSON.parse(entry);
  return [e.generation, ...(e.previous ?? []).map((p) => p.generation)]
    .sort((a, b) => a - b)
    .join(' ');
}

// The front of the lines `full` holds, opened and matched against the push log `entries`: the
// fewest newest lines (from two a row of the newest page on, doubling) of which a view lists the
// same newest page, by id, as `full` does. None for a realm without changes, or when a change
// listed there was first given far back (the newest page is then read whole each time).
function frontOf(full, entry, entries, summary) {
  const page = Math.min(kRowsPerPage, summary.changes);
  if (page === 0 || entries.length === 0) return null;
  const ids = (v) =>
    JSON.parse(v.changes(0, page))
      .map((c) => c.id)
      .join(' ');
  const want = ids(full);
  const bytes = full.records;
  for (let lines = 2 * page; lines <= 32 * page; lines *= 2) {
    let cut = bytes.length - 1;
    for (let n = 0; n < lines && cut > 0; n++) cut = bytes.lastIndexOf(10, cut - 1);
    cut = Math.max(cut + 1, 0);
    const records = bytes.slice(cut);
    const digest = digestRecords(records, entry);
    if (digest.length === 0) return null;
    const small = new RealmView(
      records,
      entry,
      viewer.dataset.manifest || '',
      [{ end: records.length, digest }],
      'front',
    );
    try {
      if (ids(small) === want) {
        return {
          records,
          digest,
          generations: generationsOf(entry),
          length: bytes.length,
          entries: entries.length,
          hash: entries[entries.length - 1].entry_blake3,
          changes: summary.changes,
          unheld_changes: summary.unheld_changes,
          newest_unheld_generation: summary.newest_unheld_generation,
        };
      }
    } finally {
      small.free();
    }
    if (cut === 0) return null;
  }
  return null;
}

// The records to open: the held lines, then the newer ones as they arrive (so that the module's
// workers start on them before the last byte is in), with how many bytes that makes when the host
// says.
async function fetchRecords() {
  if (held.length !== verifiedBytes) {
    held = new Uint8Array(0);
    heldParts = [];
  }
  const base = viewer.dataset.records;
  let response = await fetch(base + '?from=' + held.length);
  if (response.status === 416) {
    held = new Uint8Array(0);
    heldParts = [];
    response = await fetch(base + '?from=0');
  }
  if (!response.ok) throw new Error('request failed: ' + response.status);
  const length = Number(response.headers.get('Content-Length') ?? NaN);
  const before = held;
  async function* chunks() {
    if (before.length > 0) yield before;
    const reader = response.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      yield value;
    }
  }
  return { records: chunks(), size: Number.isFinite(length) ? before.length + length : undefined };
}

// Settles once the page has drawn what it was given.
const afterFrame = () =>
  new Promise((resolve) => {
    requestAnimationFrame(() => setTimeout(resolve, 0));
  });

// Changes decrypted at a time while the page shows the newest: small enough that the page stays
// responsive between two batches.
const kOpenBatch = 2000;

// Opens the changes `opened` left sealed, a batch at a time between the page's other work, then
// shows the files. Stops when a newer unlock has replaced the view; a change that does not open
// takes the realm off the page.
async function openRest(opened) {
  for (;;) {
    if (view !== opened) return;
    if (opened.openMore(kOpenBatch)) break;
    renderFiles(JSON.parse(opened.summary()));
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  renderFiles(JSON.parse(opened.summary()));
}

// The realm's records opened over the held lines and the ones the host has past them, checked
// against its push log: the view (this page's from then on) and what the check found, with the
// log text it was made against.
async function openChecked(entry) {
  // The push log is read before the records, so the records are never older than it; a push
  // that lands between the two is caught up with by reading the log once more.
  const logBefore = await fetchLog();
  const { records, size } = await fetchRecords();
  // With nothing newer than the records the open view holds, that view is the answer again (the
  // grant, and so the entry, is the page's for its life); its records are still checked against
  // the push log below.
  const same = view !== null && size === verifiedBytes && held.length === verifiedBytes;
  if (same) {
    // The empty answer is read to its end all the same, so that the request is done with.
    for await (const _ of records);
  } else {
    if (view !== null) {
      view.free();
      view = null;
    }
    // The changes are checked here and left sealed: the newest page is decrypted to be shown, the
    // rest after it.
    view = await RealmView.open(records, entry, viewer.dataset.manifest || '', {
      parts: heldParts,
      size,
      sealed: true,
    });
    held = view.records;
    verifiedBytes = held.length;
    heldParts = view.parts;
  }
  let logText = logBefore;
  let check = JSON.parse(view.checkPushLog(logText));
  if (check.problem !== null && check.entries > 0) {
    logText = await fetchLog();
    check = JSON.parse(view.checkPushLog(logText));
  }
  if (check.problem !== null && check.entries === 0) check = await checkShared(check);
  return { check, logText, same };
}

// Records this repository keeps no push log for. Nothing in them shows that they are all there:
// a host can leave out the newest change (no other names it), or the change before one that
// names no parents (the previous record is its parent then), and what is left opens cleanly. A
// fork nobody has pushed to since holds a realm a push to another repository left: its records
// are whole when they are what one push in that repository's signed log left. Else they are
// refused.
async function checkShared(check) {
  for (const url of (viewer.dataset.otherLogs || '').split(' ').filter(Boolean)) {
    let text;
    try {
      text = await fetchText(url);
    } catch (_) {
      continue;
    }
    const shared = JSON.parse(view.checkPushLog(text, true));
    if (shared.problem === null) {
      return {
        entries: 0,
        problem: null,
        note:
          'this repository keeps no push log for the realm (a fork nobody has pushed ' +
          'to since): its records are those a push to the repository it shares the ' +
          'realm with left.',
      };
    }
    check = shared;
  }
  return {
    entries: check.entries,
    problem:
      check.problem.replace(/\.?$/, '.') +
      ' Nothing ' +
      'else the host serves shows that no change was left out, so this realm is not shown.',
  };
}

// What the note says under a shown realm: how its records were checked when not against this
// repository's push log (a fork nobody pushed to since), and the changes sealed after a rotation
// the grant predates, which are left out, with the way to read them.
function notesOf(checked, summary) {
  const notes = checked === null ? [] : [checked];
  if (summary.unheld_changes > 0) {
    notes.push(
      summary.unheld_changes +
        ' newer change(s) are sealed under key generation ' +
        summary.newest_unheld_generation +
        ', which this grant does not carry: what came before ' +
        'is shown; ask the realm owner for a fresh grant to read them.',
    );
  }
  return notes.join(' ');
}

// Takes the realm off the page.
function unshow() {
  if (view !== null) view.free();
  view = null;
  $('pv').hidden = true;
  showIntro(true);
}

// The kept front, read from the store, when the host's push log still ends at the push it matched,
// the host holds nothing past the kept lines and nothing is rolled back against what this browser
// saw; else none. Asked as soon as the page offers an unlock, while the member types the passphrase
// or reaches for the passkey: the newest changes can then be shown as soon as the grant opens. The
// two answers are asked at once: a push landing between them changes one of them, and the front
// is not used.
let frontRead = null;
async function readFront() {
  let front = null;
  try {
    front = await storeDo('readonly', (s) => s.get(frontKey));
  } catch (_) {
    return null;
  }
  if (
    !front ||
    !(front.records instanceof Uint8Array) ||
    !(front.digest instanceof Uint8Array) ||
    !Number.isSafeInteger(front.length) ||
    !Number.isSafeInteger(front.changes)
  ) {
    return null;
  }
  try {
    const [logText, past] = await Promise.all([
      fetchLog(),
      fetch(viewer.dataset.records + '?from=' + front.length, { method: 'HEAD' }),
    ]);
    const entries = JSON.parse(logText).entries;
    const current =
      past.ok &&
      past.headers.get('Content-Length') === '0' &&
      Array.isArray(entries) &&
      entries.length === front.entries &&
      entries[entries.length - 1]?.entry_blake3 === front.hash &&
      rolledBack(entries) === null;
    return current ? front : null;
  } catch (_) {
    return null;
  }
}

// A later visit's quick way in: with a current front kept under a grant that carries the same key
// generations, the newest changes are shown from it alone (it was checked when kept), and the rest
// is read from the kept lines behind them. Answers whether it showed the realm.
async function openFront(entry) {
  const front = await (frontRead ?? readFront());
  frontRead = null;
  if (front === null || front.generations !== generationsOf(entry)) return false;
  let small = null;
  try {
    small = new RealmView(
      front.records,
      entry,
      viewer.dataset.manifest || '',
      [{ end: front.records.length, digest: front.digest }],
      'front',
    );
  } catch (_) {
    return false;
  }
  view = small;
  const summary = {
    ...JSON.parse(small.summary()),
    changes: front.changes,
    files: null,
    sealed: front.changes,
    reviews: 0,
    unheld_changes: front.unheld_changes,
    newest_unheld_generation: front.newest_unheld_generation,
  };
  render(summary);
  say(notesOf(null, summary));
  whole = new Promise((resolve) => {
    settleWhole = resolve;
  });
  openKept(small, entry, front.length).catch((e) => say(e && e.message ? e.message : String(e)));
  return true;
}

// The rest of a visit shown from the front: the kept lines read back and opened from their digests
// (they were checked when kept), then checked as a later unlock checks what it holds, against the
// host's push log as it is now, with what was pushed since the page asked read on top. Lines that
// are not there or do not open take the realm off the page and send the unlock the long way, from
// the host's records.
async function openKept(shown, entry, length) {
  try {
    // Read once the newest changes are on the screen: reading the rest keeps the page busy a while.
    await afterFrame();
    const kept = await readKept();
    if (view !== shown) return;
    let full = null;
    if (kept !== null && kept.records.length === length) {
      full = await RealmView.open(kept.records, entry, viewer.dataset.manifest || '', {
        parts: kept.parts,
        size: length,
        sealed: true,
      }).catch(() => null);
    }
    if (view !== shown) {
      if (full !== null) full.free();
      return;
    }
    storeRead = true;
    if (full === null) {
      unshow();
      say('decrypting locally\u2026');
      await forgetHeld();
    } else {
      shown.free();
      view = full;
      held = full.records;
      verifiedBytes = held.length;
      heldParts = full.parts;
    }
    await openLong(entry);
  } finally {
    settleWhole();
  }
}

// Decrypts the changes a shown view left sealed and shows the files; a change that does not open
// takes the realm off the page and says why.
async function showRest(shown) {
  try {
    await openRest(shown);
  } catch (e) {
    if (view !== shown) return;
    unshow();
    throw e;
  }
}

// The long way: the kept lines read back, the host's records past them read and checked, all
// matched against the push log.
async function openLong(entry) {
  await restoreHeld();
  // Lines held from before that the host no longer has as they were (its realm sealed again
  // after a revocation, say) fail to open or to match the push log: they are dropped and the
  // host's records read whole once more, so that what this browser kept never stands in the way.
  const fromHeld = held.length > 0;
  let opened = null;
  try {
    opened = await openChecked(entry);
  } catch (e) {
    if (!fromHeld) throw e;
  }
  const mismatch = (o) =>
    o.check.problem !== null && rolledBack(JSON.parse(o.logText).entries) === null;
  if (fromHeld && (opened === null || mismatch(opened))) {
    // What is shown came from those lines: it is no longer the host's.
    unshow();
    await forgetHeld();
    opened = await openChecked(entry);
  }
  const { check, logText, same } = opened;
  const entries = JSON.parse(logText).entries;
  const refusal = rolledBack(entries) ?? check.problem;
  if (refusal !== null) {
    unshow();
    say(refusal);
    return;
  }
  if (check.problem === null) remember(entries);
  const summary = JSON.parse(view.summary());
  try {
    render(summary);
  } catch (e) {
    // The newest page did not open, or names a change the host left out: nothing of it is shown.
    unshow();
    throw e;
  }
  settleWhole();
  say(notesOf(check.note ?? null, summary));
  // Kept as soon as they are shown (they have opened and matched the push log), while the rest
  // of the changes are decrypted, so that a visit cut short still leaves them for the next. Both
  // wait for the frame that shows the newest changes.
  const shown = view;
  await afterFrame();
  if (view !== shown) return;
  const kept = same
    ? null
    : keepHeld(check.problem === null ? frontOf(shown, entry, entries, summary) : null);
  try {
    await showRest(shown);
  } finally {
    await kept;
  }
}

async function open(secret) {
  if (secret_public_key(secret) !== device.public_key) {
    say('unwrapped key does not match the enrolled device');
    return;
  }
  say('decrypting locally\u2026');
  const entry = unwrap_grant(grant.blob, secret);
  if (JSON.parse(entry).realm_id !== realmId) {
    say('that grant is for a different realm');
    return;
  }
  // An unlock while the page still reads the rest of a visit shown from the kept newest changes
  // waits for it: until then the page holds the newest lines alone, which no push log ends at.
  await whole;
  // The first unlock of a visit may take the quick way in; the page holds nothing yet.
  if (view === null && held.length === 0 && !storeRead && (await openFront(entry))) return;
  await openLong(entry);
}

$('unlock-prf').addEventListener(
  'click',
  run(async () => {
    if (prf.length === 0) {
      say("none of this account's passkeys reported PRF support; use the passphrase");
      return;
    }
    const evalByCredential = {};
    for (const p of prf) evalByCredential[p.credential_id] = { first: bytesOf(p.prf_salt) };
    const assertion = await navigator.credentials.get({
      publicKey: {
        challenge: crypto.getRandomValues(new Uint8Array(32)),
        allowCredentials: prf.map((p) => ({ type: 'public-key', id: bytesOfUrl(p.credential_id) })),
        userVerification: 'required',
        extensions: { prf: { evalByCredential } },
        timeout: 300000,
      },
    });
    const results = assertion.getClientExtensionResults();
    const first = results.prf && results.prf.results && results.prf.results.first;
    if (!first) {
      say('this authenticator returned no PRF output; use the passphrase');
      return;
    }
    await loadModule();
    const slot = (device.slots || []).find(
      (s) => s.kind === 'prf' && s.credential_id === assertion.id,
    );
    if (!slot) {
      say('no PRF wrap slot for this passkey; use the passphrase');
      return;
    }
    await open(unwrap_secret_prf(slot.blob, new Uint8Array(first)));
  }),
);

$('unlock-pass-btn').addEventListener(
  'click',
  run(async () => {
    const passphrase = $('unlock-pass').value;
    if (passphrase === '') {
      say('type the device passphrase first');
      return;
    }
    const slot = (device.slots || []).find((s) => s.kind === 'passphrase');
    if (!slot) {
      say('this device has no passphrase slot; use the passkey');
      return;
    }
    await loadModule();
    await open(unwrap_secret_passphrase(slot.blob, passphrase));
  }),
);

try {
  const info = await getJson(deviceAsked);
  device = info.device || null;
  prf = info.prf || [];
  grant = (info.grants || []).find((g) => g.realm_id === realmId) || null;
  if (device === null) {
    say('No browser device enrolled \u2014 enroll one on the account page.');
  } else if (grant === null) {
    say(
      'No grant pasted for this realm \u2014 a realm owner can export one with: ' +
        'txq keychain grant --recipient YOUR_KEY.pub --device-pubkey ' +
        device.public_key +
        ' --custody browser-device --realm <name> --export',
    );
  } else {
    $('unlock-controls').hidden = false;
    loadModule().catch(() => {});
    frontRead = readFront();
  }
} catch (_) {
  say('Sign in on the account page to open this realm here.');
}
