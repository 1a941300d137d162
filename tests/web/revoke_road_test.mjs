// Revoking a member who reads a private realm in the browser, in real headless Debian chromium
// against the real txq-web over a server root the real txq pushed to.
//
// Two members, Mate and Ann, each enrol a browser on the account page; the realm owner grants
// each browser as the README's road says, naming its person's key (`txq keychain grant
// --recipient KEY.pub --device-pubkey … --custody browser-device --export`; the same without
// `--recipient` is refused), and each opens the realm. The owner revokes Mate and rotates, then
// follows every advice the two commands print: withdraws push permission (a creator-only push
// attestation), pushes at once, sends every member listed as
// `needs` a fresh grant (a browser device with the key of the person it is tied to), and records
// and pushes a change. Ann's browser reads the new change after pasting her fresh grant; Mate's
// browser shows what came before and nothing sealed since. Screenshots land in SHOT_DIR.
//
//   node revoke_road_test.mjs SHOT_DIR      (TXQ_BIN, TXQ_SERVE_BIN, TXQ_WEB_BIN, TXQ_WASM_DIR set)
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { TXQ, TXQ_SERVE, makeDir, makeRealm, txq } from '../wasm/fixture.mjs';
import { enrolInBrowser, startAccountsWeb } from './host.mjs';

const shotDir = process.argv[2];
assert.ok(shotDir && process.env.TXQ_WEB_BIN, 'usage: node revoke_road_test.mjs SHOT_DIR');
fs.mkdirSync(shotDir, { recursive: true });

