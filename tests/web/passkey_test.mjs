// Passkeys with a real browser: headless Debian chromium, driven by playwright-core, with a CDP
// virtual authenticator (ctap2, internal transport, resident keys, user verification, PRF),
// registers and signs in to txq-web through the browser's own navigator.credentials calls, once
// per algorithm the authenticator offers (ES256, then EdDSA), and signs out; then it replays an
// assertion and presents a cloned credential whose counter went back.
//
//   node passkey_test.mjs BASE_URL SHOT_DIR
// Prints one JSON line: per algorithm whether it was offered, the account, the credential id and
// the authenticator's counter, for the caller to hold against the account files.
import { join } from 'node:path';
import { launchChromium } from './chromium.mjs';

const [base, shotDir] = process.argv.slice(2);
const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
}

// What both ceremonies need in the page: base64url both ways and a JSON POST.
function pageHelpers() {
  window.txqTest = {
    b64u: (buf) => btoa(String.fromCharCode(...new Uint8Array(buf)))
      .replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, ''),
    unb64u: (text) => Uint8Array.from(
      atob(text.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0)),
    // The page key the account page keeps for its session, sent as the page sends it.
    keyHeaders: () => {
      const kept = JSON.parse(localStorage.getItem('txq-page-key') || '{}');
      return kept.key ? { 'Txq-Page-Key': kept.key } : {};
    },
    post: async (path, body) => {
      const r = await fetch(path, { method: 'POST', body: JSON.stringify(body), headers: {
        'Content-Type': 'application/json', ...window.txqTest.keyHeaders() } });
      const json = await r.json();
      // What signing in hands the page is kept as the account page keeps it.
      if (json && json.page_key) {
        localStorage.setItem('txq-page-key',
                             JSON.stringify({ key: json.page_key, tag: json.session_tag }));
      }
      return { status: r.status, json };
    },
  };
}

// The ceremonies as the page runs them: the host's options in, the response as JSON out.
async function register(page, name, alg) {
  return page.evaluate(async ({ name, alg }) => {
    const { b64u, unb64u, post } = window.txqTest;
    const options = await post('/account/register/options', { name });
    if (options.status !== 200) return { step: 'options', ...options };
    const o = options.json;
    let credential;
    try {
      credential = await navigator.credentials.create({
        publicKey: {
          challenge: unb64u(o.challenge),
          rp: o.rp,
          user: { id: unb64u(o.user.id), name: o.user.name, displayName: o.user.display_name },
          // The host offers both; the test asks for one algorithm at a time.
          pubKeyCredParams: o.pub_key_cred_params.filter((p) => p.alg === alg),
          authenticatorSelection: { residentKey: 'required', userVerification: 'required' },
          extensions: { prf: {} },
        },
      });
    } catch (e) {
      return { step: 'create', error: `${e.name}: ${e.message}` };
    }
    const prf = credential.getClientExtensionResults().prf;
    const finish = await post('/account/register/finish', {
      challenge: o.challenge,
      credential: {
        id: credential.id,
        client_data_json: b64u(credential.response.clientDataJSON),
        attestation_object: b64u(credential.response.attestationObject),
        prf_enabled: prf?.enabled === true,
      },
    });
    return { step: 'finish', ...finish, id: credential.id, user: o.user.id,
             prf: prf?.enabled === true };
  }, { name, alg });
}

// Signs in, then sends the same assertion again and under a fresh challenge (both refused).
async function signIn(page) {
  return page.evaluate(async () => {
    const { b64u, unb64u, post } = window.txqTest;
    const options = await post('/account/login/options', {});
    let assertion;
    try {
      assertion = await navigator.credentials.get({
        publicKey: { challenge: unb64u(options.json.challenge), rpId: options.json.rp_id,
                     userVerification: 'required' },
      });
    } catch (e) {
      return { step: 'get', error: `${e.name}: ${e.message}` };
    }
    const body = {
      challenge: options.json.challenge,
      credential: {
        id: assertion.id,
        client_data_json: b64u(assertion.response.clientDataJSON),
        authenticator_data: b64u(assertion.response.authenticatorData),
        signature: b64u(assertion.response.signature),
        user_handle: assertion.response.userHandle ? b64u(assertion.response.userHandle) : null,
      },
    };
    const finish = await post('/account/login/finish', body);
    // The same response again: its challenge is spent.
    const again = await post('/account/login/finish', body);
    // The same response under a challenge the host has just issued: the signed client data
    // names the old one.
    const fresh = await post('/account/login/options', {});
    const replay = await post('/account/login/finish', { ...body, challenge: fresh.json.challenge });
    return { step: 'finish', ...finish, id: assertion.id, again, replay };
  });
}

const deviceStatus = (page) =>
  page.evaluate(async () => (await fetch('/account/device',
                                         { headers: window.txqTest.keyHeaders() })).status);

