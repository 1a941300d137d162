// Chromium's time to a usable page, for bench/web_vs_cgit.sh:
//   node bench/web_chromium.mjs RUNS URL...
// Each URL is loaded RUNS times in headless Debian chromium (after one load that is not counted);
// a line per URL gives the mean milliseconds from the start of the navigation to the document
// being interactive (`domInteractive`) and to the end of its load event (`loadEventEnd`).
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
  for (const url of urls) {
    let interactive = 0;
    let loaded = 0;
    for (let i = 0; i <= runs; i++) {
      await page.goto(url, { waitUntil: 'load' });
      const timing = await page.evaluate(() => {
        const nav = performance.getEntriesByType('navigation')[0];
        return [nav.domInteractive, nav.loadEventEnd];
      });
      if (i === 0) continue;
      interactive += timing[0];
      loaded += timing[1];
    }
    console.log(`${(interactive / runs).toFixed(3)} ${(loaded / runs).toFixed(3)} ${url}`);
  }
} finally {
  await browser.close();
}
