// The browser viewer's signature checks spread over Web Workers give exactly what one thread gives,
// in real headless Debian chromium, on a page of the real txq-web (so under its
// Content-Security-Policy), over a realm the real txq pushed through the real txq-serve.
//
// The page imports the module glue as the viewer does and opens the realm three times per case: on
// its own thread (the RealmView constructor), with the checks in four workers (RealmView.open),
// and so from chunks arriving after their size is said, with the changes left sealed and opened a
// few at a time, as the viewer opens them.
// The cases: the realm as served; a change in the middle whose signature is another's, its id
// derived again by the independent record peer (so only the signature check can catch it); and a
// torn last line. Each answer (the overview, or the error's message) must be the same both ways,
// and the workers must have run.
//
//   node workers_test.mjs SHOT_DIR      (TXQ_BIN, TXQ_SERVE_BIN, TXQ_WEB_BIN, TXQ_WASM_DIR set)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { WASM_DIR, grantLine, makeDir, makeRealm, realmFiles, txq } from '../wasm/fixture.mjs';
import { launchChromium } from './chromium.mjs';
import { startAccountsWeb } from './host.mjs';

const shotDir = process.argv[2];
assert.ok(shotDir && process.env.TXQ_WEB_BIN, 'usage: node workers_test.mjs SHOT_DIR (TXQ_WEB_BIN)');
fs.mkdirSync(shotDir, { recursive: true });
const peers = path.join(path.dirname(fileURLToPath(import.meta.url)), '../peers');

const tw = await import(pathToFileURL(path.join(WASM_DIR, 'tessal_wasm.js')));
await tw.default();

// The id a change record's fields derive, by the independent record peer.
function peerChangeId(record) {
  return execFileSync('python3', ['-c', `import json, sys
sys.path.insert(0, sys.argv[1])
import record_peer
print(record_peer.record_id("change", json.load(sys.stdin)))`, peers],
  { input: JSON.stringify(record), encoding: 'utf8' }).trim();
}

const root = makeDir();
let web = null;
let browser = null;
try {
  // The fixture's realm and a dozen more changes, so that every worker gets a part with changes.
  const realm = makeRealm(root);
  for (let i = 0; i < 12; i++) {
    fs.writeFileSync(path.join(realm.repo, `step-${i}.txt`), `step ${i}\n`.repeat(i + 1));
    txq(root, realm.repo, ['record', '-m', `Step ${i}`, '--realm', 'secrets', `step-${i}.txt`]);
  }
  txq(root, realm.repo, ['push']);
  const device = JSON.parse(tw.device_generate());
  const entry = tw.unwrap_grant(grantLine(root, realm.repo, device.public_key).blob, device.secret);
  const { records, intro } = realmFiles(realm.server, realm.repoId, realm.realmId);
  const manifest = intro.sealed_manifest ?? '';

  // A change in the middle of the log signed over another change's payload: a valid signature of
  // the right author, but not of this record. Its id is derived again, so that the derived-id
  // check passes and the signature check is what refuses it.
  const lines = records.split('\n');
  const changeAt = lines.flatMap((l, i) => (l.includes('"record_type":"change"') ? [i] : []));
  assert.ok(changeAt.length >= 15, `${changeAt.length} changes`);
  const victimAt = changeAt[Math.floor(changeAt.length / 2)];
  const forged = JSON.parse(lines[victimAt]);
  forged.signature = JSON.parse(lines[changeAt[0]]).signature;
  forged.id = peerChangeId(forged);
  assert.notEqual(forged.id, JSON.parse(lines[victimAt]).id);
  const withForged = [...lines];
  withForged[victimAt] = JSON.stringify(forged);
  const torn = records.slice(0, records.length - 40);
  const cases = [
    ['as served', records],
    ['a forged signature in the middle', withForged.join('\n')],
    ['a torn last line', torn],
  ];

  let base;
  ({ web, base } = await startAccountsWeb(realm.server));
  browser = await launchChromium({ width: 1100, height: 900 });
  const page = browser.context.pages()[0] ?? await browser.context.newPage();
  const failures = [];
  let workers = 0;
  page.on('worker', () => { workers += 1; });
  page.on('pageerror', (e) => failures.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (/Content.Security.Policy|Refused/i.test(m.text())) failures.push(`console: ${m.text()}`);
  });
  await page.goto(`${base}/repo/${realm.repoId}/realm/${realm.realmId}`);
  const policy = (await page.request.get(`${base}/assets/tessal_wasm.js`)).headers()[
    'content-security-policy'];
  assert.match(policy, /worker-src 'self'/);

  for (const [name, text] of cases) {
    const before = workers;
    const answers = await page.evaluate(async ({ text, entry, manifest }) => {
      const tw = await import('/assets/tessal_wasm.js');
      await tw.default();
      const answer = async (open) => {
        try {
          const view = await open();
          const overview = view.overview();
          view.free();
          return { overview };
        } catch (e) {
          return { error: e.message };
        }
      };
      // How many changes the workers vouched for, apart from the answer: a worker path that
      // silently fell back to this thread would answer the same.
      let vouched = null;
      const inWorkers = async () => {
        const view = await tw.RealmView.open(text, entry, manifest, { workers: 4 });
        vouched = view.checkedInWorkers;
        return view;
      };
      // As the viewer opens it: the records arriving in chunks, their size said first (the workers
      // start before the first chunk), checked in the workers, the changes left sealed and opened a
      // few at a time afterwards.
      let streamedVouched = null;
      const sealed = async () => {
        const bytes = new TextEncoder().encode(text);
        const half = bytes.indexOf(10, bytes.length >> 1) + 1;
        const chunks = (async function* () {
          yield bytes.subarray(0, half);
          await new Promise((resolve) => setTimeout(resolve, 50));
          yield bytes.subarray(half);
        })();
        const view = await tw.RealmView.open(chunks, entry, manifest,
                                             { workers: 4, sealed: true, size: bytes.length });
        streamedVouched = view.checkedInWorkers;
        while (!view.openMore(3));
        return view;
      };
      return {
        one: await answer(() => new tw.RealmView(text, entry, manifest)),
        workers: await answer(inWorkers),
        vouched,
        sealed: await answer(sealed),
        streamedVouched,
      };
    }, { text, entry, manifest });
    assert.deepEqual(answers.workers, answers.one, name);
    assert.deepEqual(answers.sealed, answers.one, `${name}, opened sealed`);
    assert.equal(workers - before, 8, `${name}: four workers ran for each open`);
    if (name === 'as served') {
      assert.equal(JSON.parse(answers.one.overview).changes.length, changeAt.length);
      // The workers did the checks: they vouched for every change, both ways.
      assert.equal(answers.vouched, changeAt.length);
      assert.equal(answers.streamedVouched, changeAt.length);
    } else if (name === 'a torn last line') {
      assert.match(answers.one.error, new RegExp(`^record line ${lines.length - 1} of the realm ` +
                                                 'does not parse: '));
    } else {
      assert.ok(answers.one.error.startsWith(`change ${forged.id} does not open: change ` +
                                             'signature verification failed'), answers.one.error);
    }
  }
  await page.screenshot({ path: path.join(shotDir, 'private-realm-page.png'), fullPage: true });
  assert.deepEqual(failures, []);
  console.log('workers: the worker path answers as one thread does');
} finally {
  if (browser) await browser.close();
  if (web) web.kill('SIGTERM');
  fs.rmSync(root, { recursive: true, force: true });
}
