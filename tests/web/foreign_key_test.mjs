// A member who may push seals a change under a key of his own making and claims the generation
// the realm has, in the private realm and in the public one; the sync server, holding no key,
// takes both. In real headless Debian chromium against the real txq-web over a server root the
// real txq pushed to, a browser granted the private realm shows every other change and the files
// at the heads, as the owner's txq lists them, with a note that one change was left out and how
// its signer is stopped, at a first visit and at a later one; the public realm's server-rendered
// page does the same. Screenshots land in SHOT_DIR.
//
//   node foreign_key_test.mjs SHOT_DIR     (TXQ_BIN, TXQ_SERVE_BIN, TXQ_WEB_BIN, TXQ_WASM_DIR set)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { TXQ, TXQ_SERVE, grantLine, makeDir, makeRealm, txq } from '../wasm/fixture.mjs';
import { enrolInBrowser, startAccountsWeb } from './host.mjs';

const shotDir = process.argv[2];
assert.ok(shotDir && process.env.TXQ_WEB_BIN, 'usage: node foreign_key_test.mjs SHOT_DIR');
fs.mkdirSync(shotDir, { recursive: true });

// txq as Mate, a member with a home and an SSH key of his own.
function txqMate(root, cwd, args) {
  const home = path.join(root, 'mate-home');
  fs.mkdirSync(home, { recursive: true });
  return execFileSync(TXQ, args, {
    cwd,
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      PATH: process.env.PATH, HOME: home, TMPDIR: process.env.TMPDIR ?? os.tmpdir(),
      TXQ_SERVE_BIN: TXQ_SERVE, TXQ_KEYRING_FILE: path.join(home, 'keyring.json'),
      TXQ_DEVICE_AUTOENROLL: '0', TXQ_KEYCHAIN_IDENTITY: path.join(root, 'id_mate'),
      GIT_AUTHOR_NAME: 'Mate', GIT_AUTHOR_EMAIL: 'mate@example.org',
    },
  });
}

// The messages txq lists for a realm, newest first.
function cliMessages(root, repo, realmName) {
  const log = JSON.parse(txq(root, repo, ['--json', 'log', '--realm', realmName]));
  return (log.changes ?? log).map((c) => c.message).reverse();
}

