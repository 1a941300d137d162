// The private realm viewer's worker: the browser module runs here, off the page's thread. It
// unwraps the device secret and the grant, reads what an earlier visit kept, fetches the realm's
// record lines and push log, opens and checks them and decrypts the changes; the page only draws
// what it is sent (viewer.js) and asks for the pages of the lists and the files it shows.
//
// From the page: {start} once (the page's data and what its browser saw of the push log), {unlock}
// with the device's slot and what opens it, {ask} for a page of a list or a file. To the page:
// {say} a note, {render} and {files} what to draw, {unshow}, {seen} what to remember of the push
// log, {answer} to an ask.
import init, {
  KeptView,
  RealmView,
  secret_public_key,
  unwrap_grant,
  unwrap_secret_passphrase,
  unwrap_secret_prf,
} from '/assets/tessal_wasm.js';

let page = null;
let view = null;
const post = (message) => globalThis.postMessage(message);
const say = (text) => post({ say: text });
const message = (e) => (e && e.message ? e.message : String(e));

// The module, loaded once: started with the worker. A load that failed is tried again at the next
// unlock, which reports its error.
let ready = null;
function loadModule() {
  ready ??= init().catch((e) => {
    ready = null;
    throw e;
  });
  return ready;
}

const kRowsPerPage = 100;

// Settles once the page holds the whole realm: at once, but for a visit shown from the kept newest
// changes while the rest is still being read (`settleWhole` settles it).
let whole = Promise.resolve();
let settleWhole = () => {};

const list = (v, method, first) => JSON.parse(v[method](first, kRowsPerPage));

// The files at the heads, known once every change is open: the summary and their first page (none
// while some changes are still sealed).
function sendFiles(summary) {
  post({ files: { summary, items: summary.files === null ? null : list(view, 'files', 0) } });
}

// The view the page shows, as last sent to it.
let drawn = null;

function render(summary) {
  drawn = view;
  post({
    render: {
      summary,
      changes: list(view, 'changes', 0),
      files: summary.files === null ? null : list(view, 'files', 0),
      reviews: summary.reviews > 0 ? list(view, 'reviews', 0) : [],
    },
  });
}

// A page of a list the page asks for, from the view it holds once the page holds the whole realm;
// none when no realm is shown.
async function pageOf(method, first) {
  await whole;
  return view === null ? null : list(view, method, first);
}

// The file at the heads as the page shows it: its text, or its size when it is not UTF-8; none
// when the path is not at the heads.
function fileOf(path) {
  if (view === null) return { missing: true };
  const b64 = view.file(path);
  if (b64 === undefined) return { missing: true };
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  try {
    return { text: new TextDecoder('utf-8', { fatal: true }).decode(bytes) };
  } catch (_) {
    return { binary: bytes.length };
  }
}

// The same, once the page holds the whole realm (a visit shown from the kept state holds no file's
// content until then).
async function wholeFileOf(path) {
  await whole;
  return fileOf(path);
}

async function fetchText(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error('request failed: ' + response.status + ' ' + url);
  return response.text();
}

// The newest push this browser has seen of the realm on this page (its count and hash, nothing
// secret): a host that later serves a shorter or different log, with the records to match, is
// rolling the realm back. The page keeps it in its localStorage, which a worker cannot reach: it
// sends what it holds, and is sent what to keep.
let seen = null;
function rolledBack(entries) {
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
  seen = { entries: entries.length, hash: entries[entries.length - 1].entry_blake3 };
  post({ seen });
  logHeld = entries;
  storeDo('readwrite', (s) => s.put(entries, logKey)).catch(() => {});
}

// The push log's entries as they last matched the records, kept between visits: a later fetch
// asks the host only for the entries from the newest of them on, and takes them in place of the
// whole log when that entry is still the host's (the chain then runs through the kept ones; the
// module checks the whole of it against the records as before). Anything else is fetched whole.
let logKey = null;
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
    const part = JSON.parse(await fetchText(page.logUrl + '?from=' + from));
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
  entries ??= JSON.parse(await fetchText(page.logUrl)).entries;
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
let storeKey = null;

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

// The lines and their parts' digests are kept as Blobs, which are read back without a copy made
// on the reading thread. Arrays kept by an earlier version are read as they are.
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

