// A member who lost their passkey links their key again, in real headless Debian chromium with CDP
// virtual authenticators, against the real txq-web over a server root the real txq pushed to,
// with read gating on (authz.json lets only the member's key read the private realm), so that the
// linked key is what opens the realm's page.
//
// The member creates an account with a passkey and links the clone's key (`txq account prove`):
// the private realm's page opens for that account. The passkey is lost (its authenticator
// removed, the browser's cookies gone): no sign-in works, the member creates a new account with a
// new passkey, whose realm page answers 404, and links the key again with a fresh proof: the link
// moves, the page says where from, and the realm opens for the new account. The old passkey is
// found again: the old account's next sign-in tells it where its key went, until the notice is
// read, and the realm no longer opens for it. Screenshots at 1280 and 375 px.
//
//   node relink_test.mjs SHOT_DIR      (TXQ_BIN, TXQ_SERVE_BIN, TXQ_WEB_BIN, TXQ_WASM_DIR set)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { makeDir, makeRealm, txq } from '../wasm/fixture.mjs';
import { launchChromium } from './chromium.mjs';
import { startAccountsWeb } from './host.mjs';

const shotDir = process.argv[2];
assert.ok(shotDir && process.env.TXQ_WEB_BIN, 'usage: node relink_test.mjs SHOT_DIR (TXQ_WEB_BIN)');
fs.mkdirSync(shotDir, { recursive: true });

const root = makeDir();
let web = null;
let browser = null;
try {
  const realm = makeRealm(root);
  const verifyKey = JSON.parse(txq(root, realm.repo, ['--json', 'info'])).verify_key;
  assert.ok(verifyKey, 'txq info names the clone verify key');
  fs.writeFileSync(path.join(realm.server, 'authz.json'),
                   JSON.stringify({ open: true, read: { [realm.realmId]: [verifyKey] } }));

  let base;
  ({ web, base } = await startAccountsWeb(realm.server));
  const realmUrl = `${base}/repo/${realm.repoId}/realm/${realm.realmId}`;
  browser = await launchChromium({ width: 1280, height: 900 });
  const { context } = browser;
  const page = context.pages()[0] ?? await context.newPage();
  const failures = [];
  page.on('pageerror', (e) => failures.push(`page error: ${e.message}`));
  const note = () => page.textContent('#note');
  const clickReload = async (selector) => {
    await Promise.all([page.waitForEvent('load', { timeout: 30000 }), page.click(selector)]);
  };
  // The page at 1280 px and as a phone shows it, 375 px wide, and no wider than that screen.
  const shots = async (name) => {
    await page.screenshot({ path: path.join(shotDir, `${name}-1280.png`), fullPage: true });
    const wide = page.viewportSize();
    await page.setViewportSize({ width: 375, height: 812 });
    await page.screenshot({ path: path.join(shotDir, `${name}-375.png`), fullPage: true });
    const [scroll, client] = await page.evaluate(
      () => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
    await page.setViewportSize(wide);
    assert.ok(scroll <= client, `${name}: ${scroll} px wide on a ${client} px screen`);
  };
  const realmStatus = async () => (await page.goto(realmUrl)).status();
  const accountId = () => page.evaluate(async () => {
    const o = await fetch('/account/link/options', {
      method: 'POST', headers: { 'Content-Type': 'application/json', ...keyHeaders() }, body: '{}' });
    return (await o.json()).account_id;
  });
  // Links the clone's key with the command the page prints, run in the clone.
  const linkKey = async () => {
    await page.goto(`${base}/account`);
    await page.click('#link-start');
    await page.waitForSelector('#link-command', { state: 'visible' });
    const command = (await page.textContent('#link-command')).split(' ');
    await page.fill('#link-proof', txq(root, realm.repo, command.slice(1)));
    await clickReload('#link-finish');
    assert.equal(await note(), '');
  };

  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const addAuthenticator = async () => (await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true,
               hasUserVerification: true, isUserVerified: true, hasPrf: true,
               automaticPresenceSimulation: true } })).authenticatorId;

  // The member's first account, with the key linked: the realm opens for it alone.
  let authenticator = await addAuthenticator();
  assert.equal(await realmStatus(), 404, 'signed out, the gated realm is not there');
  await page.goto(`${base}/account`);
  await page.fill('#name', 'Ann');
  await clickReload('#register');
  const oldAccount = await accountId();
  await linkKey();
  assert.ok(await page.$(`button.unlink[data-key="${verifyKey}"]`), 'key linked');
  assert.equal(await realmStatus(), 200);

  // The passkey is lost with the browser's session: nothing signs in to the old account.
  const { credentials: lost } = await cdp.send('WebAuthn.getCredentials',
                                               { authenticatorId: authenticator });
  assert.equal(lost.length, 1);
  await cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId: authenticator });
  await context.clearCookies();
  authenticator = await addAuthenticator();
  await page.goto(`${base}/account`);
  assert.ok(await page.$('#login'));
  await page.click('#login');
  await page.waitForFunction(() => document.getElementById('note').textContent !== '', null,
                             { timeout: 30000 });
  assert.equal(await page.$('#logout'), null, 'a lost passkey signs in to nothing');

  // A new account with a new passkey reads nothing until the key is linked to it; a fresh proof
  // moves the link, and the page says where it came from.
  await page.fill('#name', 'Ann (new phone)');
  await clickReload('#register');
  const newAccount = await accountId();
  assert.notEqual(newAccount, oldAccount);
  assert.equal(await realmStatus(), 404);
  await page.goto(`${base}/account`);
  assert.match(await page.textContent('body'),
               /A key linked to another account here \(one whose passkey was lost, say\) moves/);
  await linkKey();
  assert.ok(await page.$(`button.unlink[data-key="${verifyKey}"]`), 'key linked again');
  assert.ok((await page.textContent('body')).includes(`moved here from ${oldAccount}`));
  await shots('new-account-linked-again');
  assert.equal(await realmStatus(), 200);

  // The old passkey found again: the old account's next sign-in tells it where its key went, until
  // the notice is read; its linked keys are empty and the realm is closed to it.
  await cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId: authenticator });
  await context.clearCookies();
  authenticator = await addAuthenticator();
  await cdp.send('WebAuthn.addCredential', { authenticatorId: authenticator, credential: lost[0] });
  await page.goto(`${base}/account`);
  await clickReload('#login');
  assert.equal(await page.textContent('strong'), 'Ann');
  const told = await page.textContent('#moved-keys');
  assert.ok(told.includes('Keys moved to another account'), told);
  assert.ok(told.includes(verifyKey) && told.includes(newAccount), told);
  assert.ok((await page.textContent('body')).includes('No keys linked yet.'));
  await shots('old-account-told');
  await clickReload('#moved-dismiss');
  assert.equal(await page.$('#moved-keys'), null, 'the notice is gone once read');
  await page.reload();
  assert.equal(await page.$('#moved-keys'), null);
  assert.equal(await realmStatus(), 404);
  assert.deepEqual(failures, []);
  console.log('relink: a lost passkey\'s key linked again; the old account was told');
} finally {
  if (browser !== null) await browser.close();
  if (web !== null) web.kill();
  fs.rmSync(root, { recursive: true, force: true });
}
