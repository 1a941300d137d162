// The private realm viewer in a real browser: headless Debian chromium (playwright-core) loads the
// private realm page from the real txq-web over a realm pushed by the real txq, and opens it with
// a browser device that `txq keychain grant --device-pubkey … --custody browser-device --export`
// granted. The page's own script does the work: it reads the device from /account/device, unlocks
// the device secret with its passphrase, unwraps the grant, fetches the sealed records and renders
// them through the browser module served by txq-web.
//
// The account routes are not part of this host yet, so /account/device answers 404 from txq-web
// (the page says to sign in); for the unlocking steps the browser is given the account's device
// answer by the test: the device made by the browser module, its passphrase slot wrapped by the
// module, a PRF slot wrapped with the PRF output of a passkey of chromium's virtual authenticator,
// and the grant line txq printed.
//
//   node viewer_test.mjs SHOT_DIR      (TXQ_BIN, TXQ_SERVE_BIN, TXQ_WEB_BIN, TXQ_WASM_DIR set)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

import { WASM_DIR, grantLine, makeDir, makeRealm, txq } from '../wasm/fixture.mjs';

const shotDir = process.argv[2];
const TXQ_WEB = process.env.TXQ_WEB_BIN;
assert.ok(shotDir && TXQ_WEB, 'usage: node viewer_test.mjs SHOT_DIR (with TXQ_WEB_BIN set)');
fs.mkdirSync(shotDir, { recursive: true });

const tw = await import(pathToFileURL(path.join(WASM_DIR, 'tessal_wasm.js')));
await tw.default();

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// txq-web on the server root; resolves once it says it serves.
function startWeb(root, port) {
  const child = spawn(TXQ_WEB, ['--root', root, '--listen', `127.0.0.1:${port}`],
                      { stdio: ['ignore', 'ignore', 'pipe'] });
  return new Promise((resolve, reject) => {
    let err = '';
    child.stderr.on('data', (d) => {
      err += d;
      if (err.includes('serving')) resolve(child);
    });
    child.on('exit', (code) => reject(new Error(`txq-web exited with ${code}: ${err}`)));
  });
}

