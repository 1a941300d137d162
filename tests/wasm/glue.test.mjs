// The glue's loading: every export refuses until the module is loaded, initSync loads it from its
// bytes, and a second initialisation keeps the first.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';

const WASM_DIR = process.env.TXQ_WASM_DIR;
const tw = await import(pathToFileURL(path.join(WASM_DIR, 'tessal_wasm.js')));

test('exports refuse before initialisation, then work after initSync', async () => {
  assert.throws(() => tw.device_generate(), { message: /not initialised/ });
  assert.throws(() => new tw.RealmView('', '{}', ''), { message: /not initialised/ });
  const bytes = fs.readFileSync(path.join(WASM_DIR, 'tessal_wasm_bg.wasm'));
  const exports = tw.initSync({ module: bytes });
  assert.equal(await tw.default(), exports, 'a second initialisation keeps the first');
  const device = JSON.parse(tw.device_generate());
  assert.match(device.recipient_id, /^device-[0-9a-f]{16}$/);
});

test('the module and glue stay within their size budget', () => {
  const size = (name) => fs.statSync(path.join(WASM_DIR, name)).size;
  const total = size('tessal_wasm_bg.wasm') + size('tessal_wasm.js');
  assert.ok(total <= 1.5 * 1024 * 1024, `module and glue are ${total} bytes`);
});
