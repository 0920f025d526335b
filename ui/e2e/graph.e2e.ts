// The force-directed view through the real binary and its Web Worker, on the two shapes that once
// collapsed it: a home page with 899 children, and a long chain (150 pages, each with five leaves:
// the audit's link depth stops at 200, and deeper pages leave the crawl graph).
import http from "node:http";
import type { AddressInfo } from "node:net";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { answerPathPrompt, callFromPage, launchBrowser, openApp, snap, startApp, tempDir, until, type Browser, type RunningApp } from "./harness";

const PAGES = 900;
let app: RunningApp;
let browser: Browser;
let page: Page;
let server: http.Server;
let base = "";
const work = tempDir("graph");

// /star links /star/1 … /star/899; /chain/0 links /chain/1, which links /chain/2, and so on to
// /chain/149, each also linking its leaves /chain/i/0 … /chain/i/4.
function answer(path: string): string | null {
  const doc = (links: string) => `<!doctype html><html lang="en"><head><title>${path}</title></head><body>${links}</body></html>`;
  if (path === "/star") {
    let links = "";
    for (let i = 1; i < PAGES; i++) links += `<a href="/star/${i}">${i}</a> `;
    return doc(links);
  }
  if (/^\/star\/\d+$/.test(path)) return doc(`<a href="/star">home</a>`);
  const SPINE = PAGES / 6;
  const m = /^\/chain\/(\d+)$/.exec(path);
  if (m) {
    const i = Number(m[1]);
    if (i >= SPINE) return null;
    let links = i + 1 < SPINE ? `<a href="/chain/${i + 1}">next</a>` : "";
    for (let k = 0; k < 5; k++) links += ` <a href="/chain/${i}/${k}">${k}</a>`;
    return doc(links);
  }
  if (/^\/chain\/\d+\/\d$/.test(path)) return doc("");
  return null;
}

const ipc = <T>(name: string, args?: unknown): Promise<T> => callFromPage<T>(page, name, args);

async function crawl(start: string, file: string) {
  const info = await ipc<{ handle: string }>("create_crawl", {
    path: file,
    config: { start_urls: [base + start], concurrency: 8, per_host_concurrency: 8, use_sitemaps: false },
  });
  await ipc("start_crawl", { handle: info.handle });
  await until("the crawl to end", async () => (await ipc<string | null>("running_crawl")) === null, 300_000, 500);
  await ipc("close_crawl", { handle: info.handle });
}

beforeAll(async () => {
  server = http.createServer((req, res) => {
    const body = answer(new URL(req.url ?? "/", "http://x").pathname);
    res.writeHead(body === null ? 404 : 200, { "content-type": "text/html; charset=utf-8" });
    res.end(body ?? "");
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  app = await startApp();
  browser = await launchBrowser();
  page = (await openApp(browser, app)).page;
  await crawl("/star", join(work, "star.crawl"));
  await crawl("/chain/0", join(work, "chain.crawl"));
});

afterAll(async () => {
  await browser?.close();
  await new Promise<void>((resolve) => server?.close(() => resolve()));
  const code = await app?.stop();
  rmSync(work, { recursive: true, force: true });
  expect(code).toBe(0);
});

describe("force layout", () => {
  it.each(["star", "chain"])("spreads the %s of 900 pages over the whole view", async (shape) => {
    await page.getByRole("button", { name: /Open a saved crawl/ }).click();
    await answerPathPrompt(page, join(work, `${shape}.crawl`));
    await until("the summary", async () => /internal URLs/.test((await page.getByTestId("summary-line").textContent()) ?? ""), 60_000);
    await page.getByRole("button", { name: "Visualise" }).click();
    const graph = page.getByTestId("graph");
    await until("the crawl tree", async () => (await graph.getAttribute("data-nodes")) === String(PAGES), 60_000).catch(async (e) => {
      throw new Error(`${e}: ${await graph.getAttribute("data-nodes")} drawn, ${await page.getByTestId("graph-count").textContent()}, ${await page.getByTestId("summary-line").textContent()}`);
    });
    const before = await page.evaluate(() => performance.getEntriesByName("pagewick:layout:force").length);
    await page.getByRole("button", { name: "Force-directed" }).click();
    await until(
      "the worker's layout",
      async () => page.evaluate((n) => performance.getEntriesByName("pagewick:layout:force").length > n, before),
      120_000,
    );
    await until("the layout drawn", async () => (await graph.getAttribute("aria-busy")) === "false", 30_000);
    // pan away, then back to the first view
    const box = (await graph.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 300, box.y + box.height / 2 + 200, { steps: 4 });
    await page.mouse.up();
    await page.getByRole("button", { name: "Reset view" }).click();
    expect(await graph.getAttribute("data-view")).toBe("0,0,1");
    await snap(page, `graph-force-${shape}`);

    const seen = await page.evaluate(() => {
      const svg = document.querySelector('[data-testid="graph"]')!.getBoundingClientRect();
      const circles = [...document.querySelectorAll('[data-testid="graph"] circle[data-key]')];
      let inside = 0;
      // distinct drawn centres, to a tenth of a pixel
      const centres = new Set<string>();
      for (const c of circles) {
        const r = c.getBoundingClientRect();
        if (r.left >= svg.left && r.right <= svg.right && r.top >= svg.top && r.bottom <= svg.bottom) inside++;
        centres.add(`${Math.round((r.left + r.right) * 5)},${Math.round((r.top + r.bottom) * 5)}`);
      }
      return { drawn: circles.length, inside, distinct: centres.size };
    });
    expect(seen.drawn).toBe(PAGES);
    expect(seen.distinct).toBeGreaterThanOrEqual(Math.ceil(0.99 * PAGES));
    expect(seen.inside).toBe(PAGES);
    await page.getByRole("button", { name: "Grid" }).click();
    await page.getByRole("button", { name: "Back to start" }).click();
  });
});
