// The browser module under Node's test runner against the real txq: a grant printed by
// `txq keychain grant --export` opens in the module, and the realm that txq pushed reads in the
// module exactly as txq reads it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { WASM_DIR, grantLine, makeDir, makeRealm, realmFiles, txq } from './fixture.mjs';

const tw = await import(pathToFileURL(path.join(WASM_DIR, 'tessal_wasm.js')));
await tw.default();

let root;
let realm;
let device;
let grant;
let entry;
let files;

before(() => {
  root = makeDir();
  realm = makeRealm(root);
  device = JSON.parse(tw.device_generate());
  grant = grantLine(root, realm.repo, device.public_key);
  files = realmFiles(realm.server, realm.repoId, realm.realmId);
});

after(() => fs.rmSync(root, { recursive: true, force: true }));

describe('grants', () => {
  test('a grant that txq printed for the device opens to the realm key entry', () => {
    assert.equal(grant.realm_id, realm.realmId);
    assert.equal(grant.recipient_id, device.recipient_id);
    entry = tw.unwrap_grant(grant.blob, device.secret);
    const parsed = JSON.parse(entry);
    assert.equal(parsed.realm_id, realm.realmId);
    assert.equal(parsed.realm_name, 'secrets');
  });

  test('another device, a damaged blob and a bad secret are refused', () => {
    const other = JSON.parse(tw.device_generate());
    // age files made by Debian's age for the device, holding something else than an entry.
    const ageFor = (text) => execFileSync('age', ['-r', device.public_key], { input: text })
      .toString('base64').replace(/=+$/, '');
    const entryOf = (key) => JSON.stringify({ realm_id: realm.realmId, realm_name: 's', key,
                                              added_at: 1 });
    const cases = [
      [ageFor('not json'), device.secret, 'grant did not contain a realm key entry'],
      [ageFor(entryOf('AAAA')), device.secret, 'invalid realm key entry'],
      [grant.blob, other.secret, 'this device is not a recipient of that grant'],
      [grant.blob + '!', device.secret, 'grant blob is not valid base64'],
      [Buffer.from('hello').toString('base64').replace(/=+$/, ''), device.secret,
       /^grant blob is not an age file: /],
      [grant.blob, device.public_key, /^invalid device secret: /],
    ];
    for (const [blob, secret, want] of cases) {
      assert.throws(() => tw.unwrap_grant(blob, secret), { message: want });
    }
  });
});

describe('the realm in the module', () => {
  let view;
  let overview;
  before(() => {
    entry ??= tw.unwrap_grant(grant.blob, device.secret);
    view = new tw.RealmView(files.records, entry, files.intro.sealed_manifest ?? '');
    overview = JSON.parse(view.overview());
  });
  after(() => view.free());

  test('the overview has its keys in order and names the realm', () => {
    assert.deepEqual(Object.keys(overview),
                     ['realm_id', 'realm_name', 'key_generation', 'unheld_changes',
                      'newest_unheld_generation', 'unopened_changes', 'unopened_generations',
                      'heads', 'changes', 'tree', 'reviews']);
    assert.equal(overview.realm_id, realm.realmId);
    assert.equal(overview.realm_name, 'secrets');
    assert.deepEqual(overview.reviews, []);
  });

  test('the changes are those of txq log --json (in log order), newest first', () => {
    const log = JSON.parse(txq(root, realm.repo, ['--json', 'log', '--realm', 'secrets']));
    const fromTxq = log.changes.map((c) => ({
      id: c.id, message: c.message, author_name: c.author.name, author_email: c.author.email,
      author_verify_key: c.author.verify_key, recorded_at: c.recorded_at, ops: c.ops,
    }));
    const fromModule = overview.changes.map((c) => ({
      id: c.id, message: c.message, author_name: c.author_name, author_email: c.author_email,
      author_verify_key: c.author_verify_key, recorded_at: c.recorded_at, ops: c.ops,
    }));
    assert.equal(fromModule.length, 3);
    assert.deepEqual(fromModule, fromTxq.reverse());
    assert.equal(overview.changes[0].author_name, 'Zoë Example');
    assert.deepEqual(overview.heads, [overview.changes[0].id]);
    assert.deepEqual(overview.changes[0].parents, [overview.changes[1].id]);
  });

  test('the files at the heads and their bytes are those txq cat gives', () => {
    assert.deepEqual(overview.tree.map((f) => [f.path, f.executable]),
                     [['notes/ünïcode.md', false], ['plan.txt', false], ['run.sh', true]]);
    for (const file of overview.tree) {
      const cat = JSON.parse(txq(root, realm.repo, ['--json', 'cat', file.path]));
      assert.equal(view.file(file.path), cat.content_base64, file.path);
      assert.equal(file.byte_len, cat.byte_len, file.path);
    }
    assert.equal(view.file('blob.bin'), undefined, 'deleted at the heads');
    assert.equal(view.file('nothing/here'), undefined);
  });

  test('content records read by id, binary content refused as text', () => {
    const first = overview.changes[2];
    const put = (p) => first.ops.find((op) => op.path === p);
    const plan = fs.readFileSync(path.join(realm.repo, 'plan.txt'), 'utf8');
    assert.equal(view.content(put('plan.txt').content_id), plan.replace('line two hundred of', 'line 200 of'));
    assert.throws(() => view.content(put('blob.bin').content_id), { message: /is not UTF-8 text$/ });
    assert.equal(view.content('txq-' + '0'.repeat(64)), undefined);
  });
});