const root = makeDir();
let web = null;
let browser = null;
try {
  const realm = makeRealm(root);
  const owner = realm.repo;
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'mate', '-f',
                              path.join(root, 'id_mate')]);
  txq(root, owner, ['view', 'create', 'both', '--realm', 'secrets', '--realm', 'public']);
  txq(root, owner, ['bundle', 'export', 'both', path.join(root, 'mate-keys'), '--recipient',
                    path.join(root, 'id_mate.pub')]);
  txqMate(root, root, ['clone', `local://${realm.server}/${realm.repoId}`, 'mate']);
  const mate = path.join(root, 'mate');
  txqMate(root, mate, ['bundle', 'import', path.join(root, 'mate-keys')]);

  // Mate's keychain is plaintext in his clone: he puts a key of his own in place of each realm's,
  // keeping the generation, and records and pushes under it.
  const keychainFile = path.join(mate, '.txq', 'keychain.json');
  const keychain = JSON.parse(fs.readFileSync(keychainFile, 'utf8'));
  assert.ok(!('ciphertext' in keychain), "Mate's keychain is plaintext");
  for (const id of [realm.realmId, realm.publicId]) {
    keychain.realms[id].key = crypto.randomBytes(32).toString('base64').replace(/=+$/, '');
  }
  fs.writeFileSync(keychainFile, JSON.stringify(keychain, null, 2));
  fs.writeFileSync(path.join(mate, 'junk.txt'), 'nobody opens this\n');
  txqMate(root, mate, ['record', '-m', 'Junk', '--realm', 'secrets', 'junk.txt']);
  fs.writeFileSync(path.join(mate, 'public-junk.txt'), 'nobody opens this either\n');
  txqMate(root, mate, ['record', '-m', 'Public junk', '--realm', 'public', 'public-junk.txt']);
  txqMate(root, mate, ['push']);

  // The owner fetches it and records on in both realms.
  txq(root, owner, ['fetch']);
  fs.writeFileSync(path.join(owner, 'after.txt'), 'after the junk\n');
  txq(root, owner, ['record', '-m', 'After the junk', '--realm', 'secrets', 'after.txt']);
  fs.writeFileSync(path.join(owner, 'README'), 'public words, later\n');
  txq(root, owner, ['record', '-m', 'Public after', 'README']);
  txq(root, owner, ['push']);
  const expected = cliMessages(root, owner, 'secrets');
  assert.deepEqual(expected, ['After the junk', 'Drop the blob', 'Edit the plan', 'First plan']);

  let base;
  ({ web, base } = await startAccountsWeb(realm.server));
  const ann = await enrolInBrowser(base, 'Ann', 'ann passphrase');
  ({ browser } = ann);
  const { page, publicKey, failures, clickReload } = ann;
  await page.fill('#grant-paste', JSON.stringify(grantLine(root, owner, publicKey)));
  await clickReload('#grant-add');

  // Opened twice: a first visit, and a later one with what the browser kept of the first.
  const realmUrl = `${base}/repo/${realm.repoId}/realm/${realm.realmId}`;
  for (const visit of ['first', 'later']) {
    await page.goto(realmUrl);
    await page.waitForSelector('#unlock-controls', { state: 'visible' });
    await page.fill('#unlock-pass', 'ann passphrase');
    await page.click('#unlock-pass-btn');
    await page.waitForSelector('#pv', { state: 'visible', timeout: 60000 });
    await page.waitForFunction(
      () => document.getElementById('note')?.textContent.includes('txq attest push'), null,
      { timeout: 60000 });
    const note = await page.textContent('#note');
    assert.match(note, /1 change\(s\) claim key generation 0 but do not open under its key/);
    assert.match(note, /txq attest push --realm secrets --push-key KEY/);
    const messages = await page.$$eval('#pv-changes tr', (rows) => rows.slice(1).map(
      (r) => r.cells[1].textContent));
    assert.deepEqual(messages, expected, visit);
    const paths = await page.$$eval('#pv-tree a', (links) => links.map((a) => a.textContent));
    assert.ok(paths.includes('after.txt') && paths.includes('plan.txt'), paths.join(' '));
    assert.ok(!paths.includes('junk.txt'), paths.join(' '));
    await page.click('#pv-tree a >> text=after.txt');
    await page.waitForFunction(
      () => document.getElementById('pv-file')?.textContent.includes('after the junk'));
    await page.screenshot({ path: path.join(shotDir, `private-${visit}.png`), fullPage: true });
  }

  // The public realm's page, rendered by the host, shows the rest and says the same.
  const publicUrl = `${base}/repo/${realm.repoId}/realm/${realm.publicId}`;
  await page.goto(publicUrl);
  const body = await page.textContent('body');
  assert.match(body, /1 change\(s\) of this realm claim its key generation but do not open/);
  assert.match(body, /txq attest push --realm public --push-key KEY/);
  const publicMessages = await page.$$eval('table.changes tr', (rows) => rows.slice(1).map(
    (r) => r.cells[1].textContent));
  assert.deepEqual(publicMessages, cliMessages(root, owner, 'public'));
  assert.ok(!body.includes('Public junk'), body);
  await page.screenshot({ path: path.join(shotDir, 'public.png'), fullPage: true });
  await page.goto(`${publicUrl}/file/README`);
  assert.match(await page.textContent('body'), /public words, later/);
  assert.deepEqual(failures, []);
} finally {
  if (browser) await browser.close();
  if (web) web.kill('SIGTERM');
  fs.rmSync(root, { recursive: true, force: true });
}