// txq as the fixture runs it, answering the exit status and both outputs, for a refusal.
function txqStatus(root, cwd, args) {
  const r = spawnSync(TXQ, args, {
    cwd,
    encoding: 'utf8',
    env: {
      PATH: process.env.PATH, HOME: root, TMPDIR: process.env.TMPDIR ?? os.tmpdir(),
      TXQ_SERVE_BIN: TXQ_SERVE, TXQ_KEYRING_FILE: path.join(root, 'keyring.json'),
      TXQ_DEVICE_AUTOENROLL: '0', TXQ_KEYCHAIN_IDENTITY: path.join(root, 'id_owner'),
    },
  });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

const lines = (text) => text.trimEnd().split('\n');

// One member in a browser of their own: an account with a passkey and a device with a passphrase.
async function enrolMember(base, name, passphrase) {
  const { browser, page, publicKey, failures, clickReload } =
    await enrolInBrowser(base, name, passphrase);
  assert.match(publicKey, /^age1/);
  return {
    name, browser, page, publicKey, failures,
    async paste(grantLine) {
      await page.goto(`${base}/account`);
      await page.fill('#grant-paste', grantLine);
      await clickReload('#grant-add');
    },
    // Opens the realm page and unlocks it with the passphrase: the note, the change messages and
    // the paths the page shows.
    async open(realmUrl, shot) {
      await page.goto(realmUrl);
      await page.waitForSelector('#unlock-controls', { state: 'visible' });
      await page.fill('#unlock-pass', passphrase);
      await page.click('#unlock-pass-btn');
      await page.waitForSelector('#pv', { state: 'visible', timeout: 60000 });
      await page.waitForFunction(() => document.getElementById('note')?.textContent !==
                                       'decrypting locally\u2026', null, { timeout: 60000 });
      const messages = await page.$$eval('#pv-changes tr', (rows) => rows.slice(1).map(
        (r) => r.cells[1].textContent));
      const paths = await page.$$eval('#pv-tree a', (links) => links.map((a) => a.textContent));
      await page.screenshot({ path: path.join(shotDir, shot), fullPage: true });
      return { note: await page.textContent('#note'), messages, paths };
    },
  };
}

const root = makeDir();
let web = null;
const members = [];
try {
  const realm = makeRealm(root);
  const keyOf = {};  // recipient id: public key file
  for (const who of ['mate', 'ann']) {
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', who, '-f',
                                path.join(root, `id_${who}`)]);
  }
  let base;
  ({ web, base } = await startAccountsWeb(realm.server));
  const realmUrl = `${base}/repo/${realm.repoId}/realm/${realm.realmId}`;
  const mate = await enrolMember(base, 'Mate', 'mate passphrase');
  const ann = await enrolMember(base, 'Ann', 'ann passphrase');
  members.push(mate, ann);

  // The road's step 4 without the member's key is refused, and changes nothing.
  const keychain = path.join(realm.repo, '.txq', 'keychain.json');
  const before = fs.readFileSync(keychain, 'utf8');
  const alone = txqStatus(root, realm.repo, ['keychain', 'grant', '--realm', 'secrets',
                                             '--device-pubkey', mate.publicKey, '--custody',
                                             'browser-device', '--export']);
  assert.equal(alone.status, 2, alone.err);
  assert.match(alone.err, /--recipient THEIR_KEY\.pub --device-pubkey KEY/);
  assert.equal(fs.readFileSync(keychain, 'utf8'), before);

  // As the road says: each browser granted with its person's key, the last line pasted.
  const grantBrowser = (who, device) => {
    const out = txq(root, realm.repo, ['keychain', 'grant', '--realm', 'secrets', '--recipient',
                                       path.join(root, `id_${who}.pub`), '--device-pubkey',
                                       device, '--custody', 'browser-device', '--export']);
    for (const line of lines(out)) {
      const [tag, id, key] = line.split('\t');
      if (tag === 'recipient' && key.startsWith('ssh-')) keyOf[id] = path.join(root, `id_${who}.pub`);
    }
    return lines(out).at(-1);
  };
  await mate.paste(grantBrowser('mate', mate.publicKey));
  await ann.paste(grantBrowser('ann', ann.publicKey));
  const old = await mate.open(realmUrl, 'mate-before.png');
  assert.deepEqual(old.messages, ['Drop the blob', 'Edit the plan', 'First plan']);
  assert.deepEqual((await ann.open(realmUrl, 'ann-before.png')).messages, old.messages);

  // The owner revokes Mate and rotates.
  const revoked = txq(root, realm.repo, ['keychain', 'revoke', '--realm', 'secrets',
                                         '--recipient', path.join(root, 'id_mate.pub')]);
  assert.match(revoked, /future protection requires key rotation/);
  // Its note on push permission followed too: nobody but the owner pushes to this realm.
  assert.match(revoked, /txq attest push --realm NAME/);
  txq(root, realm.repo, ['attest', 'push', '--realm', 'secrets', '--only-creator']);
  const rotated = txq(root, realm.repo, ['keychain', 'rotate', '--realm', 'secrets']);
  assert.ok(lines(rotated).some((l) => l.startsWith('dropped\tsecrets\tdevice-')), rotated);
  assert.ok(!rotated.includes(mate.publicKey), `Mate's browser is not advised a grant:\n${rotated}`);
  const mateId = Object.keys(keyOf).find((id) => keyOf[id].endsWith('id_mate.pub'));
  assert.ok(!lines(rotated).some((l) => l.startsWith('needs') && l.includes(mateId)), rotated);

  // Every advice followed: push at once, then a fresh grant for each member listed as needs.
  assert.match(rotated, /note\tpush now \(txq push\)/);
  txq(root, realm.repo, ['push']);
  let browsersGranted = 0;
  for (const line of lines(rotated).filter((l) => l.startsWith('needs\t'))) {
    const [, , , id, key, tie] = line.split('\t');
    if (id.startsWith('device-')) {
      const person = keyOf[tie.replace('tied to ', '')];
      assert.ok(person, `the device's person is one granted here: ${line}`);
      const to = members.find((m) => m.publicKey === key);
      const fresh = txq(root, realm.repo, ['keychain', 'grant', '--realm', 'secrets',
                                           '--recipient', person, '--device-pubkey', key,
                                           '--custody', 'browser-device', '--export']);
      await to.paste(lines(fresh).at(-1));
      browsersGranted += 1;
    } else {
      txq(root, realm.repo, ['keychain', 'grant', '--realm', 'secrets', '--recipient', keyOf[id]]);
    }
  }
  assert.equal(browsersGranted, 1, rotated);

  fs.writeFileSync(path.join(realm.repo, 'after.txt'), 'for those who stay\n');
  txq(root, realm.repo, ['record', '-m', 'After the revocation', '--realm', 'secrets',
                         'after.txt']);
  txq(root, realm.repo, ['push']);

  // Ann reads the new change; Mate's browser shows what came before and says the rest is sealed
  // under a generation its grant lacks.
  const stays = await ann.open(realmUrl, 'ann-after.png');
  assert.deepEqual(stays.messages, ['After the revocation', ...old.messages]);
  assert.ok(stays.paths.includes('after.txt'), stays.paths.join(' '));
  const gone = await mate.open(realmUrl, 'mate-after.png');
  assert.deepEqual(gone.messages, old.messages);
  assert.ok(!gone.paths.includes('after.txt'), gone.paths.join(' '));
  assert.match(gone.note, /1 newer change\(s\) are sealed under key generation 1, which this grant does not carry/);
  assert.ok(!(await mate.page.textContent('body')).includes('for those who stay'));
  for (const m of members) assert.deepEqual(m.failures, []);
} finally {
  for (const m of members) await m.browser.close();
  if (web) web.kill('SIGTERM');
  fs.rmSync(root, { recursive: true, force: true });
}