const root = makeDir();
let web = null;
let context = null;
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'txq-viewer-chromium-'));
try {
  // The realm: the module tests' fixture, and at its heads a binary file and a file whose name
  // and text are markup that must stay text.
  const realm = makeRealm(root);
  const hostileName = 'notes/<img src=x onerror=alert(1)>.md';
  const hostileText = '<script>alert("content")</script>\n';
  const binary = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0xff, 0x00, 0xfe]);
  fs.writeFileSync(path.join(realm.repo, hostileName), hostileText);
  fs.writeFileSync(path.join(realm.repo, 'image.png'), binary);
  txq(root, realm.repo, ['record', '-m', 'Add <b>markup</b> and an image', '--realm', 'secrets',
                         hostileName, 'image.png']);
  txq(root, realm.repo, ['realm', 'create', 'other', '--private']);
  fs.writeFileSync(path.join(realm.repo, 'other.txt'), 'other realm\n');
  txq(root, realm.repo, ['record', '-m', 'Other realm', '--realm', 'other', 'other.txt']);
  txq(root, realm.repo, ['push']);

  // The browser device, made and wrapped by the module as the account page does, and the grants
  // the realm owner exports for it.
  const device = JSON.parse(tw.device_generate());
  const passphrase = 'correct horse battery staple';
  const slot = { kind: 'passphrase', blob: tw.wrap_secret_passphrase(device.secret, passphrase) };
  const grant = grantLine(root, realm.repo, device.public_key);
  const otherGrant = grantLine(root, realm.repo, device.public_key, 'other');
  const entry = JSON.parse(tw.unwrap_grant(grant.blob, device.secret));
  assert.equal(grant.realm_id, realm.realmId);
  assert.equal(entry.realm_id, realm.realmId);

  // What the browser must show, from txq: the files at the heads with their bytes, the changes.
  const log = JSON.parse(txq(root, realm.repo, ['--json', 'log', '--realm', 'secrets']));
  const changes = log.changes ?? log;
  const expectedFiles = ['image.png', hostileName, 'notes/ünïcode.md', 'plan.txt', 'run.sh']
    .sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : 1))
    .map((p) => ({ path: p, ...JSON.parse(txq(root, realm.repo, ['--json', 'cat', p])) }));

  fs.writeFileSync(path.join(realm.server, 'accounts.json'), '{"enabled": true, "origin": null}');
  const port = await freePort();
  web = await startWeb(realm.server, port);
  // localhost, not the address: a passkey's relying party is a domain name.
  const base = `http://localhost:${port}`;
  const pageUrl = `${base}/repo/${realm.repoId}/realm/${realm.realmId}`;

  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1100, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] ?? await context.newPage();
  const failures = [];
  page.on('dialog', async (d) => {
    failures.push(`a dialog opened: ${d.message()}`);
    await d.dismiss();
  });
  page.on('pageerror', (e) => failures.push(`page error: ${e.message}`));
  const requests = [];
  page.on('request', (r) => requests.push({ url: r.url(), body: r.postData() ?? '' }));
  const note = () => page.textContent('#note');
  const waitNote = async (text) => {
    await page.waitForFunction((t) => document.getElementById('note').textContent === t, text,
                               { timeout: 20000 }).catch(() => {});
    assert.equal(await note(), text);
  };
  // The account's device answer, as the account routes will give it.
  let deviceAnswer = null;
  await page.route('**/account/device', (route) => (deviceAnswer === null
    ? route.fallback()
    : route.fulfill({ status: 200, contentType: 'application/json',
                      body: JSON.stringify(deviceAnswer) })));

  // Signed out: txq-web has no device to give; the page says to sign in and offers nothing else.
  await page.goto(pageUrl);
  await waitNote('Sign in on the account page to open this realm here.');
  assert.equal(await page.isVisible('#unlock-controls'), false);
  assert.equal(await page.getAttribute('#viewer', 'data-realm'), realm.realmId);
  assert.equal(await page.getAttribute('#viewer', 'data-records'),
               `/repo/${realm.repoId}/realm/${realm.realmId}/records`);

  // A device with no grant for this realm: the export hint names its public key.
  deviceAnswer = { device: { public_key: device.public_key, slots: [slot] }, prf: [],
                   grants: [{ realm_id: realm.publicId, blob: grant.blob }] };
  await page.reload();
  await waitNote('No grant pasted for this realm \u2014 a realm owner can export one with: txq ' +
                 `keychain grant --device-pubkey ${device.public_key} --custody browser-device ` +
                 '--realm <name> --export');

  // A grant pasted under this realm's id that opens another realm's key.
  deviceAnswer.grants = [{ realm_id: realm.realmId, blob: otherGrant.blob }];
  await page.reload();
  await page.waitForSelector('#unlock-controls', { state: 'visible' });
  await page.click('#unlock-pass-btn');
  await waitNote('type the device passphrase first');
  await page.click('#unlock-prf');
  await waitNote('none of this account\'s passkeys reported PRF support; use the passphrase');
  await page.fill('#unlock-pass', 'wrong passphrase');
  await page.click('#unlock-pass-btn');
  await waitNote('that passphrase does not open the device key');
  await page.fill('#unlock-pass', passphrase);
  await page.click('#unlock-pass-btn');
  await waitNote('that grant is for a different realm');
  assert.equal(await page.isVisible('#pv'), false);

  // The right grant: the realm opens in the page.
  deviceAnswer.grants = [{ realm_id: realm.realmId, blob: grant.blob }];
  const loadStarted = Date.now();
  await page.reload();
  await page.waitForSelector('#unlock-controls', { state: 'visible' });
  await page.fill('#unlock-pass', passphrase);
  const unlockStarted = Date.now();
  await page.click('#unlock-pass-btn');
  await page.waitForSelector('#pv', { state: 'visible', timeout: 60000 });
  const rendered = Date.now();
  assert.equal(await note(), '');
  assert.equal(await page.textContent('#pv-name'), 'secrets \u2014 decrypted in this browser');

  const tree = await page.$$eval('#pv-tree tr', (rows) => rows.map(
    (r) => [...r.cells].map((c) => c.textContent)));
  assert.deepEqual(tree, [['Path', 'Size', ''], ...expectedFiles.map(
    (f) => [f.path, String(f.byte_len), f.path === 'run.sh' ? 'exec' : ''])]);
  for (const f of expectedFiles) {
    await page.click(`#pv-tree a >> text="${f.path}"`);
    const bytes = Buffer.from(f.content_base64, 'base64');
    const text = new TextDecoder('utf-8', { fatal: true });
    let shown;
    try {
      shown = f.path + '\n\n' + text.decode(bytes);
    } catch {
      shown = `${f.path}\n\n(binary, ${bytes.length} bytes)`;
    }
    assert.equal(await page.textContent('#pv-file'), shown, f.path);
  }
  assert.equal(await page.textContent('#pv-file'), 'run.sh\n\n#!/bin/sh\necho hi\n');
  await page.click(`#pv-tree a >> text="${hostileName}"`);
  assert.equal(await page.$$eval('#pv img, #pv script', (n) => n.length), 0);

  const rows = await page.$$eval('#pv-changes tr', (r) => r.map(
    (row) => [...row.cells].map((c) => c.textContent)));
  assert.deepEqual(rows[0], ['Change', 'Message', 'Author', 'Date', 'Ops']);
  assert.deepEqual(rows.slice(1).map((r) => [r[0], r[1], r[2]]),
                   [...changes].reverse().map((c) => [c.id.slice(0, 16), c.message,
                                                      c.author_name ?? c.author.name]));
  assert.equal(rows[1][4], `put_file ${hostileName}, put_file image.png`);
  assert.equal(await page.isVisible('#pv-reviews h3'), false, 'no review records, no heading');
  await page.screenshot({ path: path.join(shotDir, 'viewer-opened.png'), fullPage: true });

  // Unlocking with a passkey: a passkey with PRF in chromium's virtual authenticator, whose PRF
  // output for the account's salt wraps the device secret into a PRF slot.
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  await cdp.send('WebAuthn.addVirtualAuthenticator', { options: {
    protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
    isUserVerified: true, hasPrf: true, automaticPresenceSimulation: true } });
  const salt = Buffer.from(Array.from({ length: 32 }, (_, i) => i * 7 + 1));
  const passkey = await page.evaluate(async (saltBytes) => {
    const made = await navigator.credentials.create({ publicKey: {
      challenge: crypto.getRandomValues(new Uint8Array(32)),
      rp: { name: 'txq-web', id: location.hostname },
      user: { id: new Uint8Array([7, 7, 7]), name: 'zoe', displayName: 'Zoë' },
      pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
      authenticatorSelection: { residentKey: 'required', userVerification: 'required' },
      extensions: { prf: {} } } });
    const got = await navigator.credentials.get({ publicKey: {
      challenge: crypto.getRandomValues(new Uint8Array(32)),
      allowCredentials: [{ type: 'public-key', id: made.rawId }], userVerification: 'required',
      extensions: { prf: { eval: { first: new Uint8Array(saltBytes) } } } } });
    return { id: made.id, prf: Array.from(new Uint8Array(got.getClientExtensionResults().prf.results.first)) };
  }, [...salt]);
  const prfOutput = Uint8Array.from(passkey.prf);
  assert.equal(prfOutput.length, 32);
  deviceAnswer.device.slots = [slot, { kind: 'prf', credential_id: passkey.id,
                                       blob: tw.wrap_secret_prf(device.secret, prfOutput) }];
  deviceAnswer.prf = [{ credential_id: passkey.id, prf_salt: salt.toString('base64').replace(/=+$/, '') }];
  await page.reload();
  await page.waitForSelector('#unlock-controls', { state: 'visible' });
  await page.click('#unlock-prf');
  await page.waitForSelector('#pv', { state: 'visible', timeout: 60000 });
  assert.equal(await note(), '');
  assert.equal((await page.$$('#pv-changes tr')).length, changes.length + 1);
  // A PRF slot made for another passkey: this one's output opens nothing.
  deviceAnswer.device.slots = [slot, { kind: 'prf', credential_id: 'another-credential',
                                       blob: tw.wrap_secret_prf(device.secret, prfOutput) }];
  await page.reload();
  await page.waitForSelector('#unlock-controls', { state: 'visible' });
  await page.click('#unlock-prf');
  await waitNote('no PRF wrap slot for this passkey; use the passphrase');

  // Nothing secret went over the wire: not the device secret, the passphrase, the realm key,
  // nor any plaintext of the realm (file texts, names and messages).
  const secrets = [device.secret, passphrase, encodeURIComponent(passphrase), entry.key,
                   Buffer.from(prfOutput).toString('base64').replace(/=+$/, ''),
                   Buffer.from(prfOutput).toString('base64url'),
                   Buffer.from(prfOutput).toString('hex'),
                   ...Object.values(entry.keys ?? {}), 'line two hundred of the plan',
                   'grüße', 'echo hi', 'onerror', 'ünïcode', 'Edit the plan', 'First plan']
    .filter((s) => typeof s === 'string' && s.length > 0);
  assert.ok(requests.length >= 8, 'the page made its requests');
  for (const r of requests) {
    for (const s of secrets) {
      assert.ok(!decodeURIComponent(r.url).includes(s) && !r.body.includes(s),
                `a request to ${r.url} carries a secret`);
    }
  }
  assert.deepEqual([...new Set(requests.map((r) => new URL(r.url).pathname))].sort(), [
    '/account/device', '/assets/tessal_wasm.js', '/assets/tessal_wasm_bg.wasm',
    `/repo/${realm.repoId}/realm/${realm.realmId}`,
    `/repo/${realm.repoId}/realm/${realm.realmId}/records`,
  ].sort());
  assert.deepEqual(failures, []);
  console.log(JSON.stringify({ page_load_to_rendered_ms: rendered - loadStarted,
                               unlock_to_rendered_ms: rendered - unlockStarted }));
} finally {
  if (context) await context.close();
  if (web) web.kill('SIGTERM');
  fs.rmSync(profile, { recursive: true, force: true });
  fs.rmSync(root, { recursive: true, force: true });
}
