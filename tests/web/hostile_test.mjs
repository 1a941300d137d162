// A hostile host and a hostile neighbour, in real headless Debian chromium over the real txq-web.
//
// A change page's file link, in the same browser, shows the file as that change left it.
//
// The host: the private realm page's answers are rewritten on their way to the page (as a host, or
// anything between it and the browser, may): the middle of the realm's three changes is left out
// of the records, or the newest, with the push log emptied (as a fork nobody pushed to has none)
// or as served. The viewer must refuse the realm either way, and show it whole from an honest host.
//
// The neighbour: a page of the same site (another port of localhost, or a sibling name under the
// same parent domain) plants the attacker's own session cookie for /account in the member's
// browser, as the attacker's next move before the member enrols a device. Every account call of
// the member is then refused, and neither account gains the member's device. Behind https (Debian's
// nginx in front, from the sample site) the session is the "__Host-" cookie: none of the
// neighbour's plants reaches the host, and the member stays signed in as themself.
//
//   node hostile_test.mjs SHOT_DIR   (TXQ_BIN, TXQ_SERVE_BIN, TXQ_WEB_BIN and TXQ_WASM_DIR set)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { WASM_DIR, grantLine, makeDir, makeRealm, txq } from '../wasm/fixture.mjs';
import { launchChromium } from './chromium.mjs';
import { freePort, startAccountsWeb, startNginx, startWeb } from './host.mjs';

const shotDir = process.argv[2];
assert.ok(shotDir && process.env.TXQ_WEB_BIN, 'usage: node hostile_test.mjs SHOT_DIR');
fs.mkdirSync(shotDir, { recursive: true });

const tw = await import(pathToFileURL(path.join(WASM_DIR, 'tessal_wasm.js')));
await tw.default();

const kTwoCookies = 'refused: this request carries more than one session cookie';

