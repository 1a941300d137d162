// Opens a private realm in the viewer of the private realm page, in headless Debian chromium over
// the real txq-web, and prints how long it took as one JSON line:
//   node bench/wasm/page_open.mjs WASM_DIR BASE_URL REPO_ID REALM_ID DEVICE_JSON GRANT_JSON
// BASE_URL is txq-web with accounts on, at the origin its accounts.json names. An account is made
// here with a virtual passkey, and the browser device (DEVICE_JSON, made by the module) is enrolled
// on it with a passphrase slot and its grant (GRANT_JSON) pasted, through the account routes, so
// that the page asks the host itself for them as a member's page does. Times: from the start of
// the page load to the rendered realm (page load, module load, unlock with the passkey, fetching
// the records, checking them, showing the newest changes), and from the unlock click to the
// rendered realm; of a second unlock on the same page, with the passphrase (the records held from
// the first); of an unlock with the passphrase after the page is loaded again (the records kept in
// the browser between visits), and of one with the passkey after one more load, each with the
// time from the start of its page load to the unlock offered; the first three also to the files
// at the heads, which the page shows once it has decrypted every change; and what the
// passphrase's key derivation alone takes in the page (part of every passphrase unlock).
// With PUSH_CMD, a shell command that pushes one more change to the realm, it is run after those
// visits and the page is loaded and unlocked with the passkey once more, as a member's next visit
// to a realm in use: the times from the start of that page load to the new change shown and to
// the files, every main-thread task over 50 ms from the unlock until the files are shown, and,
// with ACCESS_LOG (the proxy's access log, one "URI STATUS BYTES_SENT" line per answer), the bytes
// the host sent for that visit, the module's assets held by the browser's cache included. With
// ROUNDS set (default 1), as many such visits, each after a push of its own (PUSH_CMD must make a
// new change each time it runs); with CGIT_URL, each visit is followed by a load of that page
// (cgit's log page) with the cache off, so that the two sides take turns. Each figure of these
// visits is printed as a list, one a round.
//   node bench/wasm/page_open.mjs WASM_DIR BASE_URL REPO_ID REALM_ID DEVICE_JSON GRANT_JSON \
//     [PUSH_CMD [ACCESS_LOG [CGIT_URL]]]
import { execSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const [wasmDir, base, repoId, realmId, devicePath, grantPath, pushCmd, accessLog, cgitUrl] =
  process.argv.slice(2);
const rounds = Number(process.env.ROUNDS ?? 1);
const here = path.dirname(fileURLToPath(import.meta.url));
// The pinned playwright-core of the browser tests (scripts/setup.sh installs it).
const { chromium } = await import(pathToFileURL(
  path.join(here, '../../tests/web/node_modules/playwright-core/index.mjs')));
const tw = await import(pathToFileURL(path.join(wasmDir, 'tessal_wasm.js')));
await tw.default();

const device = JSON.parse(fs.readFileSync(devicePath, 'utf8'));
const grant = JSON.parse(fs.readFileSync(grantPath, 'utf8'));
const passphrase = 'bench passphrase';
const slot = { kind: 'passphrase', blob: tw.wrap_secret_passphrase(device.secret, passphrase) };

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'txq-bench-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const page = context.pages()[0] ?? await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  await cdp.send('WebAuthn.addVirtualAuthenticator', { options: {
    protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
    isUserVerified: true, hasPrf: true, automaticPresenceSimulation: true } });
  await page.goto(`${base}/account`);
  await page.fill('#name', 'bench');
  await page.click('#register');
  await page.waitForSelector('#logout');
  // The passkey's PRF output for the account's salt, as the account page asks it to enrol a device.
  const prf = await page.evaluate(async () => {
    const unb64 = (t) => Uint8Array.from(atob(t.replace(/-/g, '+').replace(/_/g, '/')),
                                         (c) => c.charCodeAt(0));
    const p = (await (await fetch('/account/device', { headers: keyHeaders() })).json()).prf[0];
    const got = await navigator.credentials.get({ publicKey: {
      challenge: crypto.getRandomValues(new Uint8Array(32)),
      allowCredentials: [{ type: 'public-key', id: unb64(p.credential_id) }],
      userVerification: 'required', extensions: { prf: { eval: { first: unb64(p.prf_salt) } } } } });
    return { id: got.id,
             first: [...new Uint8Array(got.getClientExtensionResults().prf.results.first)] };
  });
  const slots = [slot, { kind: 'prf', credential_id: prf.id,
                         blob: tw.wrap_secret_prf(device.secret, Uint8Array.from(prf.first)) }];
  const posted = await page.evaluate(async ({ device, slots, grant }) => {
    const post = (url, body) => fetch(url, { method: 'POST', body: JSON.stringify(body),
      headers: { 'Content-Type': 'application/json', ...keyHeaders() } }).then((r) => r.status);
    return [await post('/account/device', { public_key: device.public_key,
                                            recipient_id: device.recipient_id, slots }),
            await post('/account/grant', grant)];
  }, { device, slots, grant });
  if (posted.some((status) => status !== 200)) throw new Error(`account routes answered ${posted}`);
  // The moment the page offers the unlock, from the start of its navigation, timed in the page, and
  // every long task from its start.
  await page.addInitScript(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        window.longTasks.push({ start: e.startTime, ms: Math.round(e.duration) });
      }
    }).observe({ type: 'longtask', buffered: true });
    // The passkey ceremonies, for the timeline below.
    window.ceremonies = [];
    const get = navigator.credentials.get.bind(navigator.credentials);
    navigator.credentials.get = async (options) => {
      const started = performance.now();
      try {
        return await get(options);
      } finally {
        window.ceremonies.push({ start: started, end: performance.now() });
      }
    };
    new MutationObserver(() => {
      const controls = document.getElementById('unlock-controls');
      if (window.offeredAt === undefined && controls !== null && !controls.hidden) {
        window.offeredAt = performance.now();
      }
    }).observe(document, { subtree: true, childList: true, attributes: true });
  });
  // Loads the realm page and unlocks it: when the page load started and the unlock was offered,
  // pressed and the realm shown, and when the files were shown (Date.now() each). The unlock is
  // pressed and the realm's frame timed in the page, so that the times are the page's own (a page
  // that is busy right after showing the realm would keep a check from here waiting).
  const loadAndUnlock = async (button = '#unlock-pass-btn') => {
    const load = Date.now();
    await page.goto(`${base}/repo/${repoId}/realm/${realmId}`);
    await page.waitForSelector('#unlock-controls', { state: 'visible' });
    const controls = load + await page.evaluate(() => window.offeredAt);
    await page.fill('#unlock-pass', passphrase);
    const unlock = await page.evaluate((button) => {
      const pv = document.getElementById('pv');
      window.shownAt = new Promise((resolve) => new MutationObserver(() => {
        if (!pv.hidden) requestAnimationFrame(() => resolve(performance.timeOrigin + performance.now()));
      }).observe(pv, { attributes: true }));
      const pressed = performance.timeOrigin + performance.now();
      document.querySelector(button).click();
      return pressed;
    }, button);
    await page.waitForSelector('#pv', { state: 'visible', timeout: 600000 });
    const done = await page.evaluate(() => window.shownAt);
    await page.waitForSelector('#pv-tree table', { timeout: 600000 });
    return { load, controls, unlock, done, files: Date.now() };
  };
  // The next visit after one more push: loaded, unlocked with the passkey, timed to the newest
  // change listed (the count under the list one more than `before`) and to the files, each the
  // moment the page draws it.
  const visitAfterPush = async (before) => {
    execSync(pushCmd, { stdio: ['ignore', 'ignore', 'inherit'], shell: '/bin/bash' });
    const logFrom = accessLog ? fs.statSync(accessLog).size : 0;
    await page.goto(`${base}/repo/${repoId}/realm/${realmId}`);
    await page.waitForSelector('#unlock-controls', { state: 'visible' });
    const controls = await page.evaluate(() => window.offeredAt);
    const clicked = await page.evaluate((want) => {
      const at = (ready) => new Promise((resolve) => {
        const seen = () => {
          if (!ready()) return false;
          resolve(performance.now());
          return true;
        };
        const watch = new MutationObserver(() => seen() && watch.disconnect());
        watch.observe(document.getElementById('pv'), { subtree: true, childList: true,
                                                       characterData: true, attributes: true });
      });
      window.newestAt = at(() => {
        const pages = document.querySelector('#pv-changes .pages');
        return pages !== null && pages.textContent.includes(' of ' + want + ' ');
      });
      window.filesAt = at(() => document.querySelector('#pv-tree table') !== null);
      // Pressed in the page, as above: the driver's own way to the button (its checks that the
      // button can take a click, up to seconds on a loaded machine) is not the page's.
      const pressed = performance.now();
      document.getElementById('unlock-prf').click();
      return pressed;
    }, before + 1);
    const newest = await page.evaluate(() => window.newestAt);
    const files = await page.evaluate(() => window.filesAt);
    // A task that ends as the files are drawn is reported a moment later.
    await page.waitForTimeout(300);
    const tasks = await page.evaluate((from) => window.longTasks.filter((t) => t.start >= from),
                                      clicked);
    if (process.env.VIEWER_TIMELINE) {
      await writeTimeline(process.env.VIEWER_TIMELINE, { clicked, newest, files });
    }
    let bytes = null;
    if (accessLog) {
      bytes = fs.readFileSync(accessLog, 'utf8').slice(logFrom).split('\n')
        .filter((line) => line !== '')
        .reduce((sum, line) => sum + Number(line.split(' ').at(-1)), 0);
    }
    // The member's part (finding the button, the authenticator) aside: the page load to the
    // unlock offered, then the unlock to what is shown.
    return { newest: (controls + newest - clicked) / 1000, files: (controls + files - clicked) / 1000,
             tasks: tasks.map((t) => t.ms), bytes };
  };
  // cgit's log page loaded in a page of its own with the cache off, as bench/web_chromium.mjs
  // loads it: from the start of the navigation to the end of its load event.
  let cgitPage = null;
  const cgitLoaded = async () => {
    if (cgitPage === null) {
      cgitPage = await context.newPage();
      const devtools = await context.newCDPSession(cgitPage);
      await devtools.send('Network.enable');
      await devtools.send('Network.setCacheDisabled', { cacheDisabled: true });
      // A browser's first loads are slower whatever they load.
      for (let i = 0; i < 2; i++) await cgitPage.goto(cgitUrl, { waitUntil: 'load' });
    }
    await cgitPage.goto(cgitUrl, { waitUntil: 'load' });
    return cgitPage.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd / 1000);
  };
  // ROUNDS such visits, each after a push of its own; with CGIT_URL, each followed by a load of
  // cgit's log page, so that the two sides take turns.
  const afterPushes = async (before) => {
    const out = { after_push_newest_s: [], after_push_files_s: [], after_push_long_tasks_ms: [],
                  after_push_bytes: [], cgit_log_loaded_s: [] };
    for (let round = 0; round < rounds; round++) {
      const visit = await visitAfterPush(before + round);
      out.after_push_newest_s.push(visit.newest);
      out.after_push_files_s.push(visit.files);
      out.after_push_long_tasks_ms.push(...visit.tasks);
      out.after_push_bytes.push(visit.bytes);
      if (cgitUrl) out.cgit_log_loaded_s.push(await cgitLoaded());
    }
    return out;
  };
  // With VIEWER_TIMELINE set, the visit after the push is written there as a timeline, in
  // milliseconds from the start of its navigation: the page's own timing, every fetch of the page
  // and of its viewer worker (start, first byte, end, bytes), the passkey ceremony, the unlock
  // offered and pressed, and the newest change and the files shown.
  let viewerWorker = null;
  page.on('worker', (w) => {
    if (w.url().includes('viewer_worker')) viewerWorker = w;
  });
  const writeTimeline = async (file, shown) => {
    const entries = () => ({
      origin: performance.timeOrigin,
      resources: performance.getEntriesByType('resource').map((r) => ({
        url: r.name, start: r.startTime, first: r.responseStart, end: r.responseEnd,
        bytes: r.transferSize })),
    });
    const inPage = await page.evaluate(entries);
    const inWorker = viewerWorker ? await viewerWorker.evaluate(entries) : null;
    const nav = await page.evaluate(() => performance.getEntriesByType('navigation')[0].toJSON());
    const extra = await page.evaluate(() => ({ ceremonies: window.ceremonies,
                                               offered: window.offeredAt }));
    const rows = [];
    for (const k of ['fetchStart', 'requestStart', 'responseStart', 'responseEnd',
                     'domInteractive', 'domContentLoadedEventEnd', 'loadEventEnd']) {
      rows.push([nav[k], 'page ' + k]);
    }
    const at = (side, shift) => {
      for (const r of side.resources) {
        const url = r.url.replace(/^https?:\/\/[^/]*/, '').replace(/\/repo\/[^/]*\/realm\/[^/]*/, '');
        rows.push([r.start + shift, `fetch ${url} (${r.bytes} B): first byte +` +
                   `${(r.first - r.start).toFixed(1)}, end +${(r.end - r.start).toFixed(1)}`]);
      }
    };
    at(inPage, 0);
    if (inWorker) at(inWorker, inWorker.origin - inPage.origin);
    for (const c of extra.ceremonies) rows.push([c.start, `passkey ceremony, ${(c.end - c.start).toFixed(1)} ms`]);
    rows.push([extra.offered, 'unlock offered'], [shown.clicked, 'unlock pressed'],
              [shown.newest, 'newest change shown'], [shown.files, 'files shown']);
    rows.sort((a, b) => a[0] - b[0]);
    fs.writeFileSync(file, rows.map(([t, what]) => `${t.toFixed(1).padStart(8)}  ${what}`).join('\n') + '\n');
  };
  const started = Date.now();
  const { unlock, done, files } = await loadAndUnlock('#unlock-prf');
  // The changes are shown a page at a time; the line under the table counts them all.
  const listed = await page.$eval('#pv-changes', (box) => {
    const pages = box.querySelector('.pages');
    return pages ? Number(/of (\d+)/.exec(pages.textContent)[1])
      : box.querySelectorAll('tr').length - 1;
  });
  // Unlocked again on the same page: the viewer holds the records it checked and fetches and
  // checks only what it has not seen (nothing here). With nothing new it leaves the shown view
  // as it is, so the files are shown when the note clears; a view drawn again shows a new table.
  const again = await page.evaluate(() => new Promise((resolve) => {
    const note = document.getElementById('note');
    const tree = document.getElementById('pv-tree');
    let busy = false;
    let shown = null;
    const started = performance.now();
    const seconds = () => (performance.now() - started) / 1000;
    const before = tree.querySelector('table');
    new MutationObserver(() => {
      if (note.textContent !== '') busy = true;
      else if (busy && shown === null) {
        shown = seconds();
        // Two frames later: a view left as it was keeps its table; a new one has been drawn.
        requestAnimationFrame(() => requestAnimationFrame(() => {
          if (tree.querySelector('table') === before) resolve({ shown, files: shown });
        }));
      }
    }).observe(note, { childList: true, characterData: true, subtree: true });
    new MutationObserver(() => {
      const table = tree.querySelector('table');
      if (table !== null && table !== before && shown !== null) resolve({ shown, files: seconds() });
    }).observe(tree, { childList: true, subtree: true });
    document.getElementById('unlock-pass-btn').click();
  }));
  // Loaded again and unlocked: the page reads back the record lines this browser kept between
  // visits and fetches only those after them (none here), then opens them as the first time did.
  const reload = await loadAndUnlock();
  // And once more with the passkey: no key derivation, the authenticator's answer at once.
  const passkey = await loadAndUnlock('#unlock-prf');
  const kdf = await page.evaluate(async ({ slot, passphrase }) => {
    const tw = await import('/assets/tessal_wasm.js');
    await tw.default();
    const started = performance.now();
    tw.unwrap_secret_passphrase(slot, passphrase);
    return (performance.now() - started) / 1000;
  }, { slot: slot.blob, passphrase });
  const afterPush = pushCmd ? await afterPushes(listed) : {};
  console.log(JSON.stringify({ ...afterPush, changes: listed, load_to_rendered_s: (done - started) / 1000,
                               load_to_files_s: (files - started) / 1000,
                               unlock_to_rendered_s: (done - unlock) / 1000,
                               unlock_again_s: again.shown, unlock_again_files_s: again.files,
                               reload_unlock_s: (reload.done - reload.unlock) / 1000,
                               reload_controls_s: (reload.controls - reload.load) / 1000,
                               passkey_unlock_s: (passkey.done - passkey.unlock) / 1000,
                               passkey_controls_s: (passkey.controls - passkey.load) / 1000,
                               reload_unlock_files_s: (reload.files - reload.unlock) / 1000,
                               passphrase_kdf_s: kdf }));
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
