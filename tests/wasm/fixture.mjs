// A private realm made and pushed by the real txq to a local server root, for the module's tests:
// the realm's raw record lines as the server root holds them, its sealed manifest, and the
// repository that holds the key, to compare the module's reading with txq's.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const TXQ = process.env.TXQ_BIN;
export const TXQ_SERVE = process.env.TXQ_SERVE_BIN;
export const WASM_DIR = process.env.TXQ_WASM_DIR;
if (!TXQ || !TXQ_SERVE || !WASM_DIR) {
  throw new Error('set TXQ_BIN, TXQ_SERVE_BIN and TXQ_WASM_DIR (ctest does)');
}

export function makeDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'txq-wasm-test-'));
}

// Runs txq in `cwd` with a quiet environment of the test's own; answers its standard output.
export function txq(root, cwd, args) {
  return execFileSync(TXQ, args, {
    cwd,
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      PATH: process.env.PATH,
      HOME: root,
      TMPDIR: process.env.TMPDIR ?? os.tmpdir(),
      TXQ_SERVE_BIN: TXQ_SERVE,
      TXQ_KEYRING_FILE: path.join(root, 'keyring.json'),
      TXQ_DEVICE_AUTOENROLL: '0',
      TXQ_KEYCHAIN_IDENTITY: path.join(root, 'id_owner'),
      GIT_AUTHOR_NAME: 'Zoë Example',
      GIT_AUTHOR_EMAIL: 'zoe@example.org',
    },
  });
}

// The server root's files of one realm.
export function realmFiles(server, repoId, realmId) {
  const dir = path.join(server, 'repos', repoId, 'realms', realmId);
  return {
    records: fs.readFileSync(path.join(dir, 'segment.txqs'), 'utf8'),
    intro: JSON.parse(fs.readFileSync(path.join(dir, 'realm.json'), 'utf8')),
  };
}

// A repository "origin" with a private realm "secrets" of several changes (plain, deflated and
// delta contents, a binary file, an executable, a deletion) and a public change, pushed to a
// local server root.
export function makeRealm(root) {
  const server = path.join(root, 'server');
  fs.mkdirSync(server);
  fs.writeFileSync(path.join(server, 'authz.json'), '{"open":true}');
  fs.writeFileSync(path.join(server, 'quota.json'), '{"unlimited":true}');
  txq(root, root, ['init', 'origin']);
  const repo = path.join(root, 'origin');
  const write = (name, bytes) => {
    fs.mkdirSync(path.dirname(path.join(repo, name)), { recursive: true });
    fs.writeFileSync(path.join(repo, name), bytes);
  };
  txq(root, repo, ['realm', 'create', 'secrets', '--private']);
  const long = Array.from({ length: 400 }, (_, i) => `line ${i} of the plan\n`).join('');
  write('plan.txt', long);
  write('notes/ünïcode.md', 'grüße, 世界\n');
  write('blob.bin', Buffer.from([0, 255, 254, 1, 2, 3]));
  txq(root, repo, ['record', '-m', 'First plan', '--realm', 'secrets', 'plan.txt',
                   'notes/ünïcode.md', 'blob.bin']);
  write('plan.txt', long.replace('line 200 of', 'line two hundred of'));
  write('run.sh', '#!/bin/sh\necho hi\n');
  fs.chmodSync(path.join(repo, 'run.sh'), 0o755);
  txq(root, repo, ['record', '-m', 'Edit the plan', '--realm', 'secrets', 'plan.txt', 'run.sh']);
  fs.rmSync(path.join(repo, 'blob.bin'));
  txq(root, repo, ['record', '-m', 'Drop the blob', '--realm', 'secrets', 'blob.bin']);
  write('README', 'public words\n');
  txq(root, repo, ['record', '-m', 'Public readme', 'README']);
  txq(root, repo, ['remote', 'add', 'origin', 'local://' + server]);
  txq(root, repo, ['push']);
  // Grants are made from an encrypted keychain: lock it to the owner's SSH key (Debian's
  // ssh-keygen), which unlocks it from then on.
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'owner', '-f',
                              path.join(root, 'id_owner')]);
  txq(root, repo, ['keychain', 'lock', '--recipient', path.join(root, 'id_owner.pub')]);

  const realms = JSON.parse(txq(root, repo, ['--json', 'realm', 'list'])).realms;
  const realmId = realms.find((r) => r.name === 'secrets').id;
  const publicId = realms.find((r) => r.name === 'public').id;
  const repoId = JSON.parse(txq(root, repo, ['--json', 'info'])).repo_id;
  return { server, repo, repoId, realmId, publicId };
}

// The last line of `txq keychain grant ... --export` for a device public key: the paste line. A
// browser device is granted with the key of the person whose browser it is, here the owner's.
export function grantLine(root, repo, publicKey, realmName = 'secrets',
                          personKey = path.join(root, 'id_owner.pub')) {
  const out = txq(root, repo, ['keychain', 'grant', '--realm', realmName, '--recipient', personKey,
                               '--device-pubkey', publicKey, '--custody', 'browser-device',
                               '--export']);
  const lines = out.trimEnd().split('\n');
  return JSON.parse(lines[lines.length - 1]);
}
