// UI benchmarks against the real binary: first paint, one 200-row page from
// request to painted rows, scrolling a 100,000-URL crawl's internal tab from
// top to bottom, and the page's JS heap after that scroll.
//
//   PAGEWICK_BIN=… PW_UI_BENCH_CRAWL=/path/to/100k.crawl npx tsx e2e/bench.ts
//
// The crawl file comes from the grid bench (PW_GRID_BENCH_FILE keeps it).
import { existsSync } from "node:fs";
import { loadavg } from "node:os";
import { answerPathPrompt, launchBrowser, openApp, startApp } from "./harness";

// tsx keeps function names with a helper the page does not have; give it one.
const keepNames = "globalThis.__name = (f) => f";

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)] ?? NaN;
}

function line(name: string, value: number, unit: string) {
  console.log(`bench ${name} ${Number.isFinite(value) ? value.toFixed(1) : "nan"} ${unit}`);
}

async function main() {
  const crawl = process.env.PW_UI_BENCH_CRAWL;
  if (!crawl || !existsSync(crawl)) {
    console.error(`ui bench: PW_UI_BENCH_CRAWL names no crawl file (${crawl ?? "unset"})`);
    process.exit(1);
  }
  const app = await startApp();
  const browser = await launchBrowser();
  try {
    // First paint: a cold page of a fresh profile, three times.
    const paints: number[] = [];
    const { page } = await openApp(browser, app);
    for (let i = 0; i < 3; i++) {
      await page.goto(app.url, { waitUntil: "load" });
      await page.getByRole("heading", { name: "New crawl" }).waitFor({ timeout: 30_000 });
      await page.evaluate(keepNames);
      const fcp = await page.evaluate(
        () =>
          new Promise<number>((resolve) => {
            const have = performance.getEntriesByName("first-contentful-paint")[0];
            if (have) return resolve(have.startTime);
            new PerformanceObserver((list) => {
              const e = list.getEntriesByName("first-contentful-paint")[0];
              if (e) resolve(e.startTime);
            }).observe({ type: "paint", buffered: true });
          }),
      );
      paints.push(fcp);
    }

    await page.getByRole("button", { name: "Open a saved crawl…" }).click();
    await answerPathPrompt(page, crawl);
    const scroller = page.getByTestId("grid-scroller");
    await scroller.waitFor({ timeout: 120_000 });
    await page.locator('[role="row"][data-index="0"] [role="gridcell"] span.selectable').first().waitFor({ timeout: 120_000 });
    const total = await page.evaluate(() => Number(document.querySelector('[role="grid"]')?.getAttribute("aria-rowcount") ?? 1) - 1);

    // One page from request to painted rows: jump to rows no page of which is cached yet.
    const renders: number[] = [];
    for (let k = 1; k <= 9; k++) {
      const target = Math.floor((total * k) / 10) + 57;
      const ms = await page.evaluate(async (index) => {
        const el = document.querySelector('[data-testid="grid-scroller"]') as HTMLElement;
        const t0 = performance.now();
        el.scrollTop = (index + 1) * 26 - 26 * 5;
        await new Promise<void>((resolve, reject) => {
          const deadline = t0 + 30_000;
          const check = () => {
            const cell = document.querySelector(`[role="row"][data-index="${index}"] span.selectable`);
            if (cell) return resolve();
            if (performance.now() > deadline) return reject(new Error(`row ${index} never painted`));
            requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        });
        await new Promise((r) => requestAnimationFrame(() => r(null)));
        return performance.now() - t0;
      }, target);
      renders.push(ms);
    }

    // Scroll top to bottom in about eight seconds of frames; count the frames drawn.
    await page.evaluate(() => ((document.querySelector('[data-testid="grid-scroller"]') as HTMLElement).scrollTop = 0));
    await page.waitForTimeout(500);
    const scroll = await page.evaluate(
      () =>
        new Promise<{ frames: number; seconds: number; longest: number }>((resolve) => {
          const el = document.querySelector('[data-testid="grid-scroller"]') as HTMLElement;
          const bottom = el.scrollHeight - el.clientHeight;
          const step = bottom / (8 * 60);
          let frames = 0;
          let longest = 0;
          const t0 = performance.now();
          let last = t0;
          const frame = (now: number) => {
            frames++;
            longest = Math.max(longest, now - last);
            last = now;
            if (el.scrollTop >= bottom - 1 || now - t0 > 60_000) {
              resolve({ frames, seconds: (now - t0) / 1000, longest });
              return;
            }
            el.scrollTop = Math.min(bottom, el.scrollTop + step);
            requestAnimationFrame(frame);
          };
          requestAnimationFrame(frame);
        }),
    );
    await page.waitForTimeout(2000);
    const cdp = await browser.context.newCDPSession(page);
    const heap = (await cdp.send("Runtime.getHeapUsage")) as { usedSize: number; totalSize: number };

    console.log(`ui bench: ${total} rows; load ${loadavg().map((l) => l.toFixed(2)).join(" ")}; longest frame ${scroll.longest.toFixed(1)} ms over ${scroll.frames} frames`);
    line("ui_first_paint_ms", median(paints), "ms");
    line("grid_page_render_ms", median(renders), "ms");
    line("grid_scroll_fps", scroll.frames / scroll.seconds, "fps");
    line("ui_js_heap_mb_after_scroll", heap.usedSize / 1048576, "MB");
  } finally {
    await browser.close();
    await app.stop();
  }
}

main().catch((e: unknown) => {
  console.error(e);
  process.exit(1);
});
