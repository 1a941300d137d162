// The private realm page's viewer. The browser module runs in a worker of its own
// (viewer_worker.js): unwrapping the device secret and the grant, reading what an earlier visit
// kept, fetching, checking and decrypting the realm all happen there, so that the page's thread
// only draws what the worker sends and stays free for clicks and scrolling.
//
// The account's answer about this browser's device and grants is asked for while the worker
// starts, with the page key the account page kept for this browser's session (the host answers
// only a call that carries it). A failure is read where the answer is.
function pageKeyHeaders() {
  try {
    const key = (JSON.parse(localStorage.getItem('txq-page-key')) || {}).key;
    return key ? { 'Txq-Page-Key': key } : {};
  } catch (_) {
    return {};
  }
}
const deviceAsked = fetch('/account/device', { headers: pageKeyHeaders() });
deviceAsked.catch(() => {});

const $ = (id) => document.getElementById(id);
const viewer = $('viewer');
const realmId = viewer.dataset.realm;
const say = (text) => {
  $('note').textContent = text;
};
let device = null;
let grant = null;
let prf = [];
let worker = null;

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
  if (!response.ok) {
    const failure = new Error((body && body.error) || 'request failed: ' + response.status);
    failure.status = response.status;
    throw failure;
  }
  return body;
}

const message = (e) => (e && e.message ? e.message : String(e));

function run(step) {
  return () => step().catch((e) => say(message(e)));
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

// Asks of the worker (a page of a list, a file), answered in turn by their number.
let asked = 0;
const answers = new Map();
function ask(question) {
  const id = ++asked;
  return new Promise((resolve, reject) => {
    answers.set(id, { resolve, reject });
    worker.postMessage({ ask: { id, ...question } });
  });
}

async function showFile(path) {
  const shown = await ask({ what: 'file', path });
  const out = $('pv-file');
  out.hidden = false;
  if (shown.missing) {
    out.textContent = '(file not at the heads)';
  } else if (shown.text !== undefined) {
    out.textContent = visibleText(path) + '\n\n' + shown.text;
  } else {
    out.textContent = visibleText(path) + '\n\n(binary, ' + shown.binary + ' bytes)';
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

// Fills `box` with a heading and the table of `shown`, the items of page `page` of a list of
// `total` (list `method` of the worker's view, their rows made by `cells`), with the count and the
// links to the newer and older pages under it when there is more than one. The worker makes each
// page when it is asked for: the lists of a large realm are never made whole.
function paged(box, heading, headers, total, method, shown, cells, page = 0) {
  const first = page * kRowsPerPage;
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
      // A page shown from the kept newest changes turns once the rest of the realm is read: the
      // worker answers then.
      ask({ what: 'page', list: method, first: to * kRowsPerPage })
        .then((items) => {
          if (items !== null) paged(box, heading, headers, total, method, items, cells, to);
        })
        .catch((err) => say(message(err)));
    });
    pages.appendChild(a);
  };
  const older = first + shown.length < total;
  if (page > 0) link('newer', page - 1);
  if (page > 0 && older) pages.append(' \u00b7 ');
  if (older) link('older', page + 1);
  box.appendChild(pages);
}