// The realm seen through a host that leaves its middle change out.
async function partialRealm() {
  const root = makeDir();
  let web = null;
  let browser = null;
  try {
    const realm = makeRealm(root);
    const log = JSON.parse(txq(root, realm.repo, ['--json', 'log', '--realm', 'secrets'])).changes;
    assert.equal(log.length, 3);
    const [newest, middle] = [log[0].id, log[1].id];
    const device = JSON.parse(tw.device_generate());
    const passphrase = 'hostile passphrase';
    const answer = JSON.stringify({
      device: { public_key: device.public_key,
                slots: [{ kind: 'passphrase',
                          blob: tw.wrap_secret_passphrase(device.secret, passphrase) }] },
      prf: [],
      grants: [{ realm_id: realm.realmId,
                 blob: grantLine(root, realm.repo, device.public_key).blob }],
    });
    let base;
    ({ web, base } = await startAccountsWeb(realm.server));
    const realmUrl = `${base}/repo/${realm.repoId}/realm/${realm.realmId}`;

    browser = await launchChromium({ width: 1000, height: 800 });
    const page = browser.context.pages()[0] ?? await browser.context.newPage();
    await page.route('**/account/device', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: answer }));
    // What the host does to its answers in the current case.
    let host = { drop: null, log: 'as served' };
    await page.route(/\/records(\?.*)?$/, async (route) => {
      const response = await route.fetch();
      let body = await response.text();
      if (host.drop) {
        body = body.split('\n').filter((line) => !line.includes(`"id":"${host.drop}"`)).join('\n');
      }
      route.fulfill({ response, body });
    });
    await page.route(/\/log\.json$/, async (route) => {
      const response = await route.fetch();
      const document = await response.json();
      if (host.log === 'emptied') document.entries = [];
      route.fulfill({ response, body: JSON.stringify(document) });
    });
    // Without a push log nothing shows that a change no other names (the newest) is there: a
    // realm whose records no signed push accounts for is refused whatever its parents say.
    const unaccounted = 'Nothing else the host serves shows that no change was left out';
    const cases = [
      { name: 'middle change left out, push log emptied', drop: middle, log: 'emptied',
        refused: unaccounted },
      { name: 'newest change left out, push log emptied', drop: newest, log: 'emptied',
        refused: unaccounted },
      { name: 'nothing left out, push log emptied', drop: null, log: 'emptied',
        refused: unaccounted },
      { name: 'middle change left out, push log as served', drop: middle, log: 'as served',
        refused: 'which are not the records of its newest signed push' },
      { name: 'newest change left out, push log as served', drop: newest, log: 'as served',
        refused: 'which are not the records of its newest signed push' },
      // Last: an honest visit is remembered, and a later emptied log would be caught by that.
      { name: 'honest host', drop: null, log: 'as served',
        rows: ['Drop the blob', 'Edit the plan', 'First plan'] },
    ];
    for (const c of cases) {
      host = c;
      await page.goto(realmUrl);
      await page.waitForSelector('#unlock-controls', { state: 'visible' });
      await page.fill('#unlock-pass', passphrase);
      await page.click('#unlock-pass-btn');
      await page.waitForFunction(() => {
        const text = document.getElementById('note').textContent;
        return document.querySelector('#pv-tree table') !== null ||
          (text !== '' && !text.startsWith('decrypt'));
      }, null, { timeout: 120000 });
      const note = await page.textContent('#note');
      await page.screenshot({ path: path.join(shotDir, `partial-${c.name.replace(/\W+/g, '-')}.png`),
                              fullPage: true });
      if (c.refused) {
        assert.ok(note.includes(c.refused), `${c.name}: ${note}`);
        assert.equal(await page.isVisible('#pv'), false, `${c.name}: nothing is shown`);
      } else {
        assert.equal(note, '', c.name);
        const rows = await page.$$eval('#pv-changes tr', (trs) => trs.slice(1).map(
          (r) => r.cells[1].textContent));
        assert.deepEqual(rows, c.rows, c.name);
      }
    }

    // The public realm's first change, after the README was written again: its page's link shows
    // the README that change recorded, not the newer one.
    fs.writeFileSync(path.join(realm.repo, 'README'), 'public words, written later\n');
    txq(root, realm.repo, ['record', '-m', 'Readme again', 'README']);
    txq(root, realm.repo, ['push']);
    await page.goto(`${base}/repo/${realm.repoId}/realm/${realm.publicId}`);
    await Promise.all([page.waitForEvent('load'), page.click('tr:has-text("Public readme") a')]);
    await Promise.all([page.waitForEvent('load'), page.click('a:text-is("README")')]);
    assert.equal((await page.innerText('body')).trim(), 'public words', 'the README of that change');
    await page.screenshot({ path: path.join(shotDir, 'file-at-first-change.png') });
    await page.goto(`${base}/repo/${realm.repoId}/realm/${realm.publicId}/file/README`);
    assert.equal((await page.innerText('body')).trim(), 'public words, written later', 'the heads');
  } finally {
    if (browser) await browser.close();
    if (web) web.kill();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

// A session cookie planted by a page of `attacker` for the member of `victim`, each of `plants`
// set by the neighbour's script. Over plain http the browser then sends two session cookies and
// the host refuses the member's calls; behind https (nginx in front) the session is the
// "__Host-" cookie, which no neighbour's script can set or shadow: the member stays signed in
// as themself.
async function plantedSession({ name, victim, attacker, plants, https: secure = false }) {
  const root = makeDir();
  let web = null;
  let other = null;
  let browser = null;
  let nginx = null;
  try {
    fs.writeFileSync(path.join(root, 'authz.json'), '{"open": true}');
    fs.writeFileSync(path.join(root, 'quota.json'), '{"unlimited": true}');
    const port = await freePort();
    let base = `http://${victim}:${port}`;
    const trust = [];
    if (secure) {
      nginx = await startNginx(root, port);
      base = `https://${victim}:${nginx.port}`;
      trust.push(`--ignore-certificate-errors-spki-list=${nginx.spki}`);
    }
    fs.writeFileSync(path.join(root, 'accounts.json'), JSON.stringify({ enabled: true, origin: base }));
    web = await startWeb(root, port);
    const cookieName = secure ? '__Host-txq_session' : 'txq_session';

    browser = await launchChromium({ width: 1000, height: 700 },
                                   ['--host-resolver-rules=MAP *.localhost 127.0.0.1', ...trust]);
    const { context } = browser;
    const page = context.pages()[0] ?? await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('WebAuthn.enable');
    await cdp.send('WebAuthn.addVirtualAuthenticator', {
      options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true,
                 hasUserVerification: true, isUserVerified: true, hasPrf: true,
                 automaticPresenceSimulation: true } });
    const register = async (who) => {
      await page.goto(`${base}/account`);
      await page.fill('#name', who);
      await Promise.all([page.waitForEvent('load', { timeout: 30000 }), page.click('#register')]);
      assert.match(await page.innerText('body'), new RegExp(`Signed in as ${who}`), name);
    };
    // The attacker's own account and session, made in a browser of the attacker's (this one, its
    // cookies cleared afterwards).
    await register('Eve');
    const eve = (await context.cookies(base)).find((c) => c.name === cookieName).value;
    await context.clearCookies();
    await register('Victim');
    const victimToken = (await context.cookies(base)).find((c) => c.name === cookieName).value;

    // The neighbour's page, visited by the member: it sets the attacker's session.
    const otherPort = await freePort();
    const neighbourPage = (req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><title>working</title><script>
for (const plant of ${JSON.stringify(plants)}) document.cookie = plant.replace('EVE', ${JSON.stringify(eve)});
document.title = 'planted';
</script>`);
    };
    other = secure
      ? https.createServer({ cert: fs.readFileSync(nginx.cert), key: fs.readFileSync(nginx.key) },
                           neighbourPage)
      : http.createServer(neighbourPage);
    other.listen(otherPort, '127.0.0.1');
    const neighbour = await context.newPage();
    await neighbour.goto(`${secure ? 'https' : 'http'}://${attacker}:${otherPort}/`);
    await neighbour.waitForFunction(() => document.title === 'planted');
    const sent = (await context.cookies(`${base}/account/device`))
      .filter((c) => c.name === cookieName);
    if (secure) {
      // Not one of the plants reaches the host as its session cookie.
      assert.deepEqual(sent.map((c) => c.value), [victimToken], `${name}: ${JSON.stringify(sent)}`);
      const shown = await page.goto(`${base}/account`);
      assert.equal(shown.status(), 200, name);
      const body = await page.innerText('body');
      assert.match(body, /Signed in as Victim/, name);
      assert.doesNotMatch(body, /Signed in as Eve/, name);
      await page.screenshot({ path: path.join(shotDir, `planted-${name.replace(/\W+/g, '-')}.png`),
                              fullPage: true });
      return;
    }
    assert.equal(sent.length, 2, `${name}: the browser now sends both cookies: ${JSON.stringify(sent)}`);

    // The member comes back to the account page and tries to enrol this browser.
    const shown = await page.goto(`${base}/account`);
    assert.equal(shown.status(), 400, name);
    assert.ok((await page.innerText('body')).includes(kTwoCookies), name);
    await page.screenshot({ path: path.join(shotDir, `planted-${name.replace(/\W+/g, '-')}.png`),
                            fullPage: true });
    const enrol = await page.evaluate(async () => {
      const r = await fetch('/account/device', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ public_key: 'age1victim', recipient_id: 'device-1',
                               slots: [{ kind: 'passphrase', blob: 'wrapped' }] }) });
      return { status: r.status, json: await r.json() };
    });
    assert.equal(enrol.status, 400, `${name}: ${JSON.stringify(enrol)}`);
    assert.ok(enrol.json.error.startsWith(kTwoCookies), name);
    // No account holds a device: neither the attacker's nor the member's.
    const dir = path.join(root, 'accounts');
    const accounts = fs.readdirSync(dir).filter((f) => f.endsWith('.json'))
      .map((f) => JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8')));
    assert.deepEqual(accounts.map((a) => a.name).sort(), ['Eve', 'Victim'], name);
    for (const a of accounts) assert.equal(a.browser_device, undefined, `${name}: ${a.name}`);
  } finally {
    if (browser) await browser.close();
    if (other) other.close();
    if (web) web.kill();
    if (nginx) nginx.child.kill();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

await partialRealm();
for (const c of [
  { name: 'another port', victim: 'localhost', attacker: 'localhost',
    plants: ['txq_session=EVE; Path=/account'] },
  { name: 'a sibling name', victim: 'code.txq.localhost', attacker: 'evil.txq.localhost',
    plants: ['txq_session=EVE; Domain=txq.localhost; Path=/account'] },
  // Every form a script might try: the prefixed name at / (shadowing the member's) or at
  // /account, with a Domain, and the plain name the host reads over http.
  { name: 'another port, https', victim: 'localhost', attacker: 'localhost', https: true,
    plants: ['__Host-txq_session=EVE; Path=/; Secure', '__Host-txq_session=EVE; Path=/account; Secure',
             'txq_session=EVE; Path=/account; Secure', 'txq_session=EVE; Path=/'] },
  { name: 'a sibling name, https', victim: 'code.txq.localhost', attacker: 'evil.txq.localhost',
    https: true,
    plants: ['__Host-txq_session=EVE; Domain=txq.localhost; Path=/; Secure',
             'txq_session=EVE; Domain=txq.localhost; Path=/account; Secure'] },
]) {
  await plantedSession(c);
}
console.log('hostile: partial realm refused, planted sessions refused');
