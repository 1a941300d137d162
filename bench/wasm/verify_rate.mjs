// Ed25519 verifications per second in Node.js: the browser module's build (its verify bench, run
// under node:wasi) and, when bench/wasm/node_modules holds it, @noble/curves, each over 64
// messages of 300 bytes under 4 keys for about a second. Prints two JSON lines, the module's and
// noble's (null when it is not installed).
//   node bench/wasm/verify_rate.mjs WASM_DIR
import fs from 'node:fs';
import path from 'node:path';
import { WASI } from 'node:wasi';

const wasmDir = process.argv[2];
const out = {};

const wasi = new WASI({ version: 'preview1', args: [], env: {}, stdout: 1 });
const bench = fs.readFileSync(path.join(wasmDir, 'tessal_wasm_verify_bench.wasm'));
const { instance } = await WebAssembly.instantiate(bench, {
  wasi_snapshot_preview1: wasi.wasiImport,
});
wasi.start(instance);  // prints {"verify_per_second":N}

try {
  const { ed25519 } = await import('@noble/curves/ed25519.js');
  const items = [];
  for (let k = 0; k < 4; k++) {
    const { secretKey, publicKey } = ed25519.keygen();
    for (let m = 0; m < 16; m++) {
      const message = new Uint8Array(300).fill(k * 16 + m);
      items.push([ed25519.sign(message, secretKey), message, publicKey]);
    }
  }
  let done = 0;
  const started = performance.now();
  while (performance.now() - started < 1000) {
    for (const [signature, message, publicKey] of items) {
      if (!ed25519.verify(signature, message, publicKey)) throw new Error('noble: bad signature');
    }
    done += items.length;
  }
  out.noble_verify_per_second = Math.round(done / ((performance.now() - started) / 1000));
} catch (e) {
  if (e.code !== 'ERR_MODULE_NOT_FOUND') throw e;
  out.noble_verify_per_second = null;
}
console.log(JSON.stringify(out));
