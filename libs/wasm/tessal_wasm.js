// Script glue of the browser module tessal_wasm: loads tessal_wasm_bg.wasm (the record library
// compiled to WebAssembly) and offers its functions to the pages with strings in and out. Every
// failure is thrown as an Error whose message is the module's own text.
//
// The module asks its host for little: random bytes (crypto.getRandomValues), and a place for the
// rare message it prints before an internal error stops it. Keys, passphrases and plaintext stay
// in the page and in module memory; nothing here sends anything anywhere.
//
// The same script is the script of the page's workers (RealmView.open): run in a worker, it
// instantiates the module the page compiled and reads and checks the part of the record lines it
// is sent, answering the part's digest. A worker is given no key.

let wasm = null;
// The compiled module, handed to the workers so that none compiles it again.
let compiled = null;
let randomSource = null;

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8');

const kValue = 0;
const kNothing = 1;

// The WASI calls the C library of the module makes. Only standard error carries text (a message
// before the module aborts); it goes to the console.
const WASI_EBADF = 8;
const WASI_ESPIPE = 70;
const WASI_EINVAL = 28;

function memoryBytes() {
  return new Uint8Array(wasm.memory.buffer);
}

function wasiImports() {
  let pendingError = '';
  return {
    fd_write(fd, iovs, iovsLen, nwritten) {
      if (fd !== 1 && fd !== 2) return WASI_EBADF;
      const view = new DataView(wasm.memory.buffer);
      let total = 0;
      let text = '';
      for (let i = 0; i < iovsLen; i++) {
        const ptr = view.getUint32(iovs + i * 8, true);
        const len = view.getUint32(iovs + i * 8 + 4, true);
        text += decoder.decode(memoryBytes().subarray(ptr, ptr + len));
        total += len;
      }
      pendingError += text;
      const lines = pendingError.split('\n');
      pendingError = lines.pop();
      for (const line of lines) console.error('tessal_wasm: ' + line);
      view.setUint32(nwritten, total, true);
      return 0;
    },
    fd_close() {
      return WASI_EBADF;
    },
    fd_seek() {
      return WASI_ESPIPE;
    },
    fd_fdstat_get() {
      return WASI_EBADF;
    },
    random_get(ptr, len) {
      // getRandomValues fills at most 65,536 bytes a call.
      for (let done = 0; done < len; done += 65536) {
        const n = Math.min(65536, len - done);
        randomSource.getRandomValues(memoryBytes().subarray(ptr + done, ptr + done + n));
      }
      return 0;
    },
    clock_time_get(_id, _precision, out) {
      new DataView(wasm.memory.buffer).setBigUint64(out, BigInt(Date.now()) * 1000000n, true);
      return 0;
    },
    environ_sizes_get(count, size) {
      const view = new DataView(wasm.memory.buffer);
      view.setUint32(count, 0, true);
      view.setUint32(size, 0, true);
      return 0;
    },
    environ_get() {
      return 0;
    },
    args_sizes_get(count, size) {
      const view = new DataView(wasm.memory.buffer);
      view.setUint32(count, 0, true);
      view.setUint32(size, 0, true);
      return 0;
    },
    args_get() {
      return 0;
    },
    proc_exit(code) {
      throw new Error('tessal_wasm stopped with status ' + code);
    },
    sched_yield() {
      return 0;
    },
    poll_oneoff() {
      return WASI_EINVAL;
    },
  };
}

function imports() {
  return { wasi_snapshot_preview1: wasiImports() };
}

function finish(instance) {
  wasm = instance.exports;
  wasm._initialize();
  return wasm;
}

function requireRandomSource() {
  if (randomSource === null) {
    if (globalThis.crypto && typeof globalThis.crypto.getRandomValues === 'function') {
      randomSource = globalThis.crypto;
    } else {
      throw new Error('tessal_wasm needs crypto.getRandomValues');
    }
  }
}

