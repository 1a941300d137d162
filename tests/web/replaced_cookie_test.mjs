// A server on another port of the member's host name replaces the session cookie, in real headless
// Debian chromium over the real txq-web with its virtual authenticator.
//
// Cookies are not kept apart by port: a server at another port of the same name answers with
// Set-Cookie for the session cookie's very name, host and path, and the browser replaces the
// member's session with the attacker's (behind https the "__Host-" name stops a Domain and another
// path, not another port). The member then comes back to the account page and tries to enrol this
// browser. The page's script sees that the session is not the one it signed in to and shows no
// account; the enrolment the page's own helper sends (with the page key it kept) is refused and
// lands in neither account; signing in again is the way out, and then the enrolment lands in the
// member's account; a page left open while another tab signs in to another account acts no more.
// A sibling name over plain http plants the cookie beside the member's through a
// Domain attribute instead: the member's calls are refused, and nothing lands either.
//
//   node replaced_cookie_test.mjs SHOT_DIR   (TXQ_WEB_BIN set)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

import { launchChromium } from './chromium.mjs';
import { freePort, startNginx, startWeb } from './host.mjs';

const shotDir = process.argv[2];
assert.ok(shotDir && process.env.TXQ_WEB_BIN, 'usage: node replaced_cookie_test.mjs SHOT_DIR');
fs.mkdirSync(shotDir, { recursive: true });

const kReplaced = "this browser's session was replaced; sign in again";
const kTwoCookies = 'refused: this request carries more than one session cookie';

function accountFiles(root) {
  const dir = path.join(root, 'accounts');
  return Object.fromEntries(fs.readdirSync(dir).filter((f) => f.endsWith('.json')).map((f) => {
    const a = JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8'));
    return [a.name, a];
  }));
}

