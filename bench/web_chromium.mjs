// Chromium's time to a usable page, for bench/web_vs_cgit.sh:
//   node bench/web_chromium.mjs RUNS URL...
// Each URL is loaded RUNS times in headless Debian chromium, the URLs taking turns (after two
// rounds that are not counted: a browser's first loads are slower whatever they load, and the
// URL measured first would carry that); a line per URL gives the mean milliseconds from the
// start of the navigation to the document being interactive (`domInteractive`) and to the end
// of its load event (`loadEventEnd`). The browser's cache is off: cgit's pages carry an Expires
// header, and a page taken from the cache would time the browser alone, not the server.
import { launchChromium } from '../tests/web/chromium.mjs';

const [runsText, ...urls] = process.argv.slice(2);
const runs = Number(runsText);
if (!Number.isInteger(runs) || runs < 1 || urls.length === 0) {
  console.error('usage: node bench/web_chromium.mjs RUNS URL...');
  process.exit(2);
}

const browser = await launchChromium({ width: 1100, height: 900 });
try {
  const page = browser.context.pages()[0] ?? await browser.context.newPage();
  const devtools = await browser.context.newCDPSession(page);
  await devtools.send('Network.enable');
  await devtools.send('Network.setCacheDisabled', { cacheDisabled: true });
  const sums = urls.map(() => [0, 0]);
  for (let round = -2; round < runs; round++) {
    for (const [k, url] of urls.entries()) {
      await page.goto(url, { waitUntil: 'load' });
      const timing = await page.evaluate(() => {
        const nav = performance.getEntriesByType('navigation')[0];
        return [nav.domInteractive, nav.loadEventEnd];
      });
      if (round < 0) continue;
      sums[k][0] += timing[0];
      sums[k][1] += timing[1];
    }
  }
  for (const [k, url] of urls.entries()) {
    console.log(`${(sums[k][0] / runs).toFixed(3)} ${(sums[k][1] / runs).toFixed(3)} ${url}`);
  }
} finally {
  await browser.close();
}
