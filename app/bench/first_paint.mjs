// Opens a ready URL in headless Chromium and prints the first contentful
// paint in milliseconds since the navigation started (the token redirect
// included). Usage: node first_paint.mjs <ui folder> <url>
import { pathToFileURL } from "node:url";
import { join } from "node:path";

const [uiDir, url] = process.argv.slice(2);
const { chromium } = await import(pathToFileURL(join(uiDir, "node_modules/playwright-core/index.mjs")).href);
const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args });
try {
  const page = await browser.newPage();
  await page.goto(url, { waitUntil: "load", timeout: 60000 });
  const fcp = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const done = (entries) => {
          const e = entries.find((x) => x.name === "first-contentful-paint");
          if (e) resolve(e.startTime);
        };
        done(performance.getEntriesByType("paint"));
        new PerformanceObserver((list) => done(list.getEntries())).observe({ type: "paint", buffered: true });
        setTimeout(() => resolve(-1), 30000);
      }),
  );
  console.log(String(fcp));
} finally {
  await browser.close();
}