async function findRandomSource() {
  if (randomSource !== null) return;
  if (globalThis.crypto && typeof globalThis.crypto.getRandomValues === 'function') {
    randomSource = globalThis.crypto;
    return;
  }
  // Node.js before version 19 has the Web Crypto API only in its crypto module.
  const nodeCrypto = await import('node:crypto');
  randomSource = nodeCrypto.webcrypto;
}

// The bytes of the module binary at a file URL, read from disk under Node.js, whose fetch does not
// read files.
async function fileBytes(url) {
  const fs = await import('node:fs/promises');
  return fs.readFile(url);
}

function unwrapArgument(arg) {
  if (arg !== null && typeof arg === 'object' && !(arg instanceof URL) &&
      !(arg instanceof WebAssembly.Module) && !ArrayBuffer.isView(arg) &&
      !(arg instanceof ArrayBuffer) && !(typeof Response === 'function' && arg instanceof Response) &&
      ('module_or_path' in arg || 'module' in arg)) {
    return arg.module_or_path ?? arg.module;
  }
  return arg;
}

// A module binary fetched over the network is compiled as it arrives, in the browser's own
// compile threads; a browser that keeps the compiled code of a module its cache holds (Chromium
// does) then starts a later visit from that code instead of compiling the module again. A
// response the browser will not compile so (another content type) is read whole instead.
async function instantiateFetched(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error('failed to load ' + url + ': ' + response.status);
  const type = response.headers.get('Content-Type') ?? '';
  if (typeof WebAssembly.instantiateStreaming !== 'function' ||
      !type.startsWith('application/wasm')) {
    return WebAssembly.instantiate(await response.arrayBuffer(), imports());
  }
  return WebAssembly.instantiateStreaming(response, imports());
}

// Loads and instantiates tessal_wasm_bg.wasm from the directory of this script, or from the
// module source given: a URL or its text, a Response, the module's bytes, or a compiled module.
// Must finish before any other call.
export default async function init(moduleOrPath) {
  if (wasm !== null) return wasm;
  await findRandomSource();
  let source = unwrapArgument(await moduleOrPath);
  if (source === undefined) source = new URL('tessal_wasm_bg.wasm', import.meta.url);
  if (typeof source === 'string') source = new URL(source, import.meta.url);
  if (source instanceof URL && source.protocol !== 'file:') {
    const { module, instance } = await instantiateFetched(source);
    compiled = module;
    return finish(instance);
  }
  if (source instanceof URL) source = await fileBytes(source);
  if (typeof Response === 'function' && source instanceof Response) {
    source = await source.arrayBuffer();
  }
  if (source instanceof WebAssembly.Module) {
    compiled = source;
    return finish(await WebAssembly.instantiate(source, imports()));
  }
  const { module, instance } = await WebAssembly.instantiate(source, imports());
  compiled = module;
  return finish(instance);
}

// The same as the initialiser, synchronously, from the module's bytes or a compiled module.
export function initSync(module) {
  if (wasm !== null) return wasm;
  requireRandomSource();
  let source = unwrapArgument(module);
  if (!(source instanceof WebAssembly.Module)) source = new WebAssembly.Module(source);
  compiled = source;
  return finish(new WebAssembly.Instance(source, imports()));
}

function loaded() {
  if (wasm === null) throw new Error('tessal_wasm is not initialised: call its initialiser first');
  return wasm;
}

// Bytes copied into module memory for one call, wiped and freed by `release`.
class Input {
  constructor(value) {
    const bytes = typeof value === 'string' ? encoder.encode(value) : toBytes(value);
    this.len = bytes.length;
    this.ptr = wasm.tw_alloc(this.len);
    memoryBytes().set(bytes, this.ptr);
    if (typeof value === 'string') bytes.fill(0);
  }
  release() {
    wasm.tw_free(this.ptr, this.len);
  }

  // Room for `size` bytes, for the caller to fill.
  static room(size) {
    const input = Object.create(Input.prototype);
    input.len = size;
    input.ptr = wasm.tw_alloc(size);
    return input;
  }
}

function toBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (typeof value === 'string') return encoder.encode(value);
  throw new TypeError('expected bytes or text');
}

