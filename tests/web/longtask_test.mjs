// The private realm page stays responsive while the viewer opens a realm, in real headless Debian
// chromium over the real txq-web: every main-thread task the browser reports as long (its
// PerformanceObserver 'longtask' entries, tasks over 50 ms) is counted from the unlock until the
// files are shown, on a first visit and on a later visit after a push (the viewer then reads
// what it kept, fetches what was pushed since and decrypts every change before it knows the files).
// There must be none: the realm has enough changes that opening and decrypting it on the page's
// thread took tasks of several hundred milliseconds. The files and the newest change must be shown
// as the native client has them. How long each visit took to show the newest changes and the files
// is printed, not judged.
//
//   node longtask_test.mjs SHOT_DIR   (TXQ_BIN, TXQ_SERVE_BIN, TXQ_WEB_BIN, TXQ_WASM_DIR and
//                                      MAKE_HISTORY_BIN set; TXQ_LONGTASK_CHANGES, default 3000)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { WASM_DIR, grantLine, makeDir, makeRealm, txq } from '../wasm/fixture.mjs';
import { launchChromium } from './chromium.mjs';
import { startAccountsWeb } from './host.mjs';

const shotDir = process.argv[2];
assert.ok(shotDir && process.env.TXQ_WEB_BIN && process.env.MAKE_HISTORY_BIN,
          'usage: node longtask_test.mjs SHOT_DIR (TXQ_WEB_BIN, MAKE_HISTORY_BIN)');
fs.mkdirSync(shotDir, { recursive: true });
const changes = Number(process.env.TXQ_LONGTASK_CHANGES ?? 3000);

const tw = await import(pathToFileURL(path.join(WASM_DIR, 'tessal_wasm.js')));
await tw.default();

const root = makeDir();
let web = null;
let browser = null;
try {
  const realm = makeRealm(root);
  const made = execFileSync(process.env.MAKE_HISTORY_BIN,
                            [realm.repo, '0', String(changes), '200', 'secrets'], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, HOME: root, TXQ_KEYRING_FILE: path.join(root, 'keyring.json'),
           TXQ_KEYCHAIN_IDENTITY: path.join(root, 'id_owner'), TXQ_DEVICE_AUTOENROLL: '0' },
  });
  txq(root, realm.repo, ['push']);
  // The newest change, as the native client recorded it.
  const newestMade = made.match(/^newest=(\S+)$/m)[1];
  const newestOf = (file) => JSON.parse(txq(root, realm.repo, ['--json', 'log', '--realm',
                                                                'secrets', '--path', file]))
    .changes.at(-1).id;

  const device = JSON.parse(tw.device_generate());
  const passphrase = 'longtask passphrase';
  const answer = JSON.stringify({
    device: { public_key: device.public_key,
              slots: [{ kind: 'passphrase',
                        blob: tw.wrap_secret_passphrase(device.secret, passphrase) }] },
    prf: [],
    grants: [{ realm_id: realm.realmId, blob: grantLine(root, realm.repo, device.public_key).blob }],
  });

  let base;
  ({ web, base } = await startAccountsWeb(realm.server));
  const realmUrl = `${base}/repo/${realm.repoId}/realm/${realm.realmId}`;
  browser = await launchChromium({ width: 1280, height: 900 });
  const page = browser.context.pages()[0] ?? await browser.context.newPage();
  const failures = [];
  page.on('pageerror', (e) => failures.push(`page error: ${e.message}`));
  await page.route('**/account/device', (route) => route.fulfill({
    status: 200, contentType: 'application/json', body: answer }));
  // Installed before any script of the page runs, so that no long task of the visit is missed.
  await page.addInitScript(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        window.longTasks.push({ start: Math.round(e.startTime), ms: Math.round(e.duration) });
      }
    }).observe({ type: 'longtask', buffered: true });
  });

  // One visit: the page loaded afresh and unlocked; the long tasks from the unlock until the files
  // are shown, and when (ms after the navigation) the newest change and the files appeared.
  const visit = async (label, want, fileCount) => {
    await page.goto(realmUrl);
    await page.waitForSelector('#unlock-controls', { state: 'visible' });
    await page.fill('#unlock-pass', passphrase);
    const clicked = await page.evaluate(() => performance.now());
    await page.click('#unlock-pass-btn');
    const shownAt = await page.waitForFunction((first) => {
      const code = document.querySelector('#pv-changes td code');
      return code?.textContent === first ? performance.now() : false;
    }, want, { timeout: 300000, polling: 10 }).then((h) => h.jsonValue());
    const filesAt = await page.waitForFunction(
      () => document.querySelector('#pv-tree table') !== null ? performance.now() : false,
      null, { timeout: 300000, polling: 10 }).then((h) => h.jsonValue());
    // A task that ends as the files are drawn is reported a moment later. Counted from the unlock:
    // what the page does before it (the browser laying out a page it has just loaded) is not the
    // viewer's work.
    await page.waitForTimeout(300);
    const tasks = await page.evaluate((from) => window.longTasks.filter((t) => t.start >= from),
                                      clicked);
    const files = await page.$$eval('#pv-tree td a', (as) => as.map((a) => a.textContent));
    const counted = await page.textContent('#pv-tree .pages');
    console.log(`longtask: ${label}: newest changes ${Math.round(shownAt)} ms, files ` +
                `${Math.round(filesAt)} ms after the navigation (unlock clicked at ` +
                `${Math.round(clicked)} ms); long tasks ${JSON.stringify(tasks)}`);
    assert.equal(await page.textContent('#note'), '', label);
    assert.equal(files[0], 'hist/f000.txt', label);
    assert.ok(counted.startsWith(`1\u2013100 of ${fileCount} `), `${label}: ${counted}`);
    await page.screenshot({ path: path.join(shotDir, label.replace(/[^a-z]+/g, '-') + '.png') });
    return tasks;
  };

  const first = await visit('first visit', newestMade.slice(0, 16), 203);
  fs.writeFileSync(path.join(realm.repo, 'later.txt'), 'later\n');
  txq(root, realm.repo, ['record', '-m', 'Later', '--realm', 'secrets', 'later.txt']);
  txq(root, realm.repo, ['push']);
  const later = await visit('later visit after a push', newestOf('later.txt').slice(0, 16), 204);
  assert.deepEqual({ first, later }, { first: [], later: [] }, 'main-thread tasks over 50 ms');
  assert.deepEqual(failures, []);
  console.log(`longtask: no main-thread task over 50 ms at ${changes} changes`);
} finally {
  if (browser !== null) await browser.close();
  if (web !== null) web.kill();
  fs.rmSync(root, { recursive: true, force: true });
}
