// The real txq-web for the browser tests: a free loopback port and the program started on it.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { launchChromium } from './chromium.mjs';

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// txq-web (TXQ_WEB_BIN) on the server root; resolves once it says it serves.
export function startWeb(root, port) {
  const child = spawn(process.env.TXQ_WEB_BIN, ['--root', root, '--listen', `127.0.0.1:${port}`],
                      { stdio: ['ignore', 'ignore', 'pipe'] });
  return new Promise((resolve, reject) => {
    let err = '';
    child.stderr.on('data', (d) => {
      err += d;
      if (err.includes('serving')) resolve(child);
    });
    child.on('exit', (code) => reject(new Error(`txq-web exited with ${code}: ${err}`)));
  });
}

// txq-web on the server root with accounts on, at a free port of localhost (not the address: a
// passkey's relying party is a domain name): the program and the origin it serves.
export async function startAccountsWeb(root) {
  const port = await freePort();
  const base = `http://localhost:${port}`;
  fs.writeFileSync(path.join(root, 'accounts.json'), JSON.stringify({ enabled: true, origin: base }));
  return { web: await startWeb(root, port), base };
}

// The host's push log served as `alter` makes its whole text, to the whole-log request and to
// those from an entry on (`?from=N`) alike, as a host that alters its log answers both.
export function routePushLog(page, alter) {
  return page.route(/\/log\.json(\?.*)?$/, async (route) => {
    const url = new URL(route.request().url());
    const from = Number(url.searchParams.get('from') ?? '0');
    url.search = '';
    const response = await route.fetch({ url: url.toString() });
    const log = JSON.parse(alter(await response.text()));
    const entries = log.entries ?? [];
    await route.fulfill({ response, body: JSON.stringify({ ...log, count: entries.length,
                                                          entries: entries.slice(from) }) });
  });
}

// Debian's nginx in front of txq-web at `webPort`, from the sample site in deploy/, serving TLS
// at a free port with a throw-away certificate made in `dir`: the port, the certificate and key
// files, the certificate's key digest (for chromium's list of keys to trust) and the process.
export async function startNginx(dir, webPort) {
  const conf = path.join(dir, 'nginx');
  fs.mkdirSync(conf, { recursive: true });
  const cert = path.join(conf, 'cert.pem');
  const key = path.join(conf, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
                           '-subj', '/CN=localhost', '-addext',
                           'subjectAltName=DNS:localhost,DNS:*.txq.localhost',
                           '-keyout', key, '-out', cert], { stdio: 'ignore' });
  const spki = execFileSync('sh', ['-c', `openssl x509 -in '${cert}' -pubkey -noout | ` +
    'openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64']).toString().trim();
  const port = await freePort();
  let site = fs.readFileSync(new URL('../../deploy/nginx-txq-web.conf', import.meta.url), 'utf8');
  site = site.slice(0, site.indexOf('server {\n    listen 80;'))
    .replaceAll('127.0.0.1:8180', `127.0.0.1:${webPort}`)
    .replace('listen 443 ssl;', `listen 127.0.0.1:${port} ssl;`)
    .replace('    listen [::]:443 ssl;\n', '')
    .replace('/etc/ssl/certs/txq.example.org.pem', cert)
    .replace('/etc/ssl/private/txq.example.org.key', key);
  const temps = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
    .map((t) => `  ${t}_temp_path ${conf}/${t};\n`).join('');
  fs.writeFileSync(path.join(conf, 'nginx.conf'), `worker_processes 1;\npid ${conf}/nginx.pid;\n` +
    `error_log ${conf}/error.log;\nevents { worker_connections 64; }\nhttp {\n` +
    `  access_log off;\n${temps}${site}}\n`);
  const child = spawn('/usr/sbin/nginx', ['-c', path.join(conf, 'nginx.conf'), '-g', 'daemon off;'],
                      { stdio: 'ignore' });
  for (let i = 0; i < 100; i++) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (up) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return { port, cert, key, spki, child };
}

// A member in a browser of their own: an account with a passkey (a virtual authenticator) and a
// device with a passphrase. `clickReload` clicks and waits for the page the click loads.
export async function enrolInBrowser(base, name, passphrase) {
  const browser = await launchChromium({ width: 1100, height: 900 });
  const page = browser.context.pages()[0] ?? await browser.context.newPage();
  const failures = [];
  page.on('pageerror', (e) => failures.push(`${name}: page error: ${e.message}`));
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true,
               hasUserVerification: true, isUserVerified: true, hasPrf: false,
               automaticPresenceSimulation: true } });
  const clickReload = (selector) =>
    Promise.all([page.waitForEvent('load', { timeout: 30000 }), page.click(selector)]);
  await page.goto(`${base}/account`);
  await page.fill('#name', name);
  await clickReload('#register');
  await page.fill('#device-passphrase', passphrase);
  await clickReload('#device-enroll');
  const publicKey = await page.textContent('#device-pubkey');
  return { browser, page, publicKey, failures, clickReload };
}