// Beside them, the kept state of the realm: what a later visit shows the newest changes and the
// files from (the module's KeptView: the record ids, the newest page of changes, the files at the
// heads and what folding a later change needs, sealed under the realm key but for the ids), with the
// length of the lines it covers and of the last of them, the push log it matched (its length and
// newest entry) and the grant's key generations. A later visit asks the host only for the lines from
// that last one on and the push log from that entry on; the module checks them against the state and
// extends it. It is kept apart from the lines: either may be kept without the other.
let frontKey = null;

// Keeps the held lines for the next visit.
function keepHeld() {
  const records = new Blob([held]);
  const parts = heldParts.map((p) => ({ end: p.end, digest: new Blob([p.digest]) }));
  return storeDo('readwrite', (s) => s.put({ records, parts }, storeKey)).catch(() => {});
}

// Keeps the kept state, when there is one.
function keepFront(front) {
  if (front === null) return Promise.resolve();
  return storeDo('readwrite', (s) => s.put(front, frontKey)).catch(() => {});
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

// The key generations a realm key entry carries: a state kept under a grant that carried others
// (a fresh grant after a rotation carries more) is not used.
function generationsOf(entry) {
  const e = JSON.parse(entry);
  return [e.generation, ...(e.previous ?? []).map((p) => p.generation)]
    .sort((a, b) => a - b)
    .join(' ');
}

// The length of the last line of record lines that end a line.
function lastLineLength(bytes) {
  return bytes.length - (bytes.lastIndexOf(10, bytes.length - 2) + 1);
}

// What `full`, every change opened and matched against the push log `entries`, keeps for the next
// visit; none for a view the module does not keep so (a change given twice, say).
function keptOf(full, entry, entries) {
  if (entries.length === 0 || full.records.length === 0) return null;
  try {
    const newest = entries[entries.length - 1];
    return {
      state: new Blob([full.keep(JSON.stringify(newest))]),
      length: full.records.length,
      last: lastLineLength(full.records),
      entries: entries.length,
      hash: newest.entry_blake3,
      generations: generationsOf(entry),
    };
  } catch (_) {
    return null;
  }
}

// The records to open: the held lines, then the newer ones as they arrive (so that the module's
// workers start on them before the last byte is in), with how many bytes that makes when the host
// says.
async function fetchRecords() {
  if (held.length !== verifiedBytes) {
    held = new Uint8Array(0);
    heldParts = [];
  }
  let response = await fetch(page.records + '?from=' + held.length);
  if (response.status === 416) {
    held = new Uint8Array(0);
    heldParts = [];
    response = await fetch(page.records + '?from=0');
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

// A turn for the page's asks between two steps of the work.
const aTurn = () => new Promise((resolve) => setTimeout(resolve, 0));

// Changes decrypted at a time: small enough that the page's asks are answered between two batches.
const kOpenBatch = 2000;

// Opens the changes `opened` left sealed, a batch at a time, then sends the files. Stops when a
// newer unlock has replaced the view; a change that does not open takes the realm off the page.
async function openRest(opened) {
  for (;;) {
    if (view !== opened) return;
    if (opened.openMore(kOpenBatch)) break;
    sendFiles(JSON.parse(opened.summary()));
    await aTurn();
  }
  sendFiles(JSON.parse(opened.summary()));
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
    view = await RealmView.open(records, entry, page.manifest, {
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
  for (const url of page.otherLogs) {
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
// repository's push log (a fork nobody pushed to since), the changes sealed after a rotation
// the grant predates, which are left out, with the way to read them, and the changes their
// signers sealed under a key of their own making, left out, with the way to stop those signers.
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
  if (summary.unopened_changes > 0) {
    notes.push(
      summary.unopened_changes +
        ' change(s) claim key generation ' +
        summary.unopened_generations.join(', ') +
        ' but do not open under its key: each is signed as it stands, so its signer sealed it ' +
        'under a key of their own making. They are left out and the rest is shown; the ' +
        "realm's creator stops a key pushing to the realm with txq attest push --realm " +
        summary.realm_name +
        ' --push-key KEY (each key that keeps pushing).',
    );
  }
  return notes.join(' ');
}

// Takes the realm off the page.
function unshow() {
  if (view !== null) view.free();
  view = null;
  post({ unshow: true });
}

// The kept state, read from the store, with the host's answers a later visit extends it by: its
// push log (from the kept entry on, when this browser kept the log) and its record lines from the
// kept state's last line on. None when nothing usable is kept, or the host's log does not hold the
// kept entry where it was. Asked as soon as the worker starts, while the member types the
// passphrase or reaches for the passkey: the newest changes and the files can then be shown as soon
// as the grant opens. A state kept by an earlier version of this page (no `state`) is not used:
// the long way keeps one in its place.
let frontRead = null;
async function readFront() {
  let front = null;
  try {
    // The push log kept beside it is read in the same go, so that the host is asked at once for
    // the entries past it.
    const [kept, log] = await storeDo('readonly', (s) => {
      const asked = [s.get(frontKey), s.get(logKey)];
      return {
        get result() {
          return asked.map((a) => a.result);
        },
      };
    });
    front = kept;
    logHeld ??= Array.isArray(log) ? log : [];
  } catch (_) {
    return null;
  }
  if (
    !front ||
    !Number.isSafeInteger(front.length) ||
    !Number.isSafeInteger(front.last) ||
    !Number.isSafeInteger(front.entries) ||
    front.entries < 1 ||
    front.last < 1 ||
    front.last > front.length ||
    typeof front.hash !== 'string' ||
    typeof front.generations !== 'string'
  ) {
    return null;
  }
  try {
    const [state, logText, response] = await Promise.all([
      keptBytes(front.state),
      fetchLog(),
      fetch(page.records + '?from=' + (front.length - front.last)),
    ]);
    if (state === null || !response.ok) return null;
    const records = new Uint8Array(await response.arrayBuffer());
    const entries = JSON.parse(logText).entries;
    if (
      !Array.isArray(entries) ||
      entries.length < front.entries ||
      entries[front.entries - 1]?.entry_blake3 !== front.hash
    ) {
      return null;
    }
    return { ...front, state, records, log: entries };
  } catch (_) {
    return null;
  }
}

// A later visit's quick way in: the kept state, kept under a grant that carries the same key
// generations, extended by what the host holds past it (the module checks it: the lines as an open
// checks them, the push log's chain from the kept entry and its newest manifest against the ids
// kept and new); the newest changes and the files are shown from it, and the rest is read behind
// them. A log that changed since the page asked is asked once more. Anything the module does not
// extend by (the host's records no longer end where they did, a fault in the new lines or the
// log, a change that folds between kept ones) sends the unlock the long way, which reads the
// host's records and names any fault. Answers whether it showed the realm.
async function openFront(entry) {
  const front = await (frontRead ?? readFront());
  frontRead = null;
  if (front === null || front.generations !== generationsOf(entry)) return false;
  const extend = (entries) =>
    KeptView.extend(
      front.state,
      entry,
      page.manifest,
      front.records,
      JSON.stringify({ entries: entries.slice(front.entries - 1) }),
    );
  let entries = front.log;
  let kept = null;
  try {
    if (rolledBack(entries) === null) kept = extend(entries);
  } catch (_) {
    try {
      const again = JSON.parse(await fetchLog()).entries;
      if (again.length > entries.length && rolledBack(again) === null) {
        entries = again;
        kept = extend(entries);
      }
    } catch (_) {
      kept = null;
    }
  }
  if (kept === null) return false;
  view = kept;
  remember(entries);
  const summary = JSON.parse(kept.summary());
  render(summary);
  say(notesOf(null, summary));
  whole = new Promise((resolve) => {
    settleWhole = resolve;
  });
  const newest = entries[entries.length - 1];
  let state = null;
  try {
    state = kept.keep();
  } catch (_) {
    state = null;
  }
  if (state !== null) {
    keepFront({
      state: new Blob([state]),
      length: front.length - front.last + front.records.length,
      last: kept.lastLineLength(),
      entries: entries.length,
      hash: newest.entry_blake3,
      generations: front.generations,
    });
  }
  openBehind(kept, entry, front.length - front.last + front.records.length).catch((e) =>
    say(message(e)),
  );
  return true;
}

// The rest of a visit shown from the kept state, read behind it: the kept lines read back and
// opened from their digests (they were checked when kept), the host's lines past them read and
// checked, all matched against the push log and decrypted, so that older pages of changes and the
// files' contents can be shown; the whole view then takes the kept view's place (they show the
// same). Lines that do not open or match take the realm off the page and send the unlock the long
// way, which drops what this browser kept where the host no longer has it and names any fault.
async function openBehind(shown, entry, covered) {
  try {
    await aTurn();
    await restoreHeld();
    if (view !== shown) return;
    let full = null;
    let checkedLog = null;
    try {
      // The host as it is now, its push log read before its records, as the long way reads them:
      // what changed since the page asked is caught up with, or refused.
      checkedLog = await fetchLog();
      const { records, size } = await fetchRecords();
      full = await RealmView.open(records, entry, page.manifest, {
        parts: heldParts,
        size,
        sealed: true,
      });
      let check = JSON.parse(full.checkPushLog(checkedLog));
      if (check.problem !== null) {
        checkedLog = await fetchLog();
        check = JSON.parse(full.checkPushLog(checkedLog));
      }
      if (check.problem !== null) throw new Error(check.problem);
      while (view === shown && !full.openMore(kOpenBatch)) await aTurn();
    } catch (_) {
      if (full !== null) full.free();
      full = null;
    }
    if (view !== shown) {
      if (full !== null) full.free();
      return;
    }
    if (full === null) {
      unshow();
      say('decrypting locally\u2026');
      await openLong(entry);
      return;
    }
    const fresh = full.records.length !== verifiedBytes;
    held = full.records;
    verifiedBytes = held.length;
    heldParts = full.parts;
    shown.free();
    view = full;
    drawn = full;
    const entries = JSON.parse(checkedLog).entries;
    rememberOrRefuse(entries);
    if (view !== full) return;
    if (full.records.length !== covered) {
      // Pushed since the page asked: what the page shows is caught up with.
      const summary = JSON.parse(full.summary());
      render(summary);
      say(notesOf(null, summary));
      await keepFront(keptOf(full, entry, entries));
    }
    if (fresh) await keepHeld();
  } finally {
    settleWhole();
  }
}

// Remembers the push log a view matched, unless it rolls back what this browser saw: the realm is
// then taken off the page, named.
function rememberOrRefuse(entries) {
  const refusal = rolledBack(entries);
  if (refusal !== null) {
    unshow();
    say(refusal);
    return;
  }
  remember(entries);
}

// Decrypts the changes a shown view left sealed and sends the files; a change that does not open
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
  if (same && drawn === view) {
    // An unlock again with nothing new: the page shows this view already (and the page of its
    // lists the member turned to).
    settleWhole();
    say(notesOf(check.note ?? null, summary));
    return;
  }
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
  // of the changes are decrypted, so that a visit cut short still leaves them for the next. The
  // state a later visit is shown from is kept once every change is open.
  const shown = view;
  await aTurn();
  if (view !== shown) return;
  const kept = same ? null : keepHeld();
  try {
    await showRest(shown);
  } finally {
    await kept;
  }
  // The changes left out as their signers sealed them are known once the last is opened.
  if (view === shown) say(notesOf(check.note ?? null, JSON.parse(shown.summary())));
  if (!same && view === shown && check.problem === null) {
    await keepFront(keptOf(shown, entry, entries));
  }
}

// The device secret from the slot the page chose: unwrapped with the passkey's PRF output or the
// passphrase.
function secretOf({ kind, blob, key }) {
  return kind === 'prf' ? unwrap_secret_prf(blob, key) : unwrap_secret_passphrase(blob, key);
}

async function open(unlock) {
  await loadModule();
  const secret = secretOf(unlock);
  if (secret_public_key(secret) !== unlock.publicKey) {
    say('unwrapped key does not match the enrolled device');
    return;
  }
  say('decrypting locally\u2026');
  const entry = unwrap_grant(unlock.grant, secret);
  if (JSON.parse(entry).realm_id !== page.realmId) {
    say('that grant is for a different realm');
    return;
  }
  // An unlock while the worker still reads the rest of a visit shown from the kept state waits
  // for it: until then the view it holds has the newest page of changes alone.
  await whole;
  // The first unlock of a visit may take the quick way in; nothing is held yet.
  if (view === null && held.length === 0 && !storeRead && (await openFront(entry))) return;
  await openLong(entry);
}

// Answers one ask of the page.
async function answer({ id, what, list: method, first, path }) {
  try {
    const value = what === 'file' ? await wholeFileOf(path) : await pageOf(method, first);
    post({ answer: id, value });
  } catch (e) {
    post({ answer: id, error: message(e) });
  }
}

globalThis.onmessage = ({ data }) => {
  if (data.start) {
    page = data.start;
    seen = page.seen;
    storeKey = page.records;
    frontKey = storeKey + '#front';
    logKey = 'tessal-push-log:' + page.records;
    loadModule().catch(() => {});
    frontRead = readFront();
  } else if (data.unlock) {
    if (data.unlock.seen !== undefined) seen = data.unlock.seen;
    open(data.unlock).catch((e) => say(message(e)));
  } else if (data.ask) {
    answer(data.ask);
  }
};
