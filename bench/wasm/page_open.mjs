// Opens a private realm in the viewer of the private realm page, in headless Debian chromium over
// the real txq-web, and prints how long it took as one JSON line:
//   node bench/wasm/page_open.mjs WASM_DIR BASE_URL REPO_ID REALM_ID DEVICE_JSON GRANT_JSON
// The browser device (DEVICE_JSON, made by the module) gets a passphrase slot here; the account's
// device answer is given to the page by this script, as the account routes will give it. Times:
// from the start of the page load to the rendered realm (page load, module load, unlock, fetching
// the records, checking them, showing the newest changes), from the unlock click to the rendered
// realm, of a second unlock on the same page (the records held from the first), and of an unlock
// after the page is loaded again (the records kept in the browser between visits); each also to
// the files at the heads, which the page shows once it has decrypted every change; and what the
// passphrase's key derivation alone takes in the page (part of every passphrase unlock).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const [wasmDir, base, repoId, realmId, devicePath, grantPath] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
// The pinned playwright-core of the browser tests (scripts/setup.sh installs it).
const { chromium } = await import(pathToFileURL(
  path.join(here, '../../tests/web/node_modules/playwright-core/index.mjs')));
const tw = await import(pathToFileURL(path.join(wasmDir, 'tessal_wasm.js')));
await tw.default();

const device = JSON.parse(fs.readFileSync(devicePath, 'utf8'));
const grant = JSON.parse(fs.readFileSync(grantPath, 'utf8'));
const passphrase = 'bench passphrase';
const answer = {
  device: { public_key: device.public_key,
            slots: [{ kind: 'passphrase',
                      blob: tw.wrap_secret_passphrase(device.secret, passphrase) }] },
  prf: [],
  grants: [{ realm_id: realmId, blob: grant.blob }],
};

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'txq-bench-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const page = context.pages()[0] ?? await context.newPage();
  await page.route('**/account/device', (route) => route.fulfill({
    status: 200, contentType: 'application/json', body: JSON.stringify(answer) }));
  // Loads the realm page and unlocks it: when the unlock was pressed, the realm shown and the
  // files shown (Date.now() each).
  const loadAndUnlock = async () => {
    const load = Date.now();
    await page.goto(`${base}/repo/${repoId}/realm/${realmId}`);
    await page.waitForSelector('#unlock-controls', { state: 'visible' });
    const controls = Date.now();
    await page.fill('#unlock-pass', passphrase);
    // When the realm is shown: the frame in which the page first shows it, timed in the page (a
    // page that is busy right after it would keep a check from here waiting).
    await page.evaluate(() => {
      const pv = document.getElementById('pv');
      window.shownAt = new Promise((resolve) => new MutationObserver(() => {
        if (!pv.hidden) requestAnimationFrame(() => resolve(performance.timeOrigin + performance.now()));
      }).observe(pv, { attributes: true }));
    });
    const unlock = Date.now();
    await page.click('#unlock-pass-btn');
    await page.waitForSelector('#pv', { state: 'visible', timeout: 600000 });
    const done = await page.evaluate(() => window.shownAt);
    await page.waitForSelector('#pv-tree table', { timeout: 600000 });
    return { load, controls, unlock, done, files: Date.now() };
  };
  const started = Date.now();
  const { unlock, done, files } = await loadAndUnlock();
  // The changes are shown a page at a time; the line under the table counts them all.
  const listed = await page.$eval('#pv-changes', (box) => {
    const pages = box.querySelector('.pages');
    return pages ? Number(/of (\d+)/.exec(pages.textContent)[1])
      : box.querySelectorAll('tr').length - 1;
  });
  // Unlocked again on the same page: the viewer holds the records it checked and fetches and
  // checks only what it has not seen (nothing here), but decrypts every change again.
  const again = await page.evaluate(() => new Promise((resolve) => {
    const note = document.getElementById('note');
    const tree = document.getElementById('pv-tree');
    let busy = false;
    let shown = null;
    const started = performance.now();
    const seconds = () => (performance.now() - started) / 1000;
    new MutationObserver(() => {
      if (note.textContent !== '') busy = true;
      else if (busy && shown === null) shown = seconds();
    }).observe(note, { childList: true, characterData: true, subtree: true });
    // The files box shows a table of its own once the files are known again.
    const before = tree.querySelector('table');
    new MutationObserver(() => {
      const table = tree.querySelector('table');
      if (table !== null && table !== before && shown !== null) resolve({ shown, files: seconds() });
    }).observe(tree, { childList: true, subtree: true });
    document.getElementById('unlock-pass-btn').click();
  }));
  // Loaded again and unlocked: the page reads back the record lines this browser kept between
  // visits and fetches only those after them (none here), then opens them as the first time did.
  const reload = await loadAndUnlock();
  const kdf = await page.evaluate(async ({ slot, passphrase }) => {
    const tw = await import('/assets/tessal_wasm.js');
    await tw.default();
    const started = performance.now();
    tw.unwrap_secret_passphrase(slot, passphrase);
    return (performance.now() - started) / 1000;
  }, { slot: answer.device.slots[0].blob, passphrase });
  console.log(JSON.stringify({ changes: listed, load_to_rendered_s: (done - started) / 1000,
                               load_to_files_s: (files - started) / 1000,
                               unlock_to_rendered_s: (done - unlock) / 1000,
                               unlock_again_s: again.shown, unlock_again_files_s: again.files,
                               reload_unlock_s: (reload.done - reload.unlock) / 1000,
                               reload_controls_s: (reload.controls - reload.load) / 1000,
                               reload_unlock_files_s: (reload.files - reload.unlock) / 1000,
                               passphrase_kdf_s: kdf }));
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
