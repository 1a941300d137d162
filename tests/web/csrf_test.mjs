// Cross-origin calls in a real browser: headless Debian chromium signs in to the real txq-web on
// http://localhost:P with a passkey (CDP virtual authenticator) and enrols a device with a grant;
// then a page of the same site on another port (http://localhost:Q, so the SameSite=Strict
// session cookie goes along) tries every state-changing account route and the sign-in, with the
// requests a page can send without a preflight (fetch in no-cors mode, HTML forms) and with a
// JSON fetch that needs one. Every answer is a refusal, and the account is as it was.
//
//   node csrf_test.mjs SHOT_DIR      (TXQ_WEB_BIN set)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { launchChromium } from './chromium.mjs';
import { freePort, startAccountsWeb } from './host.mjs';

const shotDir = process.argv[2];
assert.ok(shotDir && process.env.TXQ_WEB_BIN, 'usage: node csrf_test.mjs SHOT_DIR (TXQ_WEB_BIN set)');
fs.mkdirSync(shotDir, { recursive: true });

const ROUTES = ['register/options', 'register/finish', 'login/options', 'login/finish', 'logout',
                'link/options', 'link/finish', 'unlink', 'device', 'device/remove', 'grant',
                'grant/remove'];

// The other origin's page: every route, three ways each, then the title says it is done.
function attackerPage(target) {
  const body = JSON.stringify({ name: 'Eve', realm_id: 'realm-victim', verify_key: 'k',
                                challenge: 'c', blob: 'evil', public_key: 'age1evil',
                                recipient_id: 'r', slots: [{ kind: 'passphrase', blob: 'x' }] });
  return `<!doctype html><html><head><title>working</title></head><body><h1>Another origin</h1>
<script>
const target = ${JSON.stringify(target)};
const routes = ${JSON.stringify(ROUTES)};
const body = ${JSON.stringify(body)};
(async () => {
  for (const route of routes) {
    const url = target + '/account/' + route;
    // A simple request: no preflight, the cookie goes along, the answer is opaque.
    await fetch(url, { method: 'POST', mode: 'no-cors', credentials: 'include', body,
                       headers: { 'Content-Type': 'text/plain' } }).catch(() => {});
    // A JSON fetch: the browser asks first, and the host does not allow it.
    await fetch(url, { method: 'POST', credentials: 'include', body,
                       headers: { 'Content-Type': 'application/json' } }).catch(() => {});
    // A form into a frame, its body shaped like JSON.
    const frame = document.createElement('iframe');
    frame.name = 'f-' + route.replace('/', '-');
    document.body.appendChild(frame);
    const form = document.createElement('form');
    form.method = 'POST';
    form.action = url;
    form.enctype = 'text/plain';
    form.target = frame.name;
    const input = document.createElement('input');
    input.name = body.slice(0, -1) + ',"x":"';
    input.value = '"}';
    form.appendChild(input);
    document.body.appendChild(form);
    await new Promise((resolve) => { frame.onload = resolve; form.submit(); });
  }
  document.title = 'done';
})();
</script></body></html>`;
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'txq-web-csrf-'));
let web = null;
let other = null;
let browser = null;
try {
  fs.writeFileSync(path.join(root, 'authz.json'), '{"open": true}');
  fs.writeFileSync(path.join(root, 'quota.json'), '{"unlimited": true}');
  let base;
  ({ web, base } = await startAccountsWeb(root));

  const otherPort = await freePort();
  other = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(attackerPage(base));
  }).listen(otherPort, '127.0.0.1');

  browser = await launchChromium({ width: 1000, height: 700 });
  const { context } = browser;
  const page = context.pages()[0] ?? await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true,
               hasUserVerification: true, isUserVerified: true, hasPrf: true,
               automaticPresenceSimulation: true } });

  // The member: an account made on the account page, a device and a grant stored through the
  // page's own calls.
  await page.goto(`${base}/account`);
  await page.fill('#name', 'Victim');
  await Promise.all([page.waitForEvent('load', { timeout: 30000 }), page.click('#register')]);
  assert.match(await page.innerText('body'), /Signed in as Victim/);
  const own = (route, data) => page.evaluate(async ({ route, data }) => (await fetch(
    `/account/${route}`, { method: 'POST', headers: { 'Content-Type': 'application/json', ...keyHeaders() },
                           body: JSON.stringify(data) })).status, { route, data });
  assert.equal(await own('device', { public_key: 'age1victim', recipient_id: 'device-1',
                                     slots: [{ kind: 'passphrase', blob: 'wrapped' }] }), 200);
  assert.equal(await own('grant', { realm_id: 'realm-mine', blob: 'grant' }), 200);
  const device = () => page.evaluate(async () => (await fetch('/account/device',
                                                               { headers: keyHeaders() })).json());
  const accountFiles = () => {
    const dir = path.join(root, 'accounts');
    return fs.readdirSync(dir).sort().map((f) => fs.readFileSync(path.join(dir, f), 'utf8'));
  };
  const before = { device: await device(), files: accountFiles() };
  const cookie = (await context.cookies(base)).find((c) => c.name === 'txq_session')?.value;
  assert.ok(cookie, 'signed in');

  // The other origin, in the same browser.
  const attacker = await context.newPage();
  const answers = [];
  attacker.on('response', (r) => {
    if (r.url().startsWith(`${base}/account/`)) answers.push({ method: r.request().method(), url: r.url(), status: r.status() });
  });
  const sent = [];
  // The headers as they went over the wire (headers() leaves the cookie out).
  attacker.on('request', (r) => {
    if (r.url().startsWith(`${base}/account/`)) {
      sent.push(r.allHeaders().then((headers) => ({ method: r.method(), url: r.url(), headers }),
                                    () => ({ method: r.method(), url: r.url(), headers: {} })));
    }
  });
  await attacker.goto(`http://localhost:${otherPort}/`);
  await attacker.waitForFunction(() => document.title === 'done', null, { timeout: 60000 });
  await attacker.screenshot({ path: path.join(shotDir, 'csrf-other-origin.png'), fullPage: true });

  // Every route was reached (the forms and the simple fetches carry the cookie), and every
  // answer refused it; the JSON fetch never got past its preflight.
  for (const route of ROUTES) {
    const reached = answers.filter((a) => a.method === 'POST' && a.url === `${base}/account/${route}`);
    assert.ok(reached.length >= 2, `${route} was reached: ${JSON.stringify(reached)}`);
    for (const a of reached) assert.equal(a.status, 403, `${route}: ${JSON.stringify(a)}`);
  }
  assert.ok((await Promise.all(sent)).some((s) => (s.headers.cookie ?? '').includes('txq_session=')),
            'the session cookie went along: the refusal is the host\'s, not the browser\'s');

  // Nothing changed: the same account, device and grant, and the member still signed in to it.
  await page.reload();
  assert.match(await page.innerText('body'), /Signed in as Victim/);
  assert.deepEqual(await device(), before.device);
  assert.deepEqual(accountFiles(), before.files);
  assert.equal((await context.cookies(base)).find((c) => c.name === 'txq_session')?.value, cookie);
  await page.screenshot({ path: path.join(shotDir, 'csrf-account-after.png'), fullPage: true });
  console.log(JSON.stringify({ routes: ROUTES.length, refused: answers.length }));
} finally {
  if (browser) await browser.close();
  if (other) other.close();
  if (web) web.kill();
  fs.rmSync(root, { recursive: true, force: true });
}
