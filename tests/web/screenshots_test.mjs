// Every page of the web host in headless Debian chromium at 1280 and at 375 px wide, over a server
// root the real txq pushed to: the index, a repository, a public realm's first and last page of
// changes, a change whose message has a body, the files, one file, the push log, a private realm,
// the signed-out account page (where one signs in) and a page that is not there. Each is written
// as a PNG to SHOT_DIR (NAME-WIDTH.png) for a person to look at; at 375 px no page may be wider
// than the screen, and every page but the missing one answers 200.
//
//   node screenshots_test.mjs SHOT_DIR      (TXQ_BIN, TXQ_SERVE_BIN, TXQ_WEB_BIN, TXQ_WASM_DIR set)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { makeDir, makeRealm, txq } from '../wasm/fixture.mjs';
import { launchChromium } from './chromium.mjs';
import { startAccountsWeb } from './host.mjs';

const shotDir = process.argv[2];
assert.ok(shotDir && process.env.TXQ_WEB_BIN, 'usage: node screenshots_test.mjs SHOT_DIR');
fs.mkdirSync(shotDir, { recursive: true });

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
      await page.screenshot({ path: path.join(shotDir, `${name}-${width}.png`), fullPage: true });
      // A long page is also kept as its first and its last screen, which read at their size.
      const height = await page.evaluate(() => document.documentElement.scrollHeight);
      if (height > 3 * page.viewportSize().height) {
        await page.screenshot({ path: path.join(shotDir, `${name}-${width}-top.png`) });
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        await page.screenshot({ path: path.join(shotDir, `${name}-${width}-end.png`) });
      }
      const [scroll, client] = await page.evaluate(
        () => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
      assert.ok(scroll <= client, `${name} is ${scroll} px wide on a ${client} px screen`);
    }
    assert.deepEqual(errors, []);
    await browser.close();
    browser = null;
  }
  console.log(`screenshots: ${pages.length * 2} pages in ${shotDir}`);
} finally {
  if (browser) await browser.close();
  if (web) web.kill();
  fs.rmSync(root, { recursive: true, force: true });
}