describe('the push log in the module', () => {
  // The log as txq-web serves it: the entries of the server's log.jsonl, written by txq-serve.
  const logOf = (entries) => JSON.stringify({ repo_id: realm.repoId, realm_id: realm.realmId,
                                              chain_ok: true, entries });
  const served = () => fs.readFileSync(path.join(realm.server, 'repos', realm.repoId, 'realms',
                                                 realm.realmId, 'log.jsonl'), 'utf8')
    .trimEnd().split('\n').map((line) => JSON.parse(line));
  const check = (records, entries) => {
    const view = new tw.RealmView(records, entry, files.intro.sealed_manifest ?? '');
    try { return JSON.parse(view.checkPushLog(logOf(entries))); } finally { view.free(); }
  };

  test('the records the server holds match the log txq-serve wrote', () => {
    entry ??= tw.unwrap_grant(grant.blob, device.secret);
    const entries = served();
    assert.ok(entries.length > 0);
    assert.deepEqual(check(files.records, entries), { entries: entries.length, problem: null });
  });

  test('a record held back, or a log cut short, does not match', () => {
    entry ??= tw.unwrap_grant(grant.blob, device.secret);
    const entries = served();
    const lines = files.records.trimEnd().split('\n');
    const short = check(lines.slice(0, -1).join('\n') + '\n', entries);
    assert.match(short.problem, /which are not the records of its newest signed push/);
    assert.match(check(files.records, []).problem, /keeps no push log/);
    const forged = structuredClone(entries);
    forged[forged.length - 1].cert.records_added += 1;
    assert.match(check(files.records, forged).problem, /does not verify/);
  });
});

describe('records the module refuses', () => {
  const lines = () => files.records.trimEnd().split('\n');
  const open = (records) => new tw.RealmView(records, entry, files.intro.sealed_manifest ?? '');

  test('a forged change fails with the record library\'s message', () => {
    const changeAt = lines().findIndex((l) => l.includes('"record_type":"change"'));
    const record = JSON.parse(lines()[changeAt]);
    // Another signature of the right length: the id no longer matches the fields.
    const forged = lines();
    const sig = Buffer.from(record.signature, 'base64');
    sig[0] ^= 1;
    forged[changeAt] = forged[changeAt].replace(record.signature,
                                                sig.toString('base64').replace(/=+$/, ''));
    assert.throws(() => open(forged.join('\n') + '\n'),
                  { message: `change ${record.id} has an invalid derived id` });
  });

  test('a truncated record line fails as the record reader reports it', () => {
    const all = lines();
    const cut = all.slice(0, 2);
    cut[1] = cut[1].slice(0, cut[1].length - 10);
    assert.throws(() => open(cut.join('\n')), { message: /^record line 2 of the realm does not parse: / });
  });

  test('a record of another realm fails the view', () => {
    const publicFiles = realmFiles(realm.server, realm.repoId, realm.publicId);
    const foreign = publicFiles.records.trimEnd().split('\n')[0];
    const id = JSON.parse(foreign).id;
    assert.throws(() => open(files.records + foreign + '\n'), {
      message: `record ${id} belongs to realm ${realm.publicId}, not realm ${realm.realmId}`,
    });
  });

  test('an entry for another realm does not open its records', () => {
    const wrong = JSON.parse(entry);
    wrong.realm_id = realm.publicId;
    assert.throws(() => new tw.RealmView(files.records, JSON.stringify(wrong), ''),
                  { message: /^record txq-[0-9a-f]+ belongs to realm realm-/ });
  });
});