async function replacedCookie({ name, victim, attacker, plant, https: secure = false,
                                replaces }) {
  const shot = (what) => path.join(shotDir, `${name.replace(/\W+/g, '-')}-${what}.png`);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'txq-web-replaced-'));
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
    fs.writeFileSync(path.join(root, 'accounts.json'),
                     JSON.stringify({ enabled: true, origin: base }));
    web = await startWeb(root, port);
    const cookieName = secure ? '__Host-txq_session' : 'txq_session';

    browser = await launchChromium({ width: 1000, height: 700 },
                                   ['--host-resolver-rules=MAP *.localhost 127.0.0.1', ...trust]);
    const { context } = browser;
    const page = context.pages()[0] ?? await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('WebAuthn.enable');
    // Each person's passkey on an authenticator of their own, so that a sign-in finds one.
    const authenticator = async (on = cdp) => (await on.send('WebAuthn.addVirtualAuthenticator', {
      options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true,
                 hasUserVerification: true, isUserVerified: true, hasPrf: true,
                 automaticPresenceSimulation: true } })).authenticatorId;
    const loaded = (click) => Promise.all([page.waitForEvent('load', { timeout: 30000 }),
                                           page.click(click)]);
    const register = async (who) => {
      await page.goto(`${base}/account`);
      await page.fill('#name', who);
      await loaded('#register');
      assert.match(await page.innerText('body'), new RegExp(`Signed in as ${who}`), name);
    };
    const sessionCookies = async () =>
      (await context.cookies(`${base}/account`)).filter((c) => c.name === cookieName);

    // The attacker's own account and session, made in this browser and left behind in it.
    const eveAuthenticator = await authenticator();
    await register('Eve');
    const eve = (await sessionCookies())[0].value;
    await context.clearCookies();
    await cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId: eveAuthenticator });
    await authenticator();
    await register('Victim');
    const victimToken = (await sessionCookies())[0].value;
    assert.notEqual(victimToken, eve);

    // The attacker's server, on another port of 127.0.0.1, answers its page with Set-Cookie.
    const otherPort = await freePort();
    const answer = (req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8',
                           'Set-Cookie': plant.replace('EVE', eve) });
      res.end('<!doctype html><title>planted</title><p>nothing to see here</p>');
    };
    other = secure
      ? https.createServer({ cert: fs.readFileSync(nginx.cert), key: fs.readFileSync(nginx.key) },
                           answer)
      : http.createServer(answer);
    await new Promise((resolve) => other.listen(otherPort, '127.0.0.1', resolve));
    const neighbour = await context.newPage();
    await neighbour.goto(`${secure ? 'https' : 'http'}://${attacker}:${otherPort}/`);
    assert.equal(await neighbour.title(), 'planted', name);
    await neighbour.close();
    const sent = (await sessionCookies()).map((c) => c.value).sort();
    assert.deepEqual(sent, replaces ? [eve] : [victimToken, eve].sort(),
                     `${name}: what the browser now sends as the session`);

    // The member comes back to the account page.
    const shown = await page.goto(`${base}/account`);
    const body = await page.innerText('body');
    await page.screenshot({ path: shot('account-page'), fullPage: true });
    if (replaces) {
      assert.equal(shown.status(), 200, name);
      assert.ok(body.includes(kReplaced), `${name}: ${body}`);
      assert.doesNotMatch(body, /Signed in as/, `${name}: no account is shown as the member's`);
      assert.equal(await page.$('#device-enroll'), null, name);
    } else {
      assert.equal(shown.status(), 400, name);
      assert.ok(body.includes(kTwoCookies), `${name}: ${body}`);
    }
    // The enrolment and the grant the page's scripts would send, through the page's own helper
    // and the page key it kept (the page that refuses two cookies has no script: the same calls
    // by hand, with the key the member's page kept).
    const device = { public_key: 'age1victim', recipient_id: 'device-1',
                     slots: [{ kind: 'passphrase', blob: 'wrapped' }] };
    const calls = await page.evaluate(async (device) => {
      const key = (JSON.parse(localStorage.getItem('txq-page-key')) || {}).key;
      const send = async (url, method, data) => {
        const r = await fetch(url, { method, body: data && JSON.stringify(data), headers: {
          'Content-Type': 'application/json', ...(key ? { 'Txq-Page-Key': key } : {}) } });
        return { url, status: r.status, error: (await r.json()).error };
      };
      return [await send('/account/device', 'GET'),
              await send('/account/device', 'POST', device),
              await send('/account/grant', 'POST', { realm_id: 'realm-mine', blob: 'grant' }),
              await send('/account/link/options', 'POST', {})];
    }, device);
    for (const c of calls) {
      assert.equal(c.status, replaces ? 403 : 400, `${name}: ${JSON.stringify(c)}`);
      assert.ok(c.error.startsWith(replaces ? kReplaced : kTwoCookies), `${name}: ${c.error}`);
    }
    const files = accountFiles(root);
    assert.deepEqual(Object.keys(files).sort(), ['Eve', 'Victim'], name);
    for (const a of Object.values(files)) {
      assert.equal(a.browser_device, undefined, `${name}: ${a.name} gained a device`);
      assert.deepEqual(a.realm_grants ?? [], [], `${name}: ${a.name} gained a grant`);
    }
    if (!replaces) return;

    // The way out the page offers: sign in again, then enrol, into the member's own account.
    await loaded('#sign-in-again');
    await loaded('#login');
    assert.match(await page.innerText('body'), /Signed in as Victim/, name);
    await page.fill('#device-passphrase', 'a passphrase of the member');
    await loaded('#device-enroll');
    assert.match(await page.innerText('body'), /unlock slots: prf, passphrase\./, name);
    await page.screenshot({ path: shot('signed-in-again'), fullPage: true });
    const after = accountFiles(root);
    assert.ok(after.Victim.browser_device, `${name}: the member's account holds the device`);
    assert.equal(after.Eve.browser_device, undefined, `${name}: the attacker's holds none`);

    // A page left open while this browser signs in to another account in another tab acts no
    // more: its "Remove device" would land in the account signed in since.
    const tab = await context.newPage();
    const tabCdp = await context.newCDPSession(tab);
    await tabCdp.send('WebAuthn.enable');
    await authenticator(tabCdp);
    await tab.goto(`${base}/account`);
    await Promise.all([tab.waitForEvent('load', { timeout: 30000 }), tab.click('#logout')]);
    await tab.fill('#name', 'Other');
    await Promise.all([tab.waitForEvent('load', { timeout: 30000 }), tab.click('#register')]);
    assert.match(await tab.innerText('body'), /Signed in as Other/, name);
    await page.bringToFront();
    await page.click('#device-remove');
    await page.waitForFunction(() => document.getElementById('note').textContent !== '');
    assert.match(await page.textContent('#note'), /this page was drawn for another session/, name);
    await page.screenshot({ path: shot('stale-page'), fullPage: true });
    const last = accountFiles(root);
    assert.ok(last.Victim.browser_device, `${name}: the member's device stays`);
    await page.reload();
    assert.match(await page.innerText('body'), /Signed in as Other/, `${name}: reloaded`);
  } finally {
    if (browser) await browser.close();
    if (other) other.close();
    if (web) web.kill();
    if (nginx) nginx.child.kill();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

for (const c of [
  { name: 'another port', victim: 'localhost', attacker: 'localhost', replaces: true,
    plant: 'txq_session=EVE; Path=/; HttpOnly; SameSite=Strict' },
  { name: 'another port, https', victim: 'localhost', attacker: 'localhost', https: true,
    replaces: true, plant: '__Host-txq_session=EVE; Path=/; Secure; HttpOnly; SameSite=Strict' },
  { name: 'a sibling name', victim: 'code.txq.localhost', attacker: 'evil.txq.localhost',
    replaces: false, plant: 'txq_session=EVE; Domain=txq.localhost; Path=/; HttpOnly' },
]) {
  await replacedCookie(c);
}
console.log('replaced cookie: refused, nothing enrolled, signing in again enrols the member');
