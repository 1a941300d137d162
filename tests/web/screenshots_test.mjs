// Every page of the web host in headless Debian chromium at 1280 and at 375 px wide, over a server
// root the real txq pushed to: the index, a repository, a public realm's first and last page of
// changes, a change whose message has a body, the files, one file, the push log, a private realm,
// the signed-out account page (where one signs in) and a page that is not there; then, as a member
// who signed up with a passkey, linked the clone's key, enrolled this browser and pasted the
// owner's grant, the signed-in account page and the private realm opened in the viewer (its
// files, its changes with long subjects, paths and several operations). Each is written as a PNG
// to SHOT_DIR (NAME-WIDTH.png) for a person to look at. At either width no page may be wider than
// the screen, nothing on it may reach past the screen's edge, no table may scroll inside itself
// and no cell with text may be hidden; every page but the missing one answers 200.
//
//   node screenshots_test.mjs SHOT_DIR      (TXQ_BIN, TXQ_SERVE_BIN, TXQ_WEB_BIN, TXQ_WASM_DIR set)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { grantLine, makeDir, makeRealm, txq } from '../wasm/fixture.mjs';
import { launchChromium } from './chromium.mjs';
import { startAccountsWeb } from './host.mjs';

const shotDir = process.argv[2];
assert.ok(shotDir && process.env.TXQ_WEB_BIN, 'usage: node screenshots_test.mjs SHOT_DIR');
fs.mkdirSync(shotDir, { recursive: true });

// What of the page reads badly at its width: the page wider than the screen, an element that
// reaches past the screen's edge (a column cut off by a box that clips it counts too), a box that
// scrolls sideways inside itself, a cell with text that is not shown. A file's text is the one box
// that may scroll: its lines are the file's own.
function layoutFaults(page) {
  return page.evaluate(() => {
    const doc = document.documentElement;
    const width = doc.clientWidth;
    const name = (e) => e.tagName.toLowerCase() + (e.id ? `#${e.id}` : '') +
      (e.className && typeof e.className === 'string' ? `.${e.className.split(' ')[0]}` : '') +
      ` "${(e.textContent ?? '').trim().slice(0, 30)}"`;
    const faults = [];
    if (doc.scrollWidth > width) faults.push(`the page is ${doc.scrollWidth} px wide on ${width}`);
    for (const e of document.body.querySelectorAll('*')) {
      if (e.closest('pre:not(.message)') && e.tagName !== 'PRE') continue;
      const box = e.getBoundingClientRect();
      if (box.width > 0 && (box.right > width + 0.5 || box.left < -0.5)) {
        faults.push(`${name(e)} spans ${Math.round(box.left)}..${Math.round(box.right)} px`);
      }
      const style = getComputedStyle(e);
      const scrolls = style.overflowX !== 'visible' && !['INPUT', 'TEXTAREA'].includes(e.tagName);
      if (scrolls && e.scrollWidth > e.clientWidth + 1 && !(e.tagName === 'PRE' &&
                                                            !e.classList.contains('message'))) {
        faults.push(`${name(e)} scrolls: ${e.scrollWidth} px in ${e.clientWidth}`);
      }
      if ((e.tagName === 'TD') && e.textContent.trim() !== '' && e.closest('[hidden]') === null &&
          (box.width === 0 || style.visibility === 'hidden')) {
        faults.push(`${name(e)} is not shown`);
      }
    }
    return faults;
  });
}

// The page at `width` px: its screenshot (NAME-WIDTH.png; a long page also as its first and last
// screen, which read at their size) and what of it reads badly.
async function shoot(page, name, width) {
  await page.setViewportSize({ width, height: width === 375 ? 812 : 900 });
  await page.screenshot({ path: path.join(shotDir, `${name}-${width}.png`), fullPage: true });
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  if (height > 3 * page.viewportSize().height) {
    await page.screenshot({ path: path.join(shotDir, `${name}-${width}-top.png`) });
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.screenshot({ path: path.join(shotDir, `${name}-${width}-end.png`) });
    await page.evaluate(() => window.scrollTo(0, 0));
  }
  assert.deepEqual(await layoutFaults(page), [], `${name} at ${width} px`);
}

