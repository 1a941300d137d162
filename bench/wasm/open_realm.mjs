// Opens a realm in the browser module the way the viewer page does, and reports how long it took
// and what memory it needed: node bench/wasm/open_realm.mjs WASM_DIR RECORDS ENTRY MANIFEST
// (RECORDS: the realm's segment file; ENTRY: the realm key entry; MANIFEST: the sealed manifest,
// possibly empty). Prints one JSON line.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [wasmDir, recordsPath, entryPath, manifestPath] = process.argv.slice(2);
const tw = await import(pathToFileURL(path.join(wasmDir, 'tessal_wasm.js')));
const wasm = await tw.default();

const records = fs.readFileSync(recordsPath);
const entry = fs.readFileSync(entryPath, 'utf8');
const manifest = fs.readFileSync(manifestPath, 'utf8').trim();
const rssBefore = process.memoryUsage().rss;
const started = performance.now();
// As the page does: the bytes as fetched, then what it shows first (the summary, the first page of
// changes and of files).
const view = new tw.RealmView(records, entry, manifest);
const summary = JSON.parse(view.summary());
JSON.parse(view.changes(0, 100));
JSON.parse(view.files(0, 100));
const seconds = (performance.now() - started) / 1000;
console.log(JSON.stringify({
  changes: summary.changes,
  seconds: Number(seconds.toFixed(3)),
  // Module memory never shrinks, so its size now is its peak.
  module_memory_mb: Number((wasm.memory.buffer.byteLength / 1048576).toFixed(1)),
  records_mb: Number((records.length / 1048576).toFixed(1)),
  rss_growth_mb: Number(((process.memoryUsage().rss - rssBefore) / 1048576).toFixed(1)),
}));
view.free();