// Takes the answer of a call: its text, or undefined for nothing; an error is thrown.
function takeResult(outcome) {
  const ptr = wasm.tw_result_ptr();
  const len = wasm.tw_result_len();
  // Decoded from module memory in place: the text is a copy of its own.
  const text = decoder.decode(memoryBytes().subarray(ptr, ptr + len));
  wasm.tw_result_clear();
  if (outcome === kValue) return text;
  if (outcome === kNothing) return undefined;
  throw new Error(text);
}

function call(fn, ...args) {
  loaded();
  const inputs = [];
  try {
    for (const arg of args) inputs.push(new Input(arg));
    const flat = [];
    for (const input of inputs) flat.push(input.ptr, input.len);
    return takeResult(fn(...flat));
  } finally {
    for (const input of inputs) input.release();
  }
}

// The records of a realm written straight into a text of the module, which keeps it: the one
// input that may run to many megabytes is copied once. Bytes (as fetched) are copied as they are;
// a string is encoded into the text.
function recordsText(records) {
  if (typeof records !== 'string') {
    const bytes = toBytes(records);
    const text = wasm.tw_text_new(bytes.length);
    memoryBytes().set(bytes, wasm.tw_text_data(text));
    return text;
  }
  const size = records.length;
  let text = wasm.tw_text_new(size);
  let { read, written } = encoder.encodeInto(records,
      memoryBytes().subarray(wasm.tw_text_data(text), wasm.tw_text_data(text) + size));
  if (read < records.length) {
    // Not all ASCII: make room for the rest at its longest and go on where it stopped.
    const grown = written + (records.length - read) * 3;
    const bigger = wasm.tw_text_new(grown);
    const base = wasm.tw_text_data(bigger);
    memoryBytes().copyWithin(base, wasm.tw_text_data(text), wasm.tw_text_data(text) + written);
    const rest = encoder.encodeInto(records.slice(read),
        memoryBytes().subarray(base + written, base + grown));
    written += rest.written;
    wasm.tw_text_free(text);
    text = bigger;
  }
  wasm.tw_text_truncate(text, written);
  return text;
}

// The bytes of an answer (a part's digest), copied out of module memory.
function takeBytes(outcome) {
  if (outcome !== kValue) return takeResult(outcome);
  const ptr = wasm.tw_result_ptr();
  const bytes = memoryBytes().slice(ptr, ptr + wasm.tw_result_len());
  wasm.tw_result_clear();
  return bytes;
}

const views = typeof FinalizationRegistry === 'function'
  ? new FinalizationRegistry((ptr) => { if (wasm !== null) wasm.tw_view_free(ptr); })
  : null;

// Workers at the most, and the least text worth a worker of its own: below it, starting one costs
// more than the checks it would take over.
const kMaxWorkers = 8;
const kPartBytes = 1 << 18;

function defaultWorkers(size) {
  if (typeof Worker !== 'function' || typeof navigator === 'undefined') return 0;
  return Math.min(navigator.hardwareConcurrency || 1, kMaxWorkers, Math.floor(size / kPartBytes));
}

// The digest of a part of record lines (bytes) of realm `realm`, in this instance.
function digestPart(records, realm) {
  loaded();
  const text = recordsText(records);
  const id = new Input(String(realm));
  try {
    return takeBytes(wasm.tw_digest_part(text, id.ptr, id.len));
  } finally {
    id.release();
  }
}

// What a worker finds in record lines (bytes or text) of the realm a key entry names, read here:
// the digest RealmView takes in place of reading those lines itself. Empty when some line fails
// a check.
export function digestRecords(records, entry_json) {
  return digestPart(records, entryRealm(entry_json));
}