// The files at the heads, known once every change is open; until then the box says how many are
// still to open.
function renderFiles(summary, items) {
  if (summary.files === null) {
    $('pv-tree').replaceChildren(
      el('h3', 'Files'),
      el('p', 'opening ' + summary.sealed + ' more change(s) to find the files\u2026', 'muted'),
    );
    return;
  }
  paged($('pv-tree'), 'Files', ['Path', 'Size', ''], summary.files, 'files', items, (f) => {
    const a = el('a', f.path);
    a.href = '#';
    a.addEventListener('click', (e) => {
      e.preventDefault();
      showFile(f.path).catch((err) => say(message(err)));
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

function render({ summary, changes, files, reviews }) {
  $('pv').hidden = false;
  showIntro(false);
  $('pv-name').textContent = visibleText(summary.realm_name) + ' \u2014 decrypted in this browser';
  renderFiles(summary, files);
  paged(
    $('pv-changes'),
    'Changes',
    ['Change', 'Message', 'Author', 'Date', 'Ops'],
    summary.changes,
    'changes',
    changes,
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
  const box = $('pv-reviews');
  box.replaceChildren();
  if (summary.reviews > 0) {
    paged(
      box,
      'Review records',
      ['Kind', 'Author', 'Authority', 'Date'],
      summary.reviews,
      'reviews',
      reviews,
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

// Takes the realm off the page.
function unshow() {
  $('pv').hidden = true;
  showIntro(true);
}

// The newest push this browser has seen of the realm on this page, kept here for the worker,
// which cannot reach localStorage. Kept per page, not per realm: a fork on the same host shares
// the realm with a log of its own.
const seenKey = 'tessal-push-log:' + viewer.dataset.records;
function seenLog() {
  try {
    return JSON.parse(localStorage.getItem(seenKey));
  } catch (_) {
    return null;
  }
}

function heard({ data }) {
  if (data.say !== undefined) say(data.say);
  else if (data.render) render(data.render);
  else if (data.files) renderFiles(data.files.summary, data.files.items);
  else if (data.unshow) unshow();
  else if (data.seen) localStorage.setItem(seenKey, JSON.stringify(data.seen));
  else if (data.answer !== undefined) {
    const waiting = answers.get(data.answer);
    answers.delete(data.answer);
    if (data.error !== undefined) waiting?.reject(new Error(data.error));
    else waiting?.resolve(data.value);
  }
}

// The worker, started by the time the page offers an unlock, so that the module is ready and what
// an earlier visit kept is read by the time the member has typed the passphrase or reached for
// the passkey.
function startWorker() {
  worker = new Worker('/assets/viewer_worker.js', { type: 'module', name: 'tessal_viewer' });
  worker.onmessage = heard;
  worker.onerror = (e) => say(e.message || 'the viewer could not start in this browser');
  worker.postMessage({
    start: {
      realmId,
      records: viewer.dataset.records,
      logUrl: viewer.dataset.records.replace(/\/records$/, '/log.json'),
      manifest: viewer.dataset.manifest || '',
      otherLogs: (viewer.dataset.otherLogs || '').split(' ').filter(Boolean),
      seen: seenLog(),
    },
  });
}

// A browser signed in that has shown this realm on this page before starts the worker at once,
// beside the account's answer about its device: the module compiles, what the last visit kept is
// read and the host is asked for what was pushed since while that answer is on its way. Any other
// starts it once the answer says this browser can unlock the realm, and a worker started for a
// browser that cannot is stopped. A browser signed out (its page key gone with the session) starts
// none: the worker's store, deleted at the sign-out, is not made again.
if (seenLog() !== null && pageKeyHeaders()['Txq-Page-Key'] !== undefined) {
  try {
    startWorker();
  } catch (_) {
    worker = null;
  }
}

// Hands the unlock to the worker: the slot, and what opens it.
function unlock(kind, blob, key) {
  worker.postMessage({
    unlock: { kind, blob, key, publicKey: device.public_key, grant: grant.blob, seen: seenLog() },
  });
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
    const slot = (device.slots || []).find(
      (s) => s.kind === 'prf' && s.credential_id === assertion.id,
    );
    if (!slot) {
      say('no PRF wrap slot for this passkey; use the passphrase');
      return;
    }
    unlock('prf', slot.blob, new Uint8Array(first));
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
    unlock('passphrase', slot.blob, passphrase);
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
  }
} catch (e) {
  // A session this browser did not sign in to (its cookie replaced) is named as such.
  say(e && e.status === 403 ? message(e) : 'Sign in on the account page to open this realm here.');
}
if (device !== null && grant !== null) {
  try {
    if (worker === null) startWorker();
    $('unlock-controls').hidden = false;
  } catch (e) {
    say(message(e));
  }
} else if (worker !== null) {
  worker.terminate();
  worker = null;
}
