// The whole road of a member in a real browser: headless Debian chromium (playwright-core) with a
// CDP virtual authenticator whose passkeys have PRF, against the real txq-web over a server root
// that the real txq pushed to through the real txq-serve.
//
// On the account page the member creates an account with a passkey, links the clone's verify key,
// and enrols the browser device with a PRF slot and a passphrase slot; the realm owner grants the
// device from the command line, naming the member's key (`txq keychain grant --recipient KEY.pub
// --device-pubkey … --custody browser-device --export`); the member pastes the grant, opens the private realm page, unlocks with the passkey,
// reads the files and the changes, reloads and unlocks with the passphrase. Signed out, a device
// without a grant, a grant for another realm, a wrong passphrase, a passkey without a PRF slot and
// an account whose passkey has no PRF each show their note. Every request the pages make is
// captured: none carries the device secret, the passphrase, the PRF output, the realm key or any
// plaintext of the realm.
//
//   node road_test.mjs SHOT_DIR      (TXQ_BIN, TXQ_SERVE_BIN, TXQ_WEB_BIN, TXQ_WASM_DIR set)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { WASM_DIR, grantLine, makeDir, makeRealm, txq } from '../wasm/fixture.mjs';
import { launchChromium } from './chromium.mjs';
import { routePushLog, startAccountsWeb } from './host.mjs';

const shotDir = process.argv[2];
const TXQ_WEB = process.env.TXQ_WEB_BIN;
assert.ok(shotDir && TXQ_WEB, 'usage: node road_test.mjs SHOT_DIR (with TXQ_WEB_BIN set)');
fs.mkdirSync(shotDir, { recursive: true });

// The module in Node, to check what the browser made: it opens the slots with what the test knows.
const tw = await import(pathToFileURL(path.join(WASM_DIR, 'tessal_wasm.js')));
await tw.default();