// A worker of this module, handed the compiled module at once so that it instantiates it while
// its part is still on the way; none where workers cannot start (or the page's policy refuses
// them). One that fails before it is given its part is remembered as failed.
const failedWorkers = new WeakSet();
function startWorker() {
  if (compiled === null) return null;
  try {
    const worker = new Worker(import.meta.url, { type: 'module', name: 'tessal_wasm' });
    worker.onerror = worker.onmessageerror = () => failedWorkers.add(worker);
    worker.postMessage({ module: compiled });
    return worker;
  } catch (_) {
    return null;
  }
}

// The digest of the part bytes[begin..end), read in `worker` (one of startWorker's), or in one
// started now. A worker that does not start, fails or is refused by the page's policy answers no
// digest, and the view reads that part itself.
function digestInWorker(bytes, begin, end, realm, worker = startWorker()) {
  const none = { end, digest: new Uint8Array(0) };
  if (worker === null || failedWorkers.has(worker)) {
    worker?.terminate();
    return Promise.resolve(none);
  }
  const part = bytes.slice(begin, end);
  return new Promise((resolve) => {
    const done = (digest) => {
      worker.terminate();
      resolve(digest instanceof Uint8Array ? { end, digest } : none);
    };
    worker.onmessage = ({ data }) => done(data?.digest);
    worker.onerror = () => done(null);
    worker.onmessageerror = () => done(null);
    worker.postMessage({ records: part, realm }, [part.buffer]);
  });
}

// The chunks of `records` (bytes or text, or an async iterable of them) gathered into one buffer
// of bytes, and the parts after byte `from` read in workers: `count` of them of about the same
// length, each cut after a line end and handed to its worker as soon as it has arrived, so that
// the checks run while the rest still arrives. `size` is how many bytes are to come (none when
// unknown: then the parts are cut once all are there).
async function gatherInWorkers(records, size, from, workers, realm) {
  const chunks = typeof records?.[Symbol.asyncIterator] === 'function' ? records : [records];
  const plan = (total) => {
    const count = Math.min(workers ?? defaultWorkers(total - from), kMaxWorkers);
    return count >= 2 && typeof Worker === 'function'
      ? { count, length: Math.ceil((total - from) / count) } : { count: 0, length: 0 };
  };
  let parts = size === undefined ? null : plan(size);
  // With the size known, the workers start before the first byte comes: starting one and
  // instantiating the module in it takes longer than a part takes to arrive.
  const started = [];
  for (let k = 0; k < (parts?.count ?? 0); k++) started.push(startWorker());
  // Made when the first chunk comes: a first chunk that is every byte there is to come (records
  // held from an open before, with nothing newer) is taken as it is, not copied; a buffer of a
  // realm's size is dear to make, and the records are copied into the module anyway.
  let bytes = new Uint8Array(0);
  let received = 0;
  let cut = from;
  const pending = [];
  // Hands out the parts that have arrived whole; the last takes all that is left at the end.
  const handOut = (last) => {
    while (parts.count > 0 && pending.length < parts.count - 1) {
      const nl = bytes.subarray(0, received).indexOf(10, Math.max(cut, cut + parts.length - 1));
      if (nl < 0) break;
      pending.push(digestInWorker(bytes, cut, nl + 1, realm, started[pending.length]));
      cut = nl + 1;
    }
    if (last && parts.count > 0 && cut < received) {
      pending.push(digestInWorker(bytes, cut, received, realm, started[pending.length]));
      cut = received;
    }
  };
  try {
    for await (const chunk of chunks) {
      const more = typeof chunk === 'string' ? encoder.encode(chunk) : toBytes(chunk);
      if (more.length === 0) continue;
      if (received === 0 && more.length >= (size ?? Infinity)) {
        bytes = more;
        received = more.length;
        if (parts !== null) handOut(false);
        continue;
      }
      if (received + more.length > bytes.length) {
        const grown = new Uint8Array(Math.max(received + more.length, size ?? 0, bytes.length * 2));
        grown.set(bytes.subarray(0, received));
        bytes = grown;
      }
      bytes.set(more, received);
      received += more.length;
      if (parts !== null) handOut(false);
    }
    bytes = bytes.subarray(0, received);
    if (parts === null || received !== size) parts = plan(received);
    handOut(true);
  } finally {
    // Workers started for parts that did not come: fewer bytes came than were announced, or the
    // records stopped coming.
    for (const worker of started.slice(pending.length)) worker?.terminate();
  }
  return { bytes, parts: await Promise.all(pending) };
}

