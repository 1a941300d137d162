// A later visit to a private realm page, in real headless Debian chromium over the real txq-web:
// the viewer keeps the record lines it checked and what a later visit shows first (the newest
// changes, the files at the heads), and a later visit shows those extended by only what was pushed
// since, checked against the push log from the entry kept on, then reads the rest. What must
// hold, whichever way a visit goes: the page lists exactly the changes the native client lists
// (newest first, a page at a time), and shows a realm only where the host's signed push log, as
// last asked, ends at the records shown; a host changed after the page asked it is caught up with
// (or refused) once the unlock has shown what the page asked for; what the browser kept never
// stands in the way of the host's records.
//
// The realm has a few hundred changes (bench/make_history records them), so that the list has
// several pages and the newest page is a small part of the lines kept. The cases are later visits
// in turn, each from a page loaded afresh: nothing new; a front kept by an earlier version of the
// viewer in place of the kept state; the kept lines damaged while their newest
// part is intact; a change pushed since; one pushed while the page waits for the unlock; a push
// whose records the host holds back; a host that rolls its push log back; a host that leaves one
// of two new changes out and empties its push log; served whole again; a host that rewrites a
// line checked before; and a second unlock while the rest is still read. Then the same steps in a
// seeded random order, before the page is loaded or while it waits, judged by a model of the
// pushes the host's log holds and the pushes this browser saw.
//
//   node reopen_test.mjs SHOT_DIR   (TXQ_BIN, TXQ_SERVE_BIN, TXQ_WEB_BIN, TXQ_WASM_DIR and
//                                    MAKE_HISTORY_BIN set)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { WASM_DIR, grantLine, makeDir, makeRealm, txq } from '../wasm/fixture.mjs';
import { launchChromium } from './chromium.mjs';
import { routePushLog, startAccountsWeb } from './host.mjs';

const shotDir = process.argv[2];
assert.ok(shotDir && process.env.TXQ_WEB_BIN && process.env.MAKE_HISTORY_BIN,
          'usage: node reopen_test.mjs SHOT_DIR (TXQ_WEB_BIN, MAKE_HISTORY_BIN)');
fs.mkdirSync(shotDir, { recursive: true });

const tw = await import(pathToFileURL(path.join(WASM_DIR, 'tessal_wasm.js')));
await tw.default();