const root = makeDir();
let web = null;
let browser = null;
try {
  const realm = makeRealm(root);
  // A public history one page longer than a page, and a change as people write them: a subject,
  // a blank line, a body of paragraphs, long words.
  const file = path.join(realm.repo, 'README');
  for (let i = 0; i < 101; i++) {
    fs.writeFileSync(file, `public words, version ${i}\n`);
    txq(root, realm.repo, ['record', '-m', `Step ${i} of the public history`, 'README']);
  }
  fs.writeFileSync(path.join(realm.repo, 'docs-with-a-rather-long-file-name-for-narrow-screens.md'),
                   'long\n');
  const message = 'Explain why the host pages a long history instead of sending it whole\n\n' +
    'A realm of a hundred thousand changes made one page of several megabytes, which a phone ' +
    'could not lay out in any useful time.\n\nNow the page holds a hundred rows and links to the ' +
    'newest and the oldest page; see https://example.invalid/a/very/long/address/that/has/no/' +
    'spaces/in/it/at/all for the measurements.';
  txq(root, realm.repo, ['record', '-m', message,
                         'docs-with-a-rather-long-file-name-for-narrow-screens.md']);
  // The private realm's newest change as the viewer's table meets it at its widest: a long
  // subject with a body, and several operations on long paths.
  const secretPaths = ['design/notes-on-the-realm-viewer-layout-for-narrow-screens.md',
                       'design/a-second-file-whose-name-is-just-as-long-as-the-first-one.txt',
                       'plan.txt'];
  for (const [i, p] of secretPaths.entries()) {
    fs.mkdirSync(path.dirname(path.join(realm.repo, p)), { recursive: true });
    fs.writeFileSync(path.join(realm.repo, p), `secret words ${i}\n`);
  }
  txq(root, realm.repo, ['record', '-m', 'Lay the viewer out for phones, with every column of ' +
                         'the change table kept in reach\n\n' + message.split('\n\n')[1],
                         '--realm', 'secrets', ...secretPaths]);
  txq(root, realm.repo, ['push']);
  const log = JSON.parse(txq(root, realm.repo, ['--json', 'log', '--realm', 'public']));
  const explained = (log.changes ?? log).find((c) => (c.message ?? '').startsWith('Explain'));
  assert.ok(explained, 'the change with a body is in the log');

  let base;
  ({ web, base } = await startAccountsWeb(realm.server));
  const repo = `${base}/repo/${realm.repoId}`;
  const pub = `${repo}/realm/${realm.publicId}`;
  const pages = [
    ['index', `${base}/`],
    ['repository', repo],
    ['realm', pub],
    ['realm-oldest', `${pub}?page=2`],
    ['change', `${pub}/change/${explained.id}`],
    ['files', `${pub}/tree`],
    ['file', `${pub}/file/docs-with-a-rather-long-file-name-for-narrow-screens.md`],
    ['log', `${pub}/log`],
    ['private-realm', `${repo}/realm/${realm.realmId}`],
    ['account', `${base}/account`],
    ['not-found', `${pub}/change/txq-none`],
  ];
  for (const width of [1280, 375]) {
    browser = await launchChromium({ width, height: width === 375 ? 812 : 900 });
    const page = browser.context.pages()[0] ?? await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    for (const [name, url] of pages) {
      const answer = await page.goto(url);
      assert.equal(answer.status(), name === 'not-found' ? 404 : 200, `${name} at ${width} px`);
      await shoot(page, name, width);
    }
    assert.deepEqual(errors, []);
    await browser.close();
    browser = null;
  }

  // The member's pages, signed in with a passkey of chromium's virtual authenticator.
  browser = await launchChromium({ width: 1280, height: 900 });
  const page = browser.context.pages()[0] ?? await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true,
               hasUserVerification: true, isUserVerified: true, hasPrf: true,
               automaticPresenceSimulation: true } });
  const clickReload = (selector) =>
    Promise.all([page.waitForEvent('load', { timeout: 30000 }), page.click(selector)]);
  await page.goto(`${base}/account`);
  await page.fill('#name', 'Zoë Example');
  await clickReload('#register');
  await page.click('#link-start');
  await page.waitForSelector('#link-command', { state: 'visible' });
  const command = (await page.textContent('#link-command')).split(' ');
  await page.fill('#link-proof', txq(root, realm.repo, command.slice(1)));
  await clickReload('#link-finish');
  const passphrase = 'screenshots passphrase';
  await page.fill('#device-passphrase', passphrase);
  await clickReload('#device-enroll');
  const publicKey = await page.textContent('#device-pubkey');
  await page.fill('#grant-paste', JSON.stringify(grantLine(root, realm.repo, publicKey)));
  await clickReload('#grant-add');
  assert.equal(await page.$$eval('button.grant-remove', (b) => b.length), 1);
  for (const width of [1280, 375]) await shoot(page, 'account-signed-in', width);

  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(`${repo}/realm/${realm.realmId}`);
  await page.waitForSelector('#unlock-controls', { state: 'visible' });
  await page.fill('#unlock-pass', passphrase);
  await page.click('#unlock-pass-btn');
  await page.waitForSelector('#pv-changes table', { state: 'visible', timeout: 60000 });
  await page.waitForSelector('#pv-tree table', { state: 'visible', timeout: 60000 });
  assert.equal(await page.textContent('#note'), '');
  // Every column of the change table is there to read: the newest change's row whole.
  const secrets = JSON.parse(txq(root, realm.repo, ['--json', 'log', '--realm', 'secrets']));
  const newest = (secrets.changes ?? secrets).at(-1);
  for (const width of [1280, 375]) {
    await shoot(page, 'private-realm-opened', width);
    const cells = await page.$$eval('#pv-changes tr:nth-child(2) td', (tds) => tds.map(
      (td) => (td.getBoundingClientRect().width > 0 ? td.textContent : '(hidden)')));
    assert.equal(cells.length, 5, `${width} px`);
    assert.equal(cells[0], newest.id.slice(0, 16), `${width} px`);
    assert.equal(cells[1], newest.message.split('\n')[0], `${width} px`);
    assert.ok(cells[4].includes(secretPaths[0]), `${width} px: ${cells[4]}`);
  }
  assert.deepEqual(errors, []);
  console.log(`screenshots: ${(pages.length + 2) * 2} pages in ${shotDir}`);
} finally {
  if (browser) await browser.close();
  if (web) web.kill();
  fs.rmSync(root, { recursive: true, force: true });
}
