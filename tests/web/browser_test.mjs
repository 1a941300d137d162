// A person's view of txq-web: headless Debian chromium, driven by playwright-core, walks from the
// index to a realm, one of its changes, its files, a file, and the transparency log, checks what
// the pages show, and saves a screenshot of each.
//
//   node browser_test.mjs BASE_URL REPO_ID PUBLIC_REALM_ID SHOT_DIR
import { join } from 'node:path';
import { launchChromium } from './chromium.mjs';

const [base, repoId, realmId, shotDir] = process.argv.slice(2);
const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
}

const { context, close } = await launchChromium({ width: 1100, height: 900 });
try {
  const page = context.pages()[0] ?? await context.newPage();
  // A record's text must never run as script: any dialog fails the test.
  page.on('dialog', async (d) => {
    failures.push(`a dialog opened: ${d.message()}`);
    await d.dismiss();
  });
  const shot = (name) => page.screenshot({ path: join(shotDir, `${name}.png`), fullPage: true });
  const text = () => page.innerText('body');
  // Clicks a link and waits for the page it leads to.
  const follow = (selector) => Promise.all([page.waitForNavigation(), page.click(selector)]);

  await page.goto(`${base}/`);
  check((await page.title()) === 'Tessal', 'index title');
  check((await text()).includes('Repositories'), 'index heading');
  await shot('1-index');

  await follow(`a[href="/repo/${repoId}"]`);
  check((await text()).includes('TRANSPARENCY LOG') || (await text()).includes('transparency log'),
        'repository page links each realm log');
  await follow(`a[href="/repo/${repoId}/realm/${realmId}"]`);
  const realmText = await text();
  check(realmText.includes('Start <script>alert(1)</script>'), 'a message shows as text');
  check(realmText.includes('merge both'), 'the merge is listed');
  check(/signed grant/i.test(realmText), 'an approval under a signed grant');
  check(/revoked before this decision/i.test(realmText), 'an approval after a revocation');
  await shot('2-realm');

  await follow('tr:has(td:text-is("merge both")) a');
  const changeText = await text();
  check(changeText.includes('Operations'), 'change page lists operations');
  check((changeText.match(/parent txq-/g) ?? []).length === 2, 'a merge has two parents');
  await shot('3-change');

  await page.goto(`${base}/repo/${repoId}/realm/${realmId}`);
  await follow('a:text-is("files")');
  const treeText = await text();
  check(treeText.includes('we<i>rd/'), 'an odd directory name shows as text');
  check(treeText.includes('README'), 'README is listed');
  await shot('4-tree');
  await follow('a:text-is("we<i>rd/")');
  const dirText = await text();
  check(dirText.includes(`it's "q".txt`), 'an odd file name shows as text in its directory');
  check(dirText.includes('files / we<i>rd'), 'the directory page shows the way back up');
  await shot('4-tree-dir');
  await follow('a:text-is("files")');

  await follow('a:text-is("README")');
  check((await text()).startsWith('one\n'), 'the file shows its bytes');
  await shot('5-file');

  await page.goto(`${base}/repo/${repoId}/realm/${realmId}/log`);
  check((await text()).includes('Chain verification: ok'), 'the log chain verifies');
  await shot('6-log');
} finally {
  await close();
}
if (failures.length > 0) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log('browser: all pages as expected');