// Only in a worker this module started: a worker of a page that imports the glue keeps its own
// messages.
if (typeof WorkerGlobalScope === 'function' && globalThis instanceof WorkerGlobalScope &&
    globalThis.name === 'tessal_wasm') {
  // The compiled module comes first, the part after it.
  let instantiated = null;
  globalThis.onmessage = async ({ data }) => {
    if (data.module !== undefined) {
      instantiated = init(data.module);
      instantiated.catch(() => {});
    }
    if (data.records === undefined) return;
    try {
      await instantiated;
      const digest = digestPart(data.records, data.realm);
      globalThis.postMessage({ digest }, [digest.buffer]);
    } catch (e) {
      globalThis.postMessage({ error: e && e.message ? e.message : String(e) });
    }
  };
}

// The parts as the frames the module reads, written into module memory: per part its end (u32),
// its digest's size (u32) and the digest.
function partFrames(parts) {
  let size = 0;
  for (const part of parts) size += 8 + part.digest.length;
  const frames = Input.room(size);
  const view = new DataView(wasm.memory.buffer);
  let at = frames.ptr;
  for (const { end, digest } of parts) {
    view.setUint32(at, end, true);
    view.setUint32(at + 4, digest.length, true);
    memoryBytes().set(digest, at + 8);
    at += 8 + digest.length;
  }
  return frames;
}

// The realm id a realm key entry names; none when it does not parse.
function entryRealm(entry_json) {
  try {
    return String(JSON.parse(entry_json).realm_id ?? '');
  } catch (_) {
    return '';
  }
}

// A private realm opened in module memory: the realm's record lines as the records route serves
// them (bytes, or text), the realm key entry that unwrap_grant gave, and the realm's sealed
// manifest (may be empty). `parts` is for RealmView.open: the parts its workers read, with their
// digests; the view reads every other line itself. `sealed` true leaves the changes for
// openMore; 'front' does too, for the newest lines alone of a realm checked whole before: a change
// naming a parent the records lack fails any other view, not that one.
export class RealmView {
  constructor(records, entry_json, sealed_manifest, parts, sealed = false) {
    loaded();
    const text = recordsText(typeof records === 'string' ? records
      : (records instanceof Uint8Array || records instanceof ArrayBuffer || ArrayBuffer.isView(records))
        ? records : String(records));
    const entry = new Input(String(entry_json));
    const manifest = new Input(String(sealed_manifest ?? ''));
    const frames = partFrames(parts ?? []);
    let ptr;
    try {
      ptr = wasm.tw_view_open(text, entry.ptr, entry.len, manifest.ptr, manifest.len,
                              frames.ptr, frames.len, sealed === 'front' ? 2 : sealed ? 1 : 0);
    } finally {
      entry.release();
      manifest.release();
      frames.release();
    }
    if (ptr === 0) takeResult(-1);
    this.__ptr = ptr;
    this.parts = parts ?? [];
    if (views !== null) views.register(this, ptr, this);
  }