const kPage = 100;  // the viewer's rows a page
const root = makeDir();
let web = null;
let browser = null;
try {
  const realm = makeRealm(root);
  execFileSync(process.env.MAKE_HISTORY_BIN, [realm.repo, '0', '230', '20', 'secrets'], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, HOME: root, TXQ_KEYRING_FILE: path.join(root, 'keyring.json'),
           TXQ_KEYCHAIN_IDENTITY: path.join(root, 'id_owner'), TXQ_DEVICE_AUTOENROLL: '0' },
  });
  txq(root, realm.repo, ['push']);
  let pushed = 0;
  const pushOne = () => {
    fs.writeFileSync(path.join(realm.repo, 'later.txt'), `later ${++pushed}\n`);
    txq(root, realm.repo, ['record', '-m', `Later ${pushed}`, '--realm', 'secrets', 'later.txt']);
    txq(root, realm.repo, ['push']);
  };

  // The oracle: the native client's list of the realm's changes (it lists the oldest first), newest
  // first as the page's rows show them (the id's first 16 characters, the message).
  const expected = () => JSON.parse(txq(root, realm.repo, ['--json', 'log', '--realm', 'secrets']))
    .changes.map((c) => [c.id.slice(0, 16), c.message]).reverse();

  // The browser device, with a passphrase slot, and its grant; the account's answer about it is
  // given to the page here, as the account routes give it.
  const device = JSON.parse(tw.device_generate());
  const passphrase = 'reopen passphrase';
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

  browser = await launchChromium({ width: 1100, height: 900 });
  const page = browser.context.pages()[0] ?? await browser.context.newPage();
  const failures = [];
  page.on('pageerror', (e) => failures.push(`page error: ${e.message}`));
  await page.route('**/account/device', (route) => route.fulfill({
    status: 200, contentType: 'application/json', body: answer }));
  const note = () => page.textContent('#note');
  // What the page drew first once it showed the realm: whether the files were there with it, and
  // the newest change listed.
  await page.addInitScript(() => {
    document.addEventListener('DOMContentLoaded', () => {
      const pv = document.getElementById('pv');
      if (pv === null) return;
      new MutationObserver((_, observer) => {
        if (pv.hidden || window.firstDrawn !== undefined) return;
        window.firstDrawn = {
          files: document.querySelector('#pv-tree table') !== null,
          newest: document.querySelector('#pv-changes td code')?.textContent ?? null,
        };
        observer.disconnect();
      }).observe(pv, { attributes: true });
    });
  });
  const firstDrawn = () => page.evaluate(() => window.firstDrawn ?? null);

  // The rows of the changes table, and the line that counts them.
  const rows = () => page.$$eval('#pv-changes tr', (trs) => trs.slice(1).map(
    (r) => [r.cells[0].textContent, r.cells[1].textContent]));
  const counted = () => page.textContent('#pv-changes .pages');
  // A page loaded afresh and unlocked: the note once the realm is shown or refused. `between`, when
  // given, changes the host after the page has asked it what it needs for the unlock (once the
  // page's requests are done), before the unlock.
  const visit = async (between) => {
    await page.goto(realmUrl);
    await page.waitForSelector('#unlock-controls', { state: 'visible' });
    if (between) {
      await page.waitForLoadState('networkidle');
      await between();
    }
    await page.fill('#unlock-pass', passphrase);
    await page.click('#unlock-pass-btn');
    await page.waitForFunction(() => {
      const text = document.getElementById('note').textContent;
      return !document.getElementById('pv').hidden || (text !== '' && !text.startsWith('decrypt'));
    }, null, { timeout: 120000 });
    return note();
  };
  // What a shown realm must be, once the page has caught up with the host: its first two pages of
  // changes those of the native client, the count under them the native client's, and the files
  // there once every change is decrypted.
  const shownAsNative = async (label) => {
    const want = expected();
    await page.waitForFunction((first) => !document.getElementById('pv').hidden &&
      document.querySelector('#pv-changes td code')?.textContent === first, want[0][0],
    { timeout: 120000 }).catch(() => {});  // the checks below say what is shown instead
    assert.equal(await note(), '', label);
    assert.deepEqual(await rows(), want.slice(0, kPage), label);
    assert.equal(await counted(), `1\u2013${kPage} of ${want.length} older`, label);
    await page.click('#pv-changes .pages a');
    await page.waitForFunction((first) => document.querySelector('#pv-changes td code')
      ?.textContent !== first, want[0][0], { timeout: 60000 });
    assert.deepEqual(await rows(), want.slice(kPage, 2 * kPage), label);
    await page.waitForSelector('#pv-tree table', { timeout: 120000 });
    const files = await page.$$eval('#pv-tree td a', (as) => as.map((a) => a.textContent));
    assert.ok(files.includes('plan.txt') && files.includes('hist/f000.txt'), label);
    assert.equal(await note(), '', label);
  };
  const refused = async (label, text) => {
    await page.waitForFunction((t) => document.getElementById('note').textContent.includes(t), text,
                               { timeout: 120000 }).catch(() => {});
    assert.ok((await note()).includes(text), `${label}: ${await note()}`);
    assert.equal(await page.isVisible('#pv'), false, label);
  };

  // The first visit reads the host's records whole and keeps them.
  await visit();
  await shownAsNative('first visit');
  await page.screenshot({ path: path.join(shotDir, 'first-visit.png'), fullPage: true });

  // The host's answers altered on the way: the records cut at a byte, the push log cut back.
  const serveAsIs = async () => {
    await page.unrouteAll({ behavior: 'wait' });
    await page.route('**/account/device', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: answer }));
  };
  const segment = path.join(realm.server, 'repos', realm.repoId, 'realms', realm.realmId,
                            'segment.txqs');
  // The kept lines replaced by a line that is no record, their front left as it was.
  const damageKept = () => page.evaluate(() => new Promise((resolve, reject) => {
    const open = indexedDB.open('tessal-viewer', 1);
    open.onsuccess = () => {
      const tx = open.result.transaction('records', 'readwrite');
      const key = document.getElementById('viewer').dataset.records;
      tx.objectStore('records').put({ records: new TextEncoder().encode('{"no": 1}\n'),
                                      parts: [] }, key);
      tx.oncomplete = () => { open.result.close(); resolve(); };
      tx.onerror = () => reject(tx.error);
    };
    open.onerror = () => reject(open.error);
  }));
  // One more push, whose records the host then holds back: the records route answers only what
  // the realm held before it, the push log whole.
  const pushHeldBack = async () => {
    const before = fs.statSync(segment).size;
    pushOne();
    await page.route('**/records?*', async (route) => {
      const from = Number(new URL(route.request().url()).searchParams.get('from'));
      const response = await route.fetch();
      const body = (await response.body()).subarray(0, Math.max(0, before - from));
      await route.fulfill({ response, body, headers: { ...response.headers(),
                                                        'content-length': String(body.length) } });
    });
  };
  // Two more pushes, which the host serves without the first of their changes (the second names
  // it as its parent), its push log emptied as a fork's: a partial realm passed off as whole.
  const leaveOneOut = async () => {
    const before = fs.statSync(segment).size;
    pushOne();
    pushOne();
    const dropped = fs.readFileSync(segment).subarray(before).toString('utf8').split('\n')
      .find((line) => line.includes('"record_type":"change"'));
    await page.route('**/records?*', async (route) => {
      const response = await route.fetch();
      const body = Buffer.from((await response.text()).split('\n')
        .filter((line) => line !== dropped).join('\n'));
      await route.fulfill({ response, body, headers: { ...response.headers(),
                                                        'content-length': String(body.length) } });
    });
    await routePushLog(page, (text) => JSON.stringify({ ...JSON.parse(text), entries: [] }));
  };
  // The push log served without its newest two pushes, the records whole.
  const rollLogBack = () => routePushLog(page, (text) => {
    const log = JSON.parse(text);
    return JSON.stringify({ ...log, entries: log.entries.slice(0, -2) });
  });
  // What an earlier version of the viewer kept in place of the kept state: the newest lines alone,
  // with their digest and counts. It is not used, and the visit keeps a state in its place.
  const keepOldFront = () => page.evaluate(() => new Promise((resolve, reject) => {
    const open = indexedDB.open('tessal-viewer', 1);
    open.onsuccess = () => {
      const tx = open.result.transaction('records', 'readwrite');
      const key = document.getElementById('viewer').dataset.records + '#front';
      tx.objectStore('records').put({ records: new TextEncoder().encode('{"no": 1}\n'),
                                      digest: new Uint8Array(4), generations: '0', length: 10,
                                      entries: 1, hash: 'x', changes: 1 }, key);
      tx.oncomplete = () => { open.result.close(); resolve(); };
      tx.onerror = () => reject(tx.error);
    };
    open.onerror = () => reject(open.error);
  }));
  const cases = [
    ['nothing new', async () => {}, shownAsNative],
    ['a front an earlier version kept', keepOldFront, shownAsNative],
    ['the kept lines damaged, their newest part intact', damageKept, shownAsNative],
    ['a change pushed since', async () => pushOne(), shownAsNative],
    ['a change pushed while the page waits for the unlock', null, shownAsNative, pushOne],
    ['a push whose records the host holds back', pushHeldBack,
     (label) => refused(label, 'which are not the records of its newest signed push')],
    ['a host that rolls its push log back', async () => {
      await serveAsIs();
      await rollLogBack();
    }, (label) => refused(label, 'but this browser saw')],
    ['a host that leaves a change out and empties its push log', async () => {
      await serveAsIs();
      await leaveOneOut();
    }, (label) => refused(label, 'not shown')],
    ['served whole again', serveAsIs, shownAsNative],
  ];
  // The push log's requests of a visit: a browser that kept the log of an earlier visit asks only
  // for the entries from the newest of them on.
  const logAsks = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname.endsWith('/log.json')) logAsks.push(url.search);
  });
  // The record lines' requests of a visit.
  const recordAsks = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname.endsWith('/records')) recordAsks.push(`${request.method()} ${url.search}`);
  });
  // Visits shown from what the last one kept, extended by what was pushed since: the newest
  // change and the files are there with the first drawing, and the record lines are not read
  // whole (but where the lines kept for the rest were damaged).
  const fromKept = new Set(['nothing new', 'the kept lines damaged, their newest part intact',
                            'a change pushed since']);
  const keptWhole = new Set(['nothing new', 'a change pushed since']);
  for (const [label, before, check, between] of cases) {
    if (before) await before();
    logAsks.length = 0;
    recordAsks.length = 0;
    await visit(between);
    await check(label);
    if (check === shownAsNative) {
      assert.ok(logAsks.length > 0 && logAsks.every((q) => q.startsWith('?from=')),
                `${label}: the push log asked as ${JSON.stringify(logAsks)}`);
    }
    if (fromKept.has(label)) {
      assert.deepEqual(await firstDrawn(), { files: true, newest: expected()[0][0] }, label);
      assert.ok(!keptWhole.has(label) || !recordAsks.includes('GET ?from=0'),
                `${label}: the records asked as ${JSON.stringify(recordAsks)}`);
    }
    await page.screenshot({ path: path.join(shotDir, label.replace(/[^a-z]+/g, '-') + '.png'),
                            fullPage: true });
    // Twice: the second visit starts from what the first one kept.
    if (check === shownAsNative) {
      await visit();
      await check(`${label}, again`);
      assert.deepEqual(await firstDrawn(), { files: true, newest: expected()[0][0] },
                       `${label}, again`);
    }
  }

  // A host that rewrote a line this browser checked before, with a push since: the kept state is
  // not extended past it, and the host's records read whole are refused, naming the line. Put back,
  // the realm is shown again.
  {
    const label = 'a host that rewrites an older line';
    await serveAsIs();
    pushOne();
    const original = fs.readFileSync(segment);
    const text = original.toString('utf8');
    const lines = text.split('\n');
    const at = lines.findIndex((line, i) => i > 5 && line.includes('"record_type":"change"'));
    const rewritten = lines[at].replace(/"ciphertext":"([^"]{8})/, '"ciphertext":"');
    assert.notEqual(rewritten, lines[at]);
    fs.writeFileSync(segment, [...lines.slice(0, at), rewritten, ...lines.slice(at + 1)].join('\n'));
    await visit();
    await refused(label, 'has an invalid derived id');
    await page.screenshot({ path: path.join(shotDir, 'rewritten-older-line.png'), fullPage: true });
    fs.writeFileSync(segment, original);
    await visit();
    await shownAsNative(`${label}, put back`);
  }

  // Unlocked again while the page still reads the rest behind the newest changes (its request for
  // the records past the kept lines held back here for two seconds): the second unlock waits for
  // the rest, and neither drops what was kept nor reads the host's records whole.
  await page.goto(realmUrl);
  await page.waitForSelector('#unlock-controls', { state: 'visible' });
  let heldBack = false;
  await page.route('**/records?*', async (route) => {
    if (!heldBack && route.request().method() === 'GET') {
      heldBack = true;
      await new Promise((resolve) => setTimeout(resolve, 2000));
    }
    await route.continue();
  });
  const wholeReads = [];
  const countWhole = (request) => {
    if (request.method() === 'GET' && request.url().includes('/records?from=0')) {
      wholeReads.push(request.url());
    }
  };
  page.on('request', countWhole);
  await page.fill('#unlock-pass', passphrase);
  await page.click('#unlock-pass-btn');
  await page.waitForSelector('#pv', { state: 'visible' });
  await page.click('#unlock-pass-btn');
  await page.waitForFunction(() => document.querySelector('#pv-tree table') !== null,
                             null, { timeout: 60000 });
  await shownAsNative('unlocked again while the rest is read');
  assert.ok(heldBack, 'the records past the kept lines were not asked for');
  page.off('request', countWhole);
  assert.deepEqual(wholeReads, [], 'the records were read whole');

  // The same steps in a seeded random order, each from the host serving as it is, and each made
  // before the page is loaded or while it waits for the unlock: the model says which pushes the
  // host's log has (`pushes`) and which this browser saw when it last showed the realm (`seen`). A
  // page loaded while this browser keeps what it last showed (`kept`) shows the host as it was when
  // the page asked, so a step made while it waits comes after this browser saw the pushes of then.
  // A log rolled back below what was seen is refused as such (and what was kept stays: the host
  // may come back to it); any other log that does not end at the records served is refused as not
  // matching them (and what was kept is dropped); all else is shown as the native client lists it.
  // Replay a seed with TXQ_REOPEN_SEED.
  const seed = Number(process.env.TXQ_REOPEN_SEED ?? Math.floor(Math.random() * 2 ** 32)) >>> 0;
  console.log(`reopen: random steps with TXQ_REOPEN_SEED=${seed}`);
  let state = seed;
  const random = (n) => {  // mulberry32
    state = (state + 0x6d2b79f5) >>> 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return (((t ^ (t >>> 14)) >>> 0) % n);
  };
  const pushesNow = () => fs.readFileSync(path.join(path.dirname(segment), 'log.jsonl'), 'utf8')
    .trim().split('\n').length;
  let seen = pushesNow();
  let kept = true;
  const steps = ['nothing new', 'pushed', 'damaged', 'held back', 'rolled back', 'left out'];
  for (let i = 0; i < 8; i++) {
    const step = steps[random(steps.length)];
    const between = random(2) === 1;
    const label = `seed ${seed}, step ${i}: ${step}${between ? ', while the page waits' : ''}`;
    await serveAsIs();
    const make = async () => {
      if (step === 'pushed') pushOne();
      if (step === 'damaged') await damageKept();
      if (step === 'held back') await pushHeldBack();
      if (step === 'rolled back') await rollLogBack();
      if (step === 'left out') await leaveOneOut();
    };
    if (!between) await make();
    if (between && kept) seen = pushesNow();
    await visit(between ? make : undefined);
    const pushes = pushesNow();
    if (step === 'rolled back' && pushes - 2 < seen) {
      await refused(label, 'but this browser saw');
    } else if (step === 'held back' || step === 'rolled back') {
      await refused(label, 'which are not the records of its newest signed push');
      kept = false;
    } else if (step === 'left out') {
      // Whichever check sees it first (the log this browser saw, or the missing parent).
      await refused(label, 'not shown');
    } else {
      await shownAsNative(label);
      kept = true;
      seen = pushes;
      await visit();
      await shownAsNative(`${label}, again`);
    }
  }
  assert.deepEqual(failures, []);
  console.log('reopen: every later visit showed what the native client lists, or was refused');
} finally {
  if (browser !== null) await browser.close();
  if (web !== null) web.kill();
  fs.rmSync(root, { recursive: true, force: true });
}