const root = makeDir();
let web = null;
let browser = null;
try {
  // The realm: the module tests' fixture, and at its heads a binary file and a file whose name
  // and text are markup that must stay text; a second private realm for a wrong grant.
  const realm = makeRealm(root);
  const hostileName = 'notes/<img src=x onerror=alert(1)>.md';
  const hostileText = '<script>alert("content")</script>\n';
  fs.writeFileSync(path.join(realm.repo, hostileName), hostileText);
  fs.writeFileSync(path.join(realm.repo, 'image.png'),
                   Buffer.from([0x89, 0x50, 0x4e, 0x47, 0xff, 0x00, 0xfe]));
  txq(root, realm.repo, ['record', '-m', 'Add <b>markup</b> and an image', '--realm', 'secrets',
                         hostileName, 'image.png']);
  txq(root, realm.repo, ['realm', 'create', 'other', '--private']);
  fs.writeFileSync(path.join(realm.repo, 'other.txt'), 'other realm\n');
  txq(root, realm.repo, ['record', '-m', 'Other realm', '--realm', 'other', 'other.txt']);
  txq(root, realm.repo, ['push']);

  // What the browser must show, from txq: the files at the heads with their bytes, the changes.
  const log = JSON.parse(txq(root, realm.repo, ['--json', 'log', '--realm', 'secrets']));
  const changes = log.changes ?? log;
  const expectedFiles = ['image.png', hostileName, 'notes/ünïcode.md', 'plan.txt', 'run.sh']
    .sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : 1))
    .map((p) => ({ path: p, ...JSON.parse(txq(root, realm.repo, ['--json', 'cat', p])) }));

  let base;
  ({ web, base } = await startAccountsWeb(realm.server));
  const realmUrl = `${base}/repo/${realm.repoId}/realm/${realm.realmId}`;

  browser = await launchChromium({ width: 1100, height: 900 });
  const { context } = browser;
  const page = context.pages()[0] ?? await context.newPage();
  const failures = [];
  page.on('dialog', async (d) => {
    failures.push(`a dialog opened: ${d.message()}`);
    await d.dismiss();
  });
  page.on('pageerror', (e) => failures.push(`page error: ${e.message}`));
  const requests = [];
  context.on('request', (r) => requests.push({ method: r.method(), url: r.url(), body: r.postData() ?? '' }));
  const note = () => page.textContent('#note');
  // The page as a phone shows it, 375 px wide: a screenshot, and no wider than the screen.
  const narrowShot = async (file) => {
    const wide = page.viewportSize();
    await page.setViewportSize({ width: 375, height: 812 });
    await page.screenshot({ path: path.join(shotDir, file), fullPage: true });
    const [scroll, client] = await page.evaluate(
      () => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
    await page.setViewportSize(wide);
    assert.ok(scroll <= client, `${file}: ${scroll} px wide on a ${client} px screen`);
  };
  const waitNote = async (text) => {
    await page.waitForFunction((t) => document.getElementById('note')?.textContent === t, text,
                               { timeout: 20000 }).catch(() => {});
    assert.equal(await note(), text);
  };
  // A click that ends in the page's reload: waits for the new page to be there.
  const clickReload = async (selector) => {
    await Promise.all([page.waitForEvent('load', { timeout: 30000 }), page.click(selector)]);
  };
  const pasteGrant = async (text) => {
    await page.fill('#grant-paste', text);
    await clickReload('#grant-add');
  };
  const openRealm = async () => {
    await page.goto(realmUrl);
    await page.waitForSelector('#unlock-controls', { state: 'visible' });
  };
  // The IndexedDB databases of the page's origin, by name, and the deletion of the one in which
  // the viewer keeps checked record lines between visits.
  const keptStores = () => page.evaluate(async () => (await indexedDB.databases()).map((d) => d.name));
  const forgetKept = () => new Promise((resolve) => {
    const request = indexedDB.deleteDatabase('tessal-viewer');
    request.onsuccess = request.onerror = request.onblocked = resolve;
  });
  const accountFile = () => {
    const dir = path.join(realm.server, 'accounts');
    return fs.readdirSync(dir).map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('\n');
  };

  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const addAuthenticator = async (hasPrf) => (await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true,
               hasUserVerification: true, isUserVerified: true, hasPrf,
               automaticPresenceSimulation: true } })).authenticatorId;
  let authenticatorId = await addAuthenticator(true);

  // Signed out: the realm page says to sign in and offers nothing else.
  await page.goto(realmUrl);
  await waitNote('Sign in on the account page to open this realm here.');
  assert.equal(await page.isVisible('#unlock-controls'), false);
  assert.equal(await page.getAttribute('#viewer', 'data-realm'), realm.realmId);
  assert.equal(await page.getAttribute('#viewer', 'data-records'),
               `/repo/${realm.repoId}/realm/${realm.realmId}/records`);

  // The signed-out account page: sign-in and creation only. A blank name asks for one without
  // any request; a display name of markup stays text.
  await page.goto(`${base}/account`);
  for (const id of ['login', 'name', 'register']) assert.ok(await page.$(`#${id}`), id);
  for (const id of ['logout', 'link-start', 'device-enroll', 'grant-paste']) {
    assert.equal(await page.$(`#${id}`), null, id);
  }
  const before = requests.length;
  await page.fill('#name', '   ');
  await page.click('#register');
  await waitNote('choose a display name first');
  assert.equal(requests.length, before);
  const hostileDisplay = '<img src=x onerror=alert(1)>';
  await page.fill('#name', `  ${hostileDisplay} `);
  await clickReload('#register');
  assert.equal(await page.textContent('strong'), hostileDisplay);
  assert.equal(await page.$$eval('img', (n) => n.length), 0);
  for (const id of ['logout', 'link-start', 'device-enroll', 'device-passphrase']) {
    assert.ok(await page.$(`#${id}`), id);
  }
  assert.equal(await page.$('#grant-paste'), null, 'no grant section without a device');
  const passkeyRow = await page.$$eval('table tr', (rows) => [...rows[1].cells].map((c) => c.textContent));
  assert.deepEqual(passkeyRow.slice(1, 3), ['Ed25519', 'yes']);  // EdDSA, offered first
  assert.equal(passkeyRow[0].length, 16);

  // Signed in without a device: the realm page says to enrol one.
  await page.goto(realmUrl);
  await waitNote('No browser device enrolled \u2014 enroll one on the account page.');

  // Sign out and back in with the passkey the browser holds.
  await page.goto(`${base}/account`);
  await clickReload('#logout');
  assert.ok(await page.$('#login'));
  await clickReload('#login');
  assert.equal(await page.textContent('strong'), hostileDisplay);

  // Link the clone's verify key: the page's command, run in the clone, signs the challenge.
  await page.click('#link-start');
  await page.waitForSelector('#link-command', { state: 'visible' });
  const command = (await page.textContent('#link-command')).split(' ');
  assert.deepEqual(command.slice(0, 3), ['txq', 'account', 'prove']);
  await page.fill('#link-proof', 'not json');
  await page.click('#link-finish');
  await waitNote('that is not the JSON txq account prove printed');
  await page.fill('#link-proof', txq(root, realm.repo, command.slice(1)));
  await clickReload('#link-finish');
  const verifyKey = JSON.parse(txq(root, realm.repo, ['--json', 'info'])).verify_key;
  if (verifyKey) assert.ok(await page.$(`button.unlink[data-key="${verifyKey}"]`), 'key linked');
  assert.equal(await page.$$eval('button.unlink', (b) => b.length), 1);

  // Enrol this browser: a PRF slot through the passkey and a passphrase slot.
  const passphrase = 'correct horse battery staple';
  await page.fill('#device-passphrase', passphrase);
  await clickReload('#device-enroll');
  assert.match(await page.textContent('body'), /unlock slots: prf, passphrase\./);
  const publicKey = await page.textContent('#device-pubkey');
  assert.match(publicKey, /^age1/);
  assert.ok((await page.textContent('body')).includes(
    `txq keychain grant --recipient YOUR_KEY.pub --device-pubkey ${publicKey} --custody ` +
    'browser-device --realm <name> --export'));
  assert.ok(await page.$('#grant-paste'));
  assert.ok((await page.textContent('body')).includes('No grants pasted yet.'));

  // What the host holds opens with what only the member has: the passphrase, and the PRF output
  // the passkey gives for the account's salt (asked here by the test, as the viewer asks).
  const info = await page.evaluate(async () => (await fetch('/account/device',
                                                            { headers: keyHeaders() })).json());
  const slotOf = (kind) => info.device.slots.find((s) => s.kind === kind);
  const secret = tw.unwrap_secret_passphrase(slotOf('passphrase').blob, passphrase);
  assert.equal(tw.secret_public_key(secret), publicKey);
  assert.equal(info.prf.length, 1);
  assert.equal(slotOf('prf').credential_id, info.prf[0].credential_id);
  const prfOutput = Uint8Array.from(await page.evaluate(async (p) => {
    const unb64 = (t) => Uint8Array.from(atob(t.replace(/-/g, '+').replace(/_/g, '/')),
                                         (c) => c.charCodeAt(0));
    const got = await navigator.credentials.get({ publicKey: {
      challenge: crypto.getRandomValues(new Uint8Array(32)),
      allowCredentials: [{ type: 'public-key', id: unb64(p.credential_id) }],
      userVerification: 'required',
      extensions: { prf: { eval: { first: unb64(p.prf_salt) } } } } });
    return Array.from(new Uint8Array(got.getClientExtensionResults().prf.results.first));
  }, info.prf[0]));
  assert.equal(prfOutput.length, 32);
  assert.equal(tw.unwrap_secret_prf(slotOf('prf').blob, prfOutput), secret);
  for (const s of [secret, passphrase]) assert.ok(!accountFile().includes(s), 'the host stores it');

  // A device without a grant: the realm page names its public key in the export hint.
  await page.goto(realmUrl);
  await waitNote('No grant pasted for this realm \u2014 a realm owner can export one with: txq ' +
                 `keychain grant --recipient YOUR_KEY.pub --device-pubkey ${publicKey} ` +
                 '--custody browser-device --realm <name> --export');

  // The realm owner grants the device from the command line; the member pastes the line. First
  // text that is not JSON, then a line edited to file another realm's grant under this realm.
  const grant = grantLine(root, realm.repo, publicKey);
  const otherGrant = grantLine(root, realm.repo, publicKey, 'other');
  const entry = JSON.parse(tw.unwrap_grant(grant.blob, secret));
  assert.equal(entry.realm_id, realm.realmId);
  assert.equal(grant.recipient_id, info.device.recipient_id);
  await page.goto(`${base}/account`);
  await page.fill('#grant-paste', 'realm-x please');
  await page.click('#grant-add');
  await waitNote('that is not the JSON line txq keychain grant --export printed');
  await pasteGrant(JSON.stringify({ ...otherGrant, realm_id: realm.realmId }));
  await openRealm();
  await page.click('#unlock-pass-btn');
  await waitNote('type the device passphrase first');
  await page.fill('#unlock-pass', 'wrong passphrase');
  await page.click('#unlock-pass-btn');
  await waitNote('that passphrase does not open the device key');
  await page.fill('#unlock-pass', passphrase);
  await page.click('#unlock-pass-btn');
  await waitNote('that grant is for a different realm');
  assert.equal(await page.isVisible('#pv'), false);

  // The right grant replaces it; the account page lists it.
  await page.goto(`${base}/account`);
  await pasteGrant(JSON.stringify(grant));
  assert.deepEqual(await page.$$eval('button.grant-remove', (b) => b.map((x) => x.dataset.realm)),
                   [realm.realmId]);
  await page.screenshot({ path: path.join(shotDir, 'account-page.png'), fullPage: true });
  await narrowShot('account-page-375.png');

  // Unlock with the passkey: the realm opens in the page.
  const recordFetches = [];
  // A body the page left behind by navigating away is counted as null.
  page.on('response', async (r) => {
    if (r.url().includes('/records') && r.request().method() !== 'HEAD') {
      const body = await r.body().catch(() => null);
      recordFetches.push([new URL(r.url()).search, r.status(), body?.length ?? null]);
    }
  });
  await openRealm();
  await page.click('#unlock-prf');
  await page.waitForSelector('#pv', { state: 'visible', timeout: 60000 });
  assert.equal(await note(), '');
  assert.equal(await page.textContent('#pv-name'), 'secrets \u2014 decrypted in this browser');
  // Opened here, the page no longer explains what a reader without the key sees.
  assert.equal(await page.isVisible('#private-note'), false);
  assert.equal(await page.isVisible('#viewer-intro'), false);
  const tree = await page.$$eval('#pv-tree tr', (rows) => rows.map(
    (r) => [...r.cells].map((c) => c.textContent)));
  assert.deepEqual(tree, [['Path', 'Size', ''], ...expectedFiles.map(
    (f) => [f.path, String(f.byte_len), f.path === 'run.sh' ? 'exec' : ''])]);
  // A file is shown once the viewer's worker has answered for it.
  const showFile = async (file, shown) => {
    await page.click(`#pv-tree a >> text="${file}"`);
    await page.waitForFunction((t) => document.getElementById('pv-file').textContent === t, shown,
                               { timeout: 20000 }).catch(() => {});
    assert.equal(await page.textContent('#pv-file'), shown, file);
  };
  for (const f of expectedFiles) {
    const bytes = Buffer.from(f.content_base64, 'base64');
    let shown;
    try {
      shown = f.path + '\n\n' + new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch {
      shown = `${f.path}\n\n(binary, ${bytes.length} bytes)`;
    }
    await showFile(f.path, shown);
  }
  await showFile('run.sh', 'run.sh\n\n#!/bin/sh\necho hi\n');
  await showFile(hostileName, `${hostileName}\n\n${hostileText}`);
  assert.equal(await page.$$eval('#pv img, #pv script', (n) => n.length), 0);
  const rows = await page.$$eval('#pv-changes tr', (r) => r.map(
    (row) => [...row.cells].map((c) => c.textContent)));
  assert.deepEqual(rows[0], ['Change', 'Message', 'Author', 'Date', 'Ops']);
  assert.deepEqual(rows.slice(1).map((r) => [r[0], r[1], r[2]]),
                   [...changes].reverse().map((c) => [c.id.slice(0, 16), c.message,
                                                      c.author_name ?? c.author.name]));
  assert.equal(rows[1][4], `put_file ${hostileName}, put_file image.png`);
  assert.equal(await page.isVisible('#pv-reviews h3'), false, 'no review records, no heading');
  await page.screenshot({ path: path.join(shotDir, 'realm-opened.png'), fullPage: true });
  const [wideScroll, wideClient] = await page.evaluate(
    () => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
  assert.ok(wideScroll <= wideClient, `the opened realm is ${wideScroll} px wide on ${wideClient}`);
  await narrowShot('realm-opened-375.png');

  // Unlocked again on the same page, the viewer asks only for the lines after those it holds.
  await page.click('#unlock-prf');
  for (let i = 0; i < 600 && recordFetches.length < 2; i++) await page.waitForTimeout(100);
  await waitNote('');
  assert.equal(recordFetches.length, 2, JSON.stringify(recordFetches));
  const [[firstQuery, firstStatus, held], again] = recordFetches;
  assert.deepEqual([firstQuery, firstStatus], ['?from=0', 200]);
  assert.ok(held > 0);
  assert.deepEqual(again, [`?from=${held}`, 200, 0]);
  assert.equal((await page.$$('#pv-changes tr')).length, changes.length + 1);
  // Nothing newer came, so the page shows the view it holds again, but only once the records it
  // holds are checked against the push log again: a host now serving an older log is refused.
  await routePushLog(page, (text) => {
    const log = JSON.parse(text);
    return JSON.stringify({ ...log, entries: log.entries.slice(0, -1) });
  });
  const pushes = (await (await page.request.get(`${realmUrl}/log.json`)).json()).entries.length;
  await page.click('#unlock-prf');
  await waitNote(`the host's push log has ${pushes - 1} push(es), but this browser saw ${pushes} ` +
                 'before: the host is withholding newer records, so this realm is not shown');
  assert.equal(await page.isVisible('#pv'), false);
  for (let i = 0; i < 600 && recordFetches.length < 3; i++) await page.waitForTimeout(100);
  assert.deepEqual(recordFetches[2], [`?from=${held}`, 200, 0]);
  await page.unrouteAll({ behavior: 'wait' });

  // Loads the realm page and unlocks it with the passphrase.
  const unlockByPassphrase = async () => {
    await openRealm();
    await page.fill('#unlock-pass', passphrase);
    await page.click('#unlock-pass-btn');
    await page.waitForSelector('#pv', { state: 'visible', timeout: 60000 })
      .catch(async () => assert.fail('the realm did not open: ' + await note()));
  };

  // Reload and unlock with the passphrase: the page shows the realm from what this browser kept,
  // asking the host again only for the last line that covers and what follows it, then reads back
  // the lines it kept and asks only for those after them.
  const loadStarted = Date.now();
  await openRealm();
  await page.fill('#unlock-pass', passphrase);
  const unlockStarted = Date.now();
  await page.click('#unlock-pass-btn');
  await page.waitForSelector('#pv', { state: 'visible', timeout: 60000 });
  const rendered = Date.now();
  assert.equal(await note(), '');
  assert.equal((await page.$$('#pv-changes tr')).length, changes.length + 1);
  for (let i = 0; i < 600 && recordFetches.length < 5; i++) await page.waitForTimeout(100);
  const last = recordFetches[3]?.[2];
  assert.ok(last > 0 && last < held, JSON.stringify(recordFetches));
  assert.deepEqual(recordFetches.slice(3),
                   [[`?from=${held - last}`, 200, last], [`?from=${held}`, 200, 0]]);

  // Kept lines that no longer fit what the host serves past them (its file written anew since,
  // so that what follows them does not open) are dropped, and the records are read whole again:
  // the realm opens as before.
  await page.route('**/records?*', async (route) => {
    if (new URL(route.request().url()).searchParams.get('from') === '0') return route.continue();
    await route.fulfill({ status: 200, contentType: 'application/octet-stream',
                          body: 'a line written anew\n' });
  });
  await unlockByPassphrase();
  assert.equal(await note(), '');
  assert.equal((await page.$$('#pv-changes tr')).length, changes.length + 1);
  for (let i = 0; i < 600 && recordFetches.length < 8; i++) await page.waitForTimeout(100);
  assert.deepEqual(recordFetches.slice(5), [[`?from=${held - last}`, 200, 20],
                                            [`?from=${held}`, 200, 20], ['?from=0', 200, held]]);
  await page.unrouteAll({ behavior: 'wait' });

  // A host that holds back the newest record line is caught by the signed push log: nothing is
  // shown and the note says why. One that also cuts the log back is caught by what this browser
  // saw of the log before.
  // A browser that holds the lines already is not fooled by a host that holds them back; the
  // cases below are a browser that holds none (its kept lines deleted). Each refusal's screenshot
  // is held-back-N.png, N counting them.
  let refusals = 0;
  const unlockWith = async (routes, expected) => {
    for (const [pattern, cut] of routes) {
      if (pattern === '**/log.json') {
        await routePushLog(page, cut);
        continue;
      }
      await page.route(pattern, async (route) => {
        const response = await route.fetch();
        await route.fulfill({ response, body: cut(await response.text()) });
      });
    }
    await openRealm();
    await page.evaluate(forgetKept);
    await page.fill('#unlock-pass', passphrase);
    await page.click('#unlock-pass-btn');
    await page.waitForFunction((t) => (document.getElementById('note')?.textContent ?? '')
      .includes(t), expected, { timeout: 60000 }).catch(() => {});
    assert.ok((await note()).includes(expected), await note());
    assert.equal(await page.isVisible('#pv'), false);
    await page.screenshot({ path: path.join(shotDir, `held-back-${++refusals}.png`) });
    await page.unrouteAll({ behavior: 'wait' });
  };
  const lastLineOff = (text) => text.slice(0, text.lastIndexOf('\n', text.length - 2) + 1);
  const lastPushOff = (text) => {
    const log = JSON.parse(text);
    return JSON.stringify({ ...log, entries: log.entries.slice(0, -1) });
  };
  await page.route('**/records?*', async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, body: lastLineOff(await response.text()) });
  });
  await unlockByPassphrase();
  assert.equal(await note(), '');
  assert.equal((await page.$$('#pv-changes tr')).length, changes.length + 1);
  await page.unrouteAll({ behavior: 'wait' });
  await unlockWith([['**/records?*', lastLineOff]], 'which are not the records of its newest ' +
    'signed push');
  await unlockWith([['**/records?*', lastLineOff], ['**/log.json', lastPushOff]],
                   'but this browser saw');
  // Served whole again, the realm opens as before.
  await unlockByPassphrase();
  assert.equal(await note(), '');

  // A fork of the repository on the same host shares the realm but has no push log yet: its page
  // opens the realm, checked against the original's log, with that said, not refused for what
  // this browser saw of the original's log, and the original's page is still held to its own.
  const forkId = execFileSync(process.env.TXQ_SERVE_BIN, ['fork', '--root', realm.server,
                                                          realm.repoId]).toString().split('\t')[1];
  await page.goto(`${base}/repo/${forkId}/realm/${realm.realmId}`);
  await page.waitForSelector('#unlock-controls', { state: 'visible' });
  await page.fill('#unlock-pass', passphrase);
  await page.click('#unlock-pass-btn');
  await page.waitForSelector('#pv', { state: 'visible', timeout: 60000 });
  assert.match(await note(), /^this repository keeps no push log for the realm \(a fork nobody/);
  assert.equal((await page.$$('#pv-changes tr')).length, changes.length + 1);
  await page.screenshot({ path: path.join(shotDir, 'fork-opened.png'), fullPage: true });
  await unlockWith([['**/log.json', lastPushOff]], 'but this browser saw');

  // The owner rotates the realm and records one more change: the grant this browser holds
  // predates the rotation. The page shows what came before and says how many newer changes it
  // leaves out; a fresh grant reads them too.
  txq(root, realm.repo, ['keychain', 'rotate', '--realm', 'secrets']);
  fs.writeFileSync(path.join(realm.repo, 'after-rotation.txt'), 'sealed under the new key\n');
  txq(root, realm.repo, ['record', '-m', 'After the rotation', '--realm', 'secrets',
                         'after-rotation.txt']);
  txq(root, realm.repo, ['push']);
  await unlockByPassphrase();
  await waitNote('1 newer change(s) are sealed under key generation 1, which this grant does not ' +
                 'carry: what came before is shown; ask the realm owner for a fresh grant to ' +
                 'read them.');
  assert.equal((await page.$$('#pv-changes tr')).length, changes.length + 1);
  await page.screenshot({ path: path.join(shotDir, 'after-rotation-old-grant.png'), fullPage: true });
  await page.goto(`${base}/account`);
  await pasteGrant(JSON.stringify(grantLine(root, realm.repo, publicKey)));
  await unlockByPassphrase();
  assert.equal(await note(), '');
  assert.equal((await page.$$('#pv-changes tr')).length, changes.length + 2);
  assert.ok((await page.textContent('#pv-tree')).includes('after-rotation.txt'));

  // A realm grown past a page of changes and past what one thread checks alone: the viewer shows
  // its changes a hundred at a time, newest first, in the order txq logs them, and checks the
  // lines behind them in workers.
  fs.writeFileSync(path.join(realm.repo, 'noise.bin'), crypto.randomBytes(1 << 20));
  txq(root, realm.repo, ['record', '-m', 'Add noise', '--realm', 'secrets', 'noise.bin']);
  for (let i = 0; i < 100; i++) {
    fs.writeFileSync(path.join(realm.repo, 'counter.txt'), `${i}\n`);
    txq(root, realm.repo, ['record', '-m', `Count ${i}`, '--realm', 'secrets', 'counter.txt']);
  }
  txq(root, realm.repo, ['push']);
  const grown = JSON.parse(txq(root, realm.repo, ['--json', 'log', '--realm', 'secrets']));
  const grownIds = (grown.changes ?? grown).map((c) => c.id.slice(0, 16)).reverse();
  let workers = 0;
  page.on('worker', () => { workers += 1; });
  await unlockByPassphrase();
  assert.equal(await note(), '');
  for (let i = 0; i < 200 && workers < 2; i++) await page.waitForTimeout(100);
  assert.ok(workers >= 2, `${workers} workers`);
  const shownIds = async () => page.$$eval('#pv-changes tr', (r) => r.slice(1).map(
    (row) => row.cells[0].textContent));
  const pages = () => page.textContent('#pv-changes .pages');
  assert.deepEqual(await shownIds(), grownIds.slice(0, 100));
  assert.equal(await pages(), `1\u2013100 of ${grownIds.length} older`);
  await page.screenshot({ path: path.join(shotDir, 'grown-realm.png'), fullPage: true });
  // A page of the list is drawn once the viewer's worker has answered for it.
  const turnTo = async (link, first) => {
    await page.click(`#pv-changes .pages a >> text="${link}"`);
    await page.waitForFunction((id) => document.querySelector('#pv-changes td')?.textContent === id,
                               first, { timeout: 20000 }).catch(() => {});
  };
  await turnTo('older', grownIds[100]);
  assert.deepEqual(await shownIds(), grownIds.slice(100));
  assert.equal(await pages(), `101\u2013${grownIds.length} of ${grownIds.length} newer`);
  await turnTo('newer', grownIds[0]);
  assert.deepEqual(await shownIds(), grownIds.slice(0, 100));
  await showFile('counter.txt', 'counter.txt\n\n99\n');

  // The same device enrolled again with its PRF slot filed under another passkey: this passkey's
  // output has no slot. The grant goes with the removed device and is pasted again.
  const moved = { public_key: info.device.public_key, recipient_id: info.device.recipient_id,
                  slots: [slotOf('passphrase'), { ...slotOf('prf'), credential_id: 'another-credential' }] };
  await page.goto(`${base}/account`);
  await clickReload('#device-remove');
  assert.equal(await page.$('#grant-paste'), null);
  assert.equal(await page.evaluate(async (d) => (await fetch('/account/device', {
    method: 'POST', headers: { 'Content-Type': 'application/json', ...keyHeaders() },
    body: JSON.stringify(d) })).status,
  moved), 200);
  await page.reload();
  await pasteGrant(JSON.stringify(grant));
  await openRealm();
  await page.click('#unlock-prf');
  await waitNote('no PRF wrap slot for this passkey; use the passphrase');

  // Signed out again: the realm page only says to sign in, and the lines the viewer kept in this
  // browser are gone with the session.
  await page.goto(`${base}/account`);
  assert.ok((await keptStores()).includes('tessal-viewer'));
  await clickReload('#logout');
  assert.deepEqual(await keptStores(), []);
  await page.addInitScript(() => {
    // Counts the workers a page starts (the counting lasts for the pages loaded after this).
    const Started = globalThis.Worker;
    window.workersStarted = 0;
    globalThis.Worker = class extends Started {
      constructor(...args) {
        super(...args);
        window.workersStarted++;
      }
    };
  });
  await page.goto(realmUrl);
  await waitNote('Sign in on the account page to open this realm here.');
  assert.equal(await page.isVisible('#unlock-controls'), false);
  // The page of a realm this browser has shown before starts no viewer worker signed out (it
  // would ask the host for the realm's lines and open the store the sign-out deleted).
  assert.equal(await page.evaluate(() => window.workersStarted), 0, 'a worker started signed out');
  assert.deepEqual(await keptStores(), []);

  // A second member whose passkey has no PRF: enrolment without a passphrase posts nothing; with
  // one the device is enrolled, and the realm page sends the passkey button to the passphrase.
  await cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId });
  authenticatorId = await addAuthenticator(false);
  await page.goto(`${base}/account`);
  await page.fill('#name', 'Bob');
  await clickReload('#register');
  const posted = requests.length;
  await page.click('#device-enroll');
  await waitNote('no unlock slot could be created: this passkey returned no PRF output and no ' +
                 'passphrase was set');
  assert.deepEqual(requests.slice(posted).filter((r) => r.method !== 'GET'), [], 'nothing posted');
  await page.fill('#device-passphrase', 'bob passphrase');
  await clickReload('#device-enroll');
  assert.match(await page.textContent('body'), /unlock slots: passphrase\./);
  await pasteGrant(JSON.stringify(grantLine(root, realm.repo, await page.textContent('#device-pubkey'))));
  await openRealm();
  await page.click('#unlock-prf');
  await waitNote('none of this account\'s passkeys reported PRF support; use the passphrase');

  // Nothing secret went over the wire: not the device secret, the passphrase, the PRF output, the
  // realm key, nor any plaintext of the realm (file texts, names and messages).
  const b64 = (bytes) => Buffer.from(bytes).toString('base64').replace(/=+$/, '');
  const secrets = [secret, passphrase, encodeURIComponent(passphrase), 'bob passphrase',
                   b64(prfOutput), Buffer.from(prfOutput).toString('base64url'),
                   Buffer.from(prfOutput).toString('hex'), entry.key,
                   ...Object.values(entry.keys ?? {}), 'line two hundred of the plan',
                   'grüße', 'echo hi', 'onerror=alert(1)>.md', 'ünïcode', 'Edit the plan',
                   'First plan', 'Drop the blob', 'markup</b>', 'alert("content")']
    .filter((s) => typeof s === 'string' && s.length > 0);
  assert.ok(requests.length >= 30, 'the pages made their requests');
  for (const r of requests) {
    assert.ok(r.url.startsWith(`${base}/`), `a request left the host: ${r.url}`);
    for (const s of secrets) {
      assert.ok(!decodeURIComponent(r.url).includes(s) && !r.body.includes(s),
                `a request to ${r.url} carries a secret`);
    }
  }
  assert.deepEqual(failures, []);
  console.log(JSON.stringify({ page_load_to_rendered_ms: rendered - loadStarted,
                               unlock_to_rendered_ms: rendered - unlockStarted }));
} finally {
  if (browser) await browser.close();
  if (web) web.kill('SIGTERM');
  fs.rmSync(root, { recursive: true, force: true });
}