const { context, close } = await launchChromium({ width: 900, height: 600 });
const report = {};
await context.addInitScript(pageHelpers);
try {
  const page = context.pages()[0] ?? await context.newPage();
  // Every response's Set-Cookie, in the order the responses came.
  const cookies = [];
  page.on('response', (r) => {
    cookies.push(r.headerValue('set-cookie').then((value) => ({ url: r.url(), value })));
  });
  const lastCookie = async (path) => (await Promise.all(cookies))
    .filter((c) => c.value !== null && c.url === `${base}${path}`).at(-1)?.value ?? '';
  await page.goto(`${base}/account`);
  check(await page.evaluate(() => window.isSecureContext), 'http://localhost is a secure context');
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable', { enableUI: false });

  for (const [label, alg] of [['es256', -7], ['eddsa', -8]]) {
    const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
      options: {
        protocol: 'ctap2', ctap2Version: 'ctap2_1', transport: 'internal',
        hasResidentKey: true, hasUserVerification: true, isUserVerified: true, hasPrf: true,
        automaticPresenceSimulation: true,
      },
    });
    const reg = await register(page, `Person ${label}`, alg);
    if (reg.step === 'create') {
      // The authenticator does not make keys of this algorithm.
      report[label] = { offered: false, error: reg.error };
      await cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId });
      continue;
    }
    check(reg.step === 'finish' && reg.status === 200 && reg.json.ok === true,
          `${label}: registration finishes: ${JSON.stringify(reg)}`);
    check(reg.prf === true, `${label}: the passkey reports PRF`);
    const setCookie = await lastCookie('/account/register/finish');
    check(/^txq_session=[A-Za-z0-9+/]{43}; Path=\/; HttpOnly; SameSite=Strict; Max-Age=1209600$/
      .test(setCookie), `${label}: the session cookie and its attributes: ${setCookie}`);
    const jar = (await context.cookies(base)).find((c) => c.name === 'txq_session');
    check(jar && jar.httpOnly && jar.sameSite === 'Strict' && !jar.secure && jar.path === '/',
          `${label}: the browser keeps the cookie as HttpOnly, SameSite=Strict: ${JSON.stringify(jar)}`);
    check(!(await page.evaluate(() => document.cookie)).includes('txq_session'),
          `${label}: scripts cannot read the session cookie`);
    check(await deviceStatus(page) === 200, `${label}: signed in after registration`);

    const out = await page.evaluate(() => window.txqTest.post('/account/logout', {}));
    check(out.status === 200 && out.json.ok === true, `${label}: sign-out answers ok`);
    const cleared = await lastCookie('/account/logout');
    check(cleared === 'txq_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0',
          `${label}: sign-out clears the cookie: ${cleared}`);
    check(!(await context.cookies(base)).some((c) => c.name === 'txq_session'),
          `${label}: the browser dropped the cookie`);
    check(await deviceStatus(page) === 401, `${label}: signed out`);

    const login = await signIn(page);
    check(login.step === 'finish' && login.status === 200 && login.json.ok === true,
          `${label}: sign-in finishes: ${JSON.stringify(login)}`);
    check(login.id === reg.id, `${label}: the same passkey signs in`);
    check(/^txq_session=[A-Za-z0-9+/]{43}; Path=\/; HttpOnly; SameSite=Strict; Max-Age=1209600$/
      .test(await lastCookie('/account/login/finish')), `${label}: sign-in sets a new session`);
    check(await deviceStatus(page) === 200, `${label}: signed in again`);
    check(login.again.status === 400 &&
          login.again.json.error === 'unknown or expired challenge \u2014 reload and retry',
          `${label}: a resent assertion is refused: ${JSON.stringify(login.again)}`);
    check(login.replay.status === 400 &&
          login.replay.json.error === 'challenge mismatch: not the challenge this host issued',
          `${label}: an assertion under another challenge is refused: ${JSON.stringify(login.replay)}`);

    const { credentials } = await cdp.send('WebAuthn.getCredentials', { authenticatorId });
    const held = credentials.find((c) => c.isResidentCredential);
    report[label] = { offered: true, account: reg.user, credential: reg.id,
                      counter: held?.signCount ?? -1 };

    // A clone of the passkey whose counter lags behind the host's is refused.
    if (held && held.signCount > 1) {
      await cdp.send('WebAuthn.removeCredential', { authenticatorId, credentialId: held.credentialId });
      await cdp.send('WebAuthn.addCredential', {
        authenticatorId, credential: { ...held, signCount: 0 },
      });
      const cloned = await signIn(page);
      check(cloned.status === 400 && /^signature counter went backwards \(1 after \d+\): possible cloned credential, refusing$/
        .test(cloned.json?.error ?? ''), `${label}: a lagging counter is refused: ${JSON.stringify(cloned)}`);
    } else {
      check(false, `${label}: the authenticator counts its signatures: ${JSON.stringify(held)}`);
    }
    await page.reload();
    check((await page.innerText('body')).includes('Signed in as'), `${label}: the account page knows`);
    await page.screenshot({ path: join(shotDir, `passkey-${label}.png`), fullPage: true });
    await cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId });
    await page.evaluate(() => window.txqTest.post('/account/logout', {}));
  }
} finally {
  await close();
}
console.log(JSON.stringify(report));
if (failures.length > 0) {
  console.error(failures.join('\n'));
  process.exit(1);
}
