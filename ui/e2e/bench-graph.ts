// Benchmarks of the crawl visualisation and the detail pane against the real binary: the tree layouts
// of a 3,000-page crawl, the force layout of 900 pages and of 3,000 (in its worker), the frame rate while panning
// the 3,000-node drawing, and opening the Raw HTML tab of a 5 MB page.
//
//   PAGEWICK_BIN=… npx tsx e2e/bench-graph.ts
import { rmSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { answerPathPrompt, invokeFromPage, launchBrowser, openApp, startApp, tempDir, until } from "./harness";
import { startSite } from "./ui2-site";

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? NaN;
const line = (name: string, value: number, unit: string) =>
  console.log(`bench ${name} ${Number.isFinite(value) ? value.toFixed(1) : "nan"} ${unit}`);

async function ipc<T>(page: Page, name: string, args?: unknown): Promise<T> {
  const r = await invokeFromPage(page, name, args);
  if (r.status !== 200) throw new Error(`${name}: ${r.status} ${JSON.stringify(r.body)}`);
  return r.body as T;
}

/** The last duration the page measured under `name` after `since` entries of it. */
async function measured(page: Page, name: string, since: number): Promise<number> {
  return until(
    name,
    async () =>
      page.evaluate(
        ([n, s]) => {
          const all = performance.getEntriesByName(n as string);
          return all.length > (s as number) ? all[all.length - 1]!.duration : null;
        },
        [name, since] as const,
      ),
    120_000,
    50,
  );
}
const count = (page: Page, name: string) => page.evaluate((n) => performance.getEntriesByName(n).length, name);

async function main() {
  const site = await startSite({ treePages: 3000, bigPageBytes: 5_000_000 });
  const app = await startApp();
  const browser = await launchBrowser();
  const work = tempDir("graph-bench");
  const file = join(work, "graph.crawl");
  try {
    const { page } = await openApp(browser, app);
    const info = await ipc<{ handle: string }>(page, "create_crawl", {
      path: file,
      config: {
        start_urls: [site.url],
        store_html: { kind: "raw" },
        max_urls: 5000,
        concurrency: 16,
        per_host_concurrency: 16,
        max_response_bytes: 16 * 1024 * 1024,
      },
    });
    await ipc(page, "start_crawl", { handle: info.handle });
    await until("the crawl to end", async () => (await ipc<string | null>(page, "running_crawl")) === null, 900_000, 1000);
    await ipc(page, "close_crawl", { handle: info.handle });

    await page.getByRole("button", { name: "Open a saved crawl…" }).click();
    await answerPathPrompt(page, file);
    await until("the summary", async () => /internal URLs|URLs? crawled/.test((await page.getByTestId("summary-line").textContent()) ?? ""), 120_000);

    // Tree layouts: each mode switch lays the 3,000 nodes out again.
    await page.getByRole("button", { name: "Visualise" }).click();
    const graph = page.getByTestId("graph");
    await until("3,000 nodes drawn", async () => (await graph.getAttribute("data-nodes")) === "3000", 120_000);
    const crawlMs: number[] = [];
    const dirMs: number[] = [];
    crawlMs.push(await measured(page, "pagewick:layout:crawl", 0));
    for (let i = 0; i < 4; i++) {
      const d = await count(page, "pagewick:layout:directory");
      await page.getByRole("button", { name: "Directory tree" }).click();
      dirMs.push(await measured(page, "pagewick:layout:directory", d));
      const c = await count(page, "pagewick:layout:crawl");
      await page.getByRole("button", { name: "Crawl tree" }).click();
      crawlMs.push(await measured(page, "pagewick:layout:crawl", c));
    }
    line("graph_layout_ms_3000_crawl_tree", median(crawlMs), "ms");
    line("graph_layout_ms_3000_directory_tree", median(dirMs), "ms");
    line("graph_layout_ms_3000", Math.max(median(crawlMs), median(dirMs)), "ms");

    // Panning the 3,000-node crawl tree: frames drawn while the pointer drags.
    await until("3,000 nodes drawn", async () => (await graph.getAttribute("data-nodes")) === "3000", 30_000);
    const box = (await graph.boundingBox())!;
    const fps: number[] = [];
    for (let round = 0; round < 3; round++) {
      // Scripts with inner functions go in as text: the TypeScript runner would wrap them in a
      // helper that exists only on the Node side.
      await page.evaluate(`(() => {
        window.__frames = [];
        window.__counting = true;
        const tick = (t) => { if (!window.__counting) return; window.__frames.push(t); requestAnimationFrame(tick); };
        requestAnimationFrame(tick);
      })()`);
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      for (let i = 0; i < 120; i++) {
        const a = (i / 120) * 2 * Math.PI;
        await page.mouse.move(box.x + box.width / 2 + 150 * Math.cos(a), box.y + box.height / 2 + 100 * Math.sin(a));
      }
      await page.mouse.up();
      const frames = (await page.evaluate(`(() => { window.__counting = false; return window.__frames; })()`)) as number[];
      const span = (frames[frames.length - 1]! - frames[0]!) / 1000;
      fps.push(span > 0 ? (frames.length - 1) / span : NaN);
    }
    line("graph_pan_fps", median(fps), "fps");

    // Force layout of the first 900 nodes, in its worker; a fresh view each round.
    let workerUrl = "";
    page.on("worker", (w) => {
      if (/force/.test(w.url())) workerUrl = w.url();
    });
    const forceMs: number[] = [];
    for (let round = 0; round < 3; round++) {
      const f = await count(page, "pagewick:layout:force");
      await page.getByRole("button", { name: "Force-directed" }).click();
      forceMs.push(await measured(page, "pagewick:layout:force", f));
      await page.getByRole("button", { name: "Grid" }).click();
      await page.getByRole("button", { name: "Visualise" }).click();
      await until("the crawl tree", async () => (await graph.getAttribute("data-nodes")) === "3000", 60_000);
    }
    line("force_layout_ms_900", median(forceMs), "ms");

    // 3,000 nodes (a tree of ten children each, all seeded on one spot) through the same worker
    // script, from the request to the answer on the main thread.
    await until("the force worker's address", async () => workerUrl !== "", 10_000);
    const force3000: number[] = [];
    for (let round = 0; round < 3; round++) {
      force3000.push(
        (await page.evaluate(`new Promise((resolve, reject) => {
          const n = 3000;
          const w = new Worker(${JSON.stringify(workerUrl)}, { type: "module" });
          const parent = new Int32Array(n);
          for (let i = 1; i < n; i++) parent[i] = Math.floor((i - 1) / 10);
          parent[0] = -1;
          const xy = new Float64Array(2 * n);
          const t0 = performance.now();
          w.onerror = (e) => reject(new Error(String(e.message)));
          w.onmessage = () => { resolve(performance.now() - t0); w.terminate(); };
          w.postMessage({ id: 1, xy, parent, pinned: new Uint8Array(n), seed: n }, [xy.buffer]);
        })`)) as number,
      );
    }
    line("force_layout_ms_3000", median(force3000), "ms");
    await page.getByRole("button", { name: "Grid" }).click();

    // Raw HTML of a 5 MB page: from the tab's click to its first rows on screen, and the longest
    // gap between frames meanwhile (how long the pane stopped answering).
    const search = page.getByLabel("Search");
    const htmlMs: number[] = [];
    const gaps: number[] = [];
    for (let round = 0; round < 3; round++) {
      // a different page each round: a page seen before would show its text at once
      for (const target of ["/t/1", ["/big", "/big-2", "/big-3"][round]!]) {
        await search.fill(site.url.replace(/\/$/, target));
        const address = site.url.replace(/\/$/, target);
        const first = page.locator('[role="row"][data-index="0"] [role="gridcell"]').first();
        await until(`the row ${target}`, async () => ((await first.textContent()) ?? "").trim() === address, 60_000);
        await page.locator('[role="row"][data-index="0"]').click();
      }
      await until("the detail", async () => (await page.getByTestId("detail-pane").getByRole("tab", { name: /^Overview/ }).count()) > 0, 60_000);
      await page.getByTestId("detail-pane").getByText("Address").first().waitFor({ timeout: 60_000 });
      const result = (await page.evaluate(`new Promise((resolve, reject) => {
        const tab = [...document.querySelectorAll('[role="tab"]')].find((t) => (t.textContent || "").startsWith("Raw HTML"));
        if (!tab) return reject(new Error("no Raw HTML tab"));
        const t0 = performance.now();
        let last = t0;
        let gap = 0;
        const frame = () => {
          const now = performance.now();
          gap = Math.max(gap, now - last);
          last = now;
          const text = document.querySelector('[data-testid="raw-html"] pre');
          if (text && (text.textContent || "").includes("lorem")) return resolve({ ms: now - t0, gap });
          if (now - t0 > 120000) return reject(new Error("no HTML within 120 s"));
          requestAnimationFrame(frame);
        };
        tab.click();
        requestAnimationFrame(frame);
      })`)) as { ms: number; gap: number };
      htmlMs.push(result.ms);
      gaps.push(result.gap);
      if (round === 0) {
        // what the pane holds: the full height of the lazily drawn text, against its drawn rows
        const held = await page.getByTestId("raw-html").evaluate((el) => ({ height: el.scrollHeight, drawn: el.querySelectorAll("pre").length }));
        console.log(`bench-note raw html view ${held.height} px tall, ${held.drawn} rows drawn`);
      }
      await page.getByTestId("detail-pane").getByRole("tab", { name: /^Overview/ }).click();
    }
    line("detail_pane_html_5mb_ms", median(htmlMs), "ms");
    line("detail_pane_html_5mb_longest_frame_ms", median(gaps), "ms");
    console.log(`bench-note load average ${loadavg().map((l) => l.toFixed(2)).join(" ")}`);
  } finally {
    await browser.close();
    await site.close();
    await app.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e: unknown) => {
  console.error(e);
  process.exit(1);
});
