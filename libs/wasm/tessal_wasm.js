// Script glue of the browser module tessal_wasm: loads tessal_wasm_bg.wasm (the record library
// compiled to WebAssembly) and offers its functions to the pages with strings in and out. Every
// failure is thrown as an Error whose message is the module's own text.
//
// The module asks its host for little: random bytes (crypto.getRandomValues), and a place for the
// rare message it prints before an internal error stops it. Keys, passphrases and plaintext stay
// in the page and in module memory; nothing here sends anything anywhere.
//
// The same script is the script of the page's workers (RealmView.open): run in a worker, it
// instantiates the module the page compiled and checks the signatures of the record lines it is
// sent. A worker is given no key.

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

// The bytes of the module binary at a URL: fetched in a browser, read from disk for a file URL
// under Node.js, whose fetch does not read files.
async function fetchBytes(url) {
  if (url.protocol === 'file:') {
    const fs = await import('node:fs/promises');
    return fs.readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error('failed to load ' + url + ': ' + response.status);
  return response.arrayBuffer();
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

// Loads and instantiates tessal_wasm_bg.wasm from the directory of this script, or from the
// module source given: a URL or its text, a Response, the module's bytes, or a compiled module.
// Must finish before any other call.
export default async function init(moduleOrPath) {
  if (wasm !== null) return wasm;
  await findRandomSource();
  let source = unwrapArgument(await moduleOrPath);
  if (source === undefined) source = new URL('tessal_wasm_bg.wasm', import.meta.url);
  if (typeof source === 'string') source = new URL(source, import.meta.url);
  if (source instanceof URL) source = await fetchBytes(source);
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
// input that may run to many megabytes is copied once.
function recordsText(records) {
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

const views = typeof FinalizationRegistry === 'function'
  ? new FinalizationRegistry((ptr) => { if (wasm !== null) wasm.tw_view_free(ptr); })
  : null;

// Workers at the most, and the least text worth a worker of its own: below it, starting one costs
// more than the checks it would take over.
const kMaxWorkers = 8;
const kPartChars = 1 << 18;

function defaultWorkers(chars) {
  if (typeof Worker !== 'function' || typeof navigator === 'undefined') return 0;
  return Math.min(navigator.hardwareConcurrency || 1, kMaxWorkers, Math.floor(chars / kPartChars));
}

// The records cut at line ends into at most `count` parts of about the same length.
function recordParts(records, count) {
  const parts = [];
  let start = 0;
  for (let i = 1; i <= count && start < records.length; i++) {
    let end = records.length;
    if (i < count) {
      const cut = records.indexOf('\n', Math.max(start, Math.floor((records.length * i) / count)));
      if (cut >= 0) end = cut + 1;
    }
    parts.push(records.slice(start, end));
    start = end;
  }
  return parts;
}

// The ids of the changes whose signatures verify, over record lines, in this instance.
function verifiedChangeIds(records) {
  loaded();
  return takeResult(wasm.tw_verified_change_ids(recordsText(records)));
}

// verifiedChangeIds over the records, a part in each of `count` workers. A worker that does not
// start, fails or is refused by the page's policy answers nothing, and the view checks that part's
// changes itself.
function verifiedInWorkers(records, count) {
  if (compiled === null) return Promise.resolve('');
  return Promise.all(recordParts(records, count).map((part) => new Promise((resolve) => {
    let worker;
    try {
      worker = new Worker(import.meta.url, { type: 'module', name: 'tessal_wasm' });
    } catch (_) {
      resolve('');
      return;
    }
    const done = (ids) => {
      worker.terminate();
      resolve(ids);
    };
    worker.onmessage = ({ data }) => done(typeof data?.ids === 'string' ? data.ids : '');
    worker.onerror = () => done('');
    worker.onmessageerror = () => done('');
    worker.postMessage({ module: compiled, records: part });
  }))).then((answers) => answers.join(''));
}

if (typeof WorkerGlobalScope === 'function' && globalThis instanceof WorkerGlobalScope) {
  globalThis.onmessage = async ({ data }) => {
    try {
      await init(data.module);
      globalThis.postMessage({ ids: verifiedChangeIds(String(data.records)) });
    } catch (e) {
      globalThis.postMessage({ error: e && e.message ? e.message : String(e) });
    }
  };
}

// A private realm opened in module memory: the realm's record lines as the records route serves
// them, the realm key entry that unwrap_grant gave, and the realm's sealed manifest (may be empty).
// `verified_ids` is for RealmView.open: the ids its workers found verified; the view checks every
// other change itself.
export class RealmView {
  constructor(records_text, entry_json, sealed_manifest, verified_ids) {
    loaded();
    const records = recordsText(String(records_text));
    const entry = new Input(String(entry_json));
    const manifest = new Input(String(sealed_manifest ?? ''));
    const verified = new Input(String(verified_ids ?? ''));
    let ptr;
    try {
      ptr = wasm.tw_view_open(records, entry.ptr, entry.len, manifest.ptr, manifest.len,
                              verified.ptr, verified.len);
    } finally {
      entry.release();
      manifest.release();
      verified.release();
    }
    if (ptr === 0) takeResult(-1);
    this.__ptr = ptr;
    if (views !== null) views.register(this, ptr, this);
  }

  // The constructor's view with the signature checks of the changes, most of its work, spread
  // over Web Workers that each run this module over a part of the records. What is checked and
  // the answer are the constructor's: a change no worker vouched for is checked in the view, in
  // log order, so a change that does not verify is refused with the same message either way.
  // `workers`: how many (by default one a processor, at most 8, none for a small realm); with
  // fewer than two, or where there are no workers, the view is opened on this thread alone. The
  // view's `checkedInWorkers` counts the changes the workers vouched for.
  static async open(records_text, entry_json, sealed_manifest, { workers } = {}) {
    loaded();
    const records = String(records_text);
    const count = Math.min(workers ?? defaultWorkers(records.length), kMaxWorkers);
    const verified = count >= 2 && typeof Worker === 'function'
      ? await verifiedInWorkers(records, count) : '';
    const view = new RealmView(records, entry_json, sealed_manifest, verified);
    view.checkedInWorkers = verified.split('\n').length - 1;
    return view;
  }

  #view() {
    if (this.__ptr === 0) throw new Error('this RealmView has been freed');
    return this.__ptr;
  }

  // The overview JSON text.
  overview() {
    const ptr = this.#view();
    return takeResult(wasm.tw_view_overview(ptr));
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
  // text {"entries": N, "problem": text or null}.
  checkPushLog(log_json) {
    const ptr = this.#view();
    return call((p, n) => wasm.tw_view_check_push_log(ptr, p, n), String(log_json));
  }

  // Releases the view's memory.
  free() {
    if (this.__ptr === 0) return;
    if (views !== null) views.unregister(this);
    wasm.tw_view_free(this.__ptr);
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