  // The constructor's view with the reading of the records and the signature checks of the
  // changes, most of its work, spread over Web Workers that each run this module over a part of the
  // records. What is checked and the answer are the constructor's: a part no worker read is read in
  // the view, in log order, so a change that does not verify is refused with the same message
  // either way. `records` may also be an async iterable of chunks (bytes or text), such as the
  // body of a fetch as it arrives: each part goes to its worker as soon as it is there, and `size`
  // says how many bytes will come. `workers`: how many (by default one a processor, at most 8, none
  // for a small realm); with fewer than two, or where there are no workers, the view is opened on
  // this thread alone. `parts`: the `parts` of a view opened before over records these begin with
  // (the same bytes, held since), whose digests are taken again, so that only the lines after them
  // are read. The view's `records` are the bytes it was opened from, its `parts` those it was
  // opened with (for the next open), and its `checkedInWorkers` counts the changes that came
  // checked from the digests. `sealed`: the changes are checked but left sealed for openMore, so
  // that the newest can be shown before the rest are decrypted.
  static async open(records, entry_json, sealed_manifest, { workers, parts, size, sealed } = {}) {
    loaded();
    const held = [];
    for (const part of parts ?? []) {
      if (part.end < (held.at(-1)?.end ?? 0) || (size !== undefined && part.end > size)) break;
      held.push(part);
    }
    const from = held.at(-1)?.end ?? 0;
    const gathered = await gatherInWorkers(records, size, from, workers, entryRealm(entry_json));
    while (held.length > 0 && held.at(-1).end > gathered.bytes.length) held.pop();
    const view = new RealmView(gathered.bytes, entry_json, sealed_manifest,
                               [...held, ...gathered.parts], sealed);
    view.records = gathered.bytes;
    view.checkedInWorkers = wasm.tw_view_checked_ahead(view.__ptr);
    return view;
  }