describe('wrap slots', () => {
  const prf = new Uint8Array(32).map((_, i) => i * 7);

  test('a PRF slot and a passphrase slot open with what wrapped them', () => {
    const prfSlot = tw.wrap_secret_prf(device.secret, prf);
    assert.deepEqual(Object.keys(JSON.parse(prfSlot)), ['kind', 'nonce', 'ciphertext']);
    assert.equal(tw.unwrap_secret_prf(prfSlot, prf), device.secret);
    assert.equal(tw.unwrap_secret_prf(prfSlot, prf.buffer), device.secret, 'an ArrayBuffer too');
    const passSlot = tw.wrap_secret_passphrase(device.secret, 'pässwörd');
    assert.deepEqual(Object.keys(JSON.parse(passSlot)), ['kind', 'ciphertext']);
    assert.equal(tw.unwrap_secret_passphrase(passSlot, 'pässwörd'), device.secret);
    assert.equal(tw.secret_public_key(tw.unwrap_secret_prf(prfSlot, prf)), device.public_key);
  });

  test('every refusal has its text', () => {
    const prfSlot = tw.wrap_secret_prf(device.secret, prf);
    const passSlot = tw.wrap_secret_passphrase(device.secret, 'pw');
    const cases = [
      [() => tw.wrap_secret_prf(device.secret, new Uint8Array(31)),
       'PRF output must be at least 32 bytes; got 31'],
      [() => tw.unwrap_secret_prf(prfSlot, new Uint8Array(8)),
       'PRF output must be at least 32 bytes; got 8'],
      [() => tw.unwrap_secret_prf(prfSlot, new Uint8Array(32)),
       'this passkey\'s PRF output does not open the device key'],
      [() => tw.unwrap_secret_passphrase(passSlot, 'not it'),
       'that passphrase does not open the device key'],
      [() => tw.unwrap_secret_passphrase(prfSlot, 'pw'),
       'wrap slot is prf-wrapped, not passphrase-wrapped'],
      [() => tw.unwrap_secret_prf(passSlot, prf),
       'wrap slot is passphrase-wrapped, not PRF-wrapped'],
      [() => tw.unwrap_secret_prf('not json', prf), /^failed to parse wrapped device key: /],
      [() => tw.unwrap_secret_prf('{"kind":"totp","ciphertext":""}', prf), 'malformed wrap slot'],
      [() => tw.unwrap_secret_prf('{"kind":"prf","nonce":"AAAA","ciphertext":"AAAA"}', prf),
       'invalid slot nonce'],
      [() => tw.unwrap_secret_prf('{"kind":"prf","nonce":"AAAAAAAAAAAAAAAA","ciphertext":"@"}',
                                  prf),
       'invalid slot ciphertext'],
      [() => tw.unwrap_secret_passphrase('{"kind":"passphrase","ciphertext":"AAAA"}', 'pw'),
       'invalid slot ciphertext'],
      [() => tw.wrap_secret_passphrase('AGE-SECRET-KEY-1XYZ', 'pw'), /^invalid device secret: /],
    ];
    for (const [fn, want] of cases) assert.throws(fn, { message: want });
  });
});