  #view() {
    if (this.__ptr === 0) throw new Error('this RealmView has been freed');
    return this.__ptr;
  }

  // Decrypts up to `count` more of the changes an open left sealed, in record order: true once
  // every change is open (the files and the heads are known then), false while some are sealed.
  // Throws for a change that does not open.
  openMore(count) {
    const outcome = wasm.tw_view_open_more(this.#view(), count);
    if (outcome === kValue) return true;
    if (outcome === kNothing) return false;
    return takeResult(outcome);
  }

  // The overview JSON text: the whole realm at once.
  overview() {
    const ptr = this.#view();
    return takeResult(wasm.tw_view_overview(ptr));
  }

  // What the page shows above the lists, and the lists' lengths: the JSON text of realm_id,
  // realm_name, key_generation, unheld_changes, newest_unheld_generation, heads, and the counts
  // changes, files and reviews.
  summary() {
    const ptr = this.#view();
    return takeResult(wasm.tw_view_summary(ptr));
  }

  // Pages of the lists, each the JSON text of an array of at most `count` items from item `first`
  // on, each item as the overview lists it: the changes newest first, the files at the heads, the
  // review records.
  changes(first, count) {
    return takeResult(wasm.tw_view_page(this.#view(), 0, first, count));
  }

  files(first, count) {
    return takeResult(wasm.tw_view_page(this.#view(), 1, first, count));
  }

  reviews(first, count) {
    return takeResult(wasm.tw_view_page(this.#view(), 2, first, count));
  }

  // The file's bytes at the heads in standard base64, or undefined when the path is not there.
  file(path) {
    const ptr = this.#view();
    return call((p, n) => wasm.tw_view_file(ptr, p, n), String(path));
  }

  // The text of a content record, or undefined when the realm has none of that id.
  content(content_id) {
    const ptr = this.#view();
    return call((p, n) => wasm.tw_view_content(ptr, p, n), String(content_id));
  }

  // The realm's push log (the host's log.json text) checked against the records held: the JSON
  // text {"entries": N, "problem": text or null}. With `anyPush`, the log of another repository
  // holding the realm, which one of its pushes need only match.
  checkPushLog(log_json, anyPush = false) {
    const ptr = this.#view();
    return call((p, n) => wasm.tw_view_check_push_log(ptr, p, n, anyPush ? 1 : 0),
                String(log_json));
  }

  // What this view keeps for a later visit (KeptView.extend reads it): bytes, of which only the
  // record ids are not sealed under the realm key. `newest_entry_json` is the newest entry of the
  // push log the records matched. Throws for a view that cannot be kept so (changes still sealed,
  // review records, a change given twice).
  keep(newest_entry_json) {
    const ptr = this.#view();
    const entry = new Input(String(newest_entry_json));
    try {
      return takeBytes(wasm.tw_view_keep(ptr, entry.ptr, entry.len));
    } finally {
      entry.release();
    }
  }

  // Releases the view's memory.
  free() {
    if (this.__ptr === 0) return;
    if (views !== null) views.unregister(this);
    wasm.tw_view_free(this.__ptr);
    this.__ptr = 0;
  }
}

const keptViews = typeof FinalizationRegistry === 'function'
  ? new FinalizationRegistry((ptr) => { if (wasm !== null) wasm.tw_kept_free(ptr); })
  : null;

// A later visit's view of a private realm: what an earlier one kept (RealmView.keep, or this
// view's keep), extended by the record lines pushed since, checked and decrypted, and by the push
// log's entries from the kept one on, checked against them. It lists the newest page of changes and
// every file at the heads, as a RealmView of all the records would.
const keptToken = Symbol('KeptView');

export class KeptView {
  // Made by extend alone.
  constructor(token, ptr) {
    if (token !== keptToken) throw new TypeError('a KeptView is made by KeptView.extend');
    this.__ptr = ptr;
    if (keptViews !== null) keptViews.register(this, ptr, this);
  }

  // `state`: the kept bytes; `records`: the realm's record lines from the start of the kept state's
  // last line on (bytes); `log_json`: a push log document whose entries start at the kept entry.
  // Throws when the host's answers are refused or the state cannot be extended by them.
  static extend(state, entry_json, sealed_manifest, records, log_json) {
    loaded();
    const entry = new Input(String(entry_json));
    const manifest = new Input(String(sealed_manifest ?? ''));
    const log = new Input(String(log_json));
    let ptr;
    try {
      // Both written straight into texts the module takes over: the state runs to megabytes.
      const kept = recordsText(toBytes(state));
      const text = recordsText(records);
      ptr = wasm.tw_kept_extend(kept, entry.ptr, entry.len, manifest.ptr, manifest.len, text,
                                log.ptr, log.len);
    } finally {
      entry.release();
      manifest.release();
      log.release();
    }
    if (ptr === 0) takeResult(-1);
    return new KeptView(keptToken, ptr);
  }

  #view() {
    if (this.__ptr === 0) throw new Error('this KeptView has been freed');
    return this.__ptr;
  }

  // What this view keeps for the next visit.
  keep() {
    return takeBytes(wasm.tw_kept_keep(this.#view()));
  }

  // As RealmView's; only the newest page of changes is held.
  summary() {
    return takeResult(wasm.tw_kept_summary(this.#view()));
  }

  changes(first, count) {
    return takeResult(wasm.tw_kept_page(this.#view(), 0, first, count));
  }

  files(first, count) {
    return takeResult(wasm.tw_kept_page(this.#view(), 1, first, count));
  }

  reviews(first, count) {
    return takeResult(wasm.tw_kept_page(this.#view(), 2, first, count));
  }

  // The length of the last record line the view covers.
  lastLineLength() {
    return wasm.tw_kept_last_line(this.#view());
  }

  free() {
    if (this.__ptr === 0) return;
    if (keptViews !== null) keptViews.unregister(this);
    wasm.tw_kept_free(this.__ptr);
    this.__ptr = 0;
  }
}

export function device_generate() {
  loaded();
  return takeResult(wasm.tw_device_generate());
}

export function secret_public_key(secret) {
  return call(wasm.tw_secret_public_key, String(secret));
}

export function unwrap_grant(blob, secret) {
  return call(wasm.tw_unwrap_grant, String(blob), String(secret));
}

export function wrap_secret_prf(secret, prf_output) {
  return call(wasm.tw_wrap_secret_prf, String(secret), toBytes(prf_output));
}

export function unwrap_secret_prf(blob, prf_output) {
  return call(wasm.tw_unwrap_secret_prf, String(blob), toBytes(prf_output));
}

export function wrap_secret_passphrase(secret, passphrase) {
  return call(wasm.tw_wrap_secret_passphrase, String(secret), String(passphrase));
}

export function unwrap_secret_passphrase(blob, passphrase) {
  return call(wasm.tw_unwrap_secret_passphrase, String(blob), String(passphrase));
}
