// Every tab's rows open the details of the URL they are about, through the real binary and real
// crawls of a loopback site: by the keys and by the pointer on each tab that has rows, an image's
// inlinks, a crawl cut off by its URL limit, a page cut at the size cap, and issue exports that read
// as the grid does.
import { readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { answerPathPrompt, callFromPage, launchBrowser, openApp, setDark, snap, startApp, tempDir, until, type Browser, type RunningApp } from "./harness";

let app: RunningApp;
let browser: Browser;
let page: Page;
let server: Server;
let origin = "";
const work = tempDir("details");
const whole = join(work, "whole.crawl");
const limited = join(work, "limited.crawl");

const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==", "base64");
/** Larger than the crawls' size cap: the page is cut. */
const BIG_BYTES = 100_000;
/** The smallest cap a crawl takes. */
const CAP_BYTES = 65_536;

function html(title: string, head: string, body: string): string {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${title}</title>` +
    `<meta name="description" content="${title}, a page of the details test site.">${head}</head><body><h1>${title}</h1><h2>About ${title}</h2>${body}</body></html>`;
}

/** A site whose few pages give rows to most tabs: hreflang, a sitemap, structured data, pagination, images, a broken and an external link. */
function startDetailSite(): Promise<void> {
  server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://x").pathname;
    const send = (status: number, type: string, body: string | Buffer) => {
      res.writeHead(status, { "content-type": type });
      res.end(body);
    };
    const page = (title: string, head: string, body: string) => send(200, "text/html; charset=utf-8", html(title, head, body));
    switch (path) {
      case "/robots.txt":
        return send(200, "text/plain", `User-agent: *\nAllow: /\nSitemap: ${origin}/sitemap.xml\n`);
      case "/sitemap.xml":
        return send(200, "application/xml", `<?xml version="1.0"?><urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9"><url><loc>${origin}/</loc></url><url><loc>${origin}/about</loc></url></urlset>`);
      case "/":
        return page(
          "Home",
          `<link rel="canonical" href="${origin}/"><link rel="alternate" hreflang="en" href="${origin}/"><link rel="alternate" hreflang="de" href="${origin}/de">` +
            `<link rel="next" href="${origin}/list/2"><meta name="keywords" content="tools, crawling">` +
            `<script type="application/ld+json">{"@context":"https://schema.org","@type":"Organization","name":"Test","url":"${origin}/"}</script>`,
          `<p>analytics</p><a href="/about">About us</a> <a href="/de">Deutsch</a> <a href="/list/2">Next</a> <a href="/big">Big page</a>` +
            `<a href="http://localhost:9/elsewhere">Elsewhere</a> <img src="/logo.png" alt="Logo on the home page">`,
        );
      case "/about":
        return page("About", `<link rel="alternate" hreflang="en" href="${origin}/">`, `<a href="/">Home</a> <a href="/missing">click here</a> <img src="/logo.png">`);
      case "/de":
        return page("Start", `<link rel="alternate" hreflang="de" href="${origin}/de"><link rel="alternate" hreflang="en" href="${origin}/">`, `<a href="/">Home</a>`);
      case "/list/2":
        return page("List two", `<link rel="prev" href="${origin}/">`, `<a href="/">Home</a>`);
      case "/big":
        return page("Big", "", `<p>${"words on a long page ".repeat(Math.ceil(BIG_BYTES / 21))}</p><a href="/after-the-cut">After the cut</a>`);
      case "/logo.png":
        return send(200, "image/png", PNG);
    }
    send(404, "text/html; charset=utf-8", html("Not found", "", ""));
  });
  return new Promise((ready) =>
    server.listen(0, "127.0.0.1", () => {
      origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
      ready();
    }),
  );
}

const ipc = <T>(name: string, args?: unknown): Promise<T> => callFromPage<T>(page, name, args);

async function crawl(path: string, extra: Record<string, unknown>) {
  const info = await ipc<{ handle: string }>("create_crawl", {
    path,
    config: {
      start_urls: [`${origin}/`],
      concurrency: 2,
      max_response_bytes: CAP_BYTES,
      searches: [{ name: "analytics", pattern: "analytics" }],
      extractors: [{ name: "heading", kind: "css", expression: "h1" }],
      ...extra,
    },
  });
  await ipc("start_crawl", { handle: info.handle });
  await until("the crawl to end", async () => (await ipc<string | null>("running_crawl")) === null, 180_000, 500);
  await ipc("close_crawl", { handle: info.handle });
}

async function openSaved(path: string) {
  if (await page.getByRole("button", { name: "Back to start" }).count()) {
    await page.getByRole("button", { name: "Back to start" }).click();
  }
  await page.getByRole("button", { name: "Open a saved crawl…" }).click();
  await answerPathPrompt(page, path);
  await until("the summary", async () => /internal URLs|URLs? crawled/.test((await page.getByTestId("summary-line").textContent()) ?? ""), 60_000);
}

async function rowCount(): Promise<number> {
  const m = /^([\d,.\s]+) rows?/.exec((await page.getByTestId("grid-status").textContent()) ?? "");
  return m?.[1] ? Number(m[1].replace(/[^\d]/g, "")) : -1;
}
const row = (i: number) => page.locator(`[role="row"][data-index="${i}"]`);
const detail = () => page.getByTestId("detail-pane");
const tabRail = () => page.getByRole("navigation", { name: "Tabs" });
/** The address the detail pane's overview shows. */
const shownAddress = () => detail().locator('dt:text-is("Address") + dd');

/** The grid's first visible column is the one naming the URL a row is about (Address, Source, Sitemap). */
async function addressOf(i: number): Promise<string> {
  await row(i).locator('[role="gridcell"]').first().waitFor({ timeout: 30_000 });
  return ((await row(i).locator('[role="gridcell"]').first().textContent()) ?? "").trim();
}

/** The pane shows the URL: its overview, or, for a URL the crawl does not hold, the words saying so. */
async function paneShows(address: string) {
  await until(
    `the details of ${address}`,
    async () => {
      if (await shownAddress().count()) return ((await shownAddress().textContent()) ?? "").trim() === address;
      return ((await detail().textContent()) ?? "").includes(`${address} is not among this crawl's URLs`);
    },
    30_000,
  );
}

/** Opens a tab and waits for its rows: the grid's count is its "All" filter's. */
async function chooseTab(label: string) {
  await tabRail().getByRole("button", { name: label, exact: true }).click();
  const all = page.getByRole("list", { name: `${label} filters` }).getByRole("button").first();
  await until(`the ${label} tab`, async () => {
    if (!(await all.count())) return false;
    const count = Number(((await all.textContent()) ?? "").replace(/[^\d]/g, ""));
    return (await rowCount()) === count;
  }, 30_000);
}

/** The column's cells of the first rows, by its header's label; the grid scrolls to it, as it draws only the columns in view. */
async function columnTexts(label: string): Promise<string[]> {
  const headers = await until(`the column ${label}`, async () => {
    const shown = (await page.getByRole("columnheader").allTextContents()).map((h) => h.replace(/[↑↓]/g, "").trim());
    return shown.includes(label) ? shown : null;
  }, 30_000);
  const at = headers.indexOf(label);
  await page.getByRole("columnheader").nth(at).scrollIntoViewIfNeeded();
  const n = Math.min(await rowCount(), 4);
  const out: string[] = [];
  for (let i = 0; i < n; i++) {
    const cell = row(i).locator(`[role="gridcell"][aria-colindex="${at + 1}"]`);
    await cell.waitFor({ timeout: 30_000 });
    out.push(((await cell.textContent()) ?? "").trim());
  }
  return out;
}

/** RFC 4180 records of a CSV file. */
function csvRecords(path: string): string[][] {
  const text = readFileSync(path, "utf8").replace(/^\uFEFF/, "");
  const records: string[][] = [];
  let record: string[] = [];
  let field = "";
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        field += '"';
        i++;
      } else if (c === '"') quoted = false;
      else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ",") {
      record.push(field);
      field = "";
    } else if (c === "\n" || c === "\r") {
      if (c === "\r" && text[i + 1] === "\n") i++;
      record.push(field);
      records.push(record);
      record = [];
      field = "";
    } else field += c;
  }
  if (field !== "" || record.length > 0) {
    record.push(field);
    records.push(record);
  }
  return records;
}

beforeAll(async () => {
  await startDetailSite();
  app = await startApp();
  browser = await launchBrowser();
  page = (await openApp(browser, app)).page;
  await crawl(whole, { max_urls: 500 });
  await crawl(limited, { max_urls: 3 });
});

afterAll(async () => {
  await browser?.close();
  await new Promise<void>((done) => (server ? server.close(() => done()) : done()));
  const code = await app?.stop();
  rmSync(work, { recursive: true, force: true });
  expect(code).toBe(0);
});

describe("details for every row", () => {
  it("on every tab with rows, the keys and the pointer open the URL each row is about", async () => {
    await openSaved(whole);
    const labels = (await tabRail().locator(":scope > ul > li > button").allTextContents()).map((t) => t.trim());
    expect(labels.length).toBeGreaterThan(20);
    const withRows: string[] = [];
    for (const label of labels) {
      await chooseTab(label);
      const n = await rowCount();
      if (n <= 0) continue;
      withRows.push(label);
      // A tab starts with nothing selected.
      await until(`an empty pane on ${label}`, async () => ((await detail().textContent()) ?? "").includes("Select a row"), 30_000);
      // Keys: the first Down reaches the first row.
      await page.getByRole("grid", { name: "Rows" }).focus();
      await page.keyboard.press("ArrowDown");
      await paneShows(await addressOf(0));
      // Pointer: another row, on the first screen.
      const last = Math.min(n, 3) - 1;
      await row(last).click();
      await paneShows(await addressOf(last));
      if (label === "Links") await snap(page, "details-links-tab");
    }
    // The tabs this site fills, besides the ones every crawl has.
    for (const label of ["Internal", "External", "Images", "Hreflang", "Sitemaps", "Structured Data", "Links", "Pagination", "Custom Search", "Custom Extraction"]) {
      expect(withRows, `${label} has rows`).toContain(label);
    }
  });

  it("an image's inlinks are the pages that embed it", async () => {
    await chooseTab("Images");
    const logo = `${origin}/logo.png`;
    await page.getByLabel("Search").fill("logo");
    await until("the logo's row", async () => (await rowCount()) === 1 && (await addressOf(0)) === logo, 30_000);
    await row(0).click();
    await paneShows(logo);
    const inlinks = detail().getByRole("tab", { name: /^Inlinks/ });
    await until("two inlinks counted", async () => ((await inlinks.textContent()) ?? "").replace(/\s/g, "") === "Inlinks2", 30_000);
    await inlinks.click();
    await detail().getByText("Logo on the home page").waitFor({ timeout: 30_000 });
    expect(await detail().getByRole("columnheader", { name: "Alt Text" }).count()).toBe(1);
    // The page without alt text embeds it too.
    await detail().getByText(`${origin}/about`).waitFor({ timeout: 30_000 });
    await snap(page, "details-image-inlinks-light");
    await setDark(page, true);
    await snap(page, "details-image-inlinks-dark");
    await setDark(page, false);
    await page.getByLabel("Search").fill("");
  });

  it("a page cut at the size cap says so on the Internal tab", async () => {
    await chooseTab("Internal");
    const cutOf = async (path: string) => {
      await page.getByLabel("Search").fill(`${origin}${path}`);
      await until(`the row of ${path}`, async () => (await rowCount()) === 1, 30_000);
      return (await columnTexts("Cut"))[0];
    };
    expect(await cutOf("/big")).toMatch(/cut/i);
    await snap(page, "details-cut-column");
    expect(await cutOf("/about")).toBe("—");
    await page.getByLabel("Search").fill("");
  });

  it("issue and all-issues exports write each detail as the grid shows it", async () => {
    const pane = page.getByRole("complementary", { name: "Issues" });
    // The same file opened beside the workspace's, for the commands.
    const { handle } = await ipc<{ handle: string }>("open_crawl", { path: whole });
    // A rule whose detail the grid shows as words: a title or description length, say.
    const ruleIds = await ipc<{ rule: string; name: string }[]>("query_issues", { handle });
    const lengthRule = ruleIds.find((r) => /^(title|meta_desc)\./.test(r.rule) && /short|long|below|over/i.test(r.rule + r.name));
    expect(lengthRule, JSON.stringify(ruleIds.map((r) => r.rule))).toBeDefined();
    await pane.getByText(lengthRule!.name, { exact: true }).first().click();
    await until("the rule's rows", async () => (await page.getByRole("columnheader").allTextContents()).includes("Detail") && (await rowCount()) >= 1, 30_000);
    const shown = await columnTexts("Detail");
    expect(shown.every((d) => /^\d[\d,]* characters?/.test(d)), shown.join(" | ")).toBe(true);
    await snap(page, "details-issue-detail-column");

    const one = join(work, "issue.csv");
    await ipc("export_data", { handle, target: { kind: "issue", rule: lengthRule!.rule }, format: "csv", path: one });
    const records = csvRecords(one);
    const header = records[0] ?? [];
    const at = header.indexOf("Detail");
    const data = header.indexOf("Detail Data");
    expect(at).toBeGreaterThan(0);
    expect(data).toBeGreaterThan(at);
    expect(records.slice(1, 1 + shown.length).map((r) => r[at])).toEqual(shown);
    expect(records.slice(1).every((r) => (r[data] ?? "").startsWith("{"))).toBe(true);

    const all = join(work, "all-issues.csv");
    await ipc("export_data", { handle, target: { kind: "allIssues" }, format: "csv", path: all });
    const allRecords = csvRecords(all);
    expect(allRecords[0]).toEqual(["Issue Name", "Issue Type", "Rule", "Address", "Detail", "Detail Data"]);
    const details = allRecords.slice(1).map((r) => r[4] ?? "");
    expect(details.length).toBeGreaterThan(0);
    expect(details.filter((d) => d.startsWith("{")), "no raw JSON in Detail").toEqual([]);
    expect(allRecords.slice(1).filter((r) => (r[5] ?? "").startsWith("{") && r[4] === "")).toEqual([]);
    await ipc("close_crawl", { handle });
    await pane.getByText(lengthRule!.name, { exact: true }).first().click();
  });
});

describe("a crawl cut off by its URL limit", () => {
  it("lists the URLs it never fetched with the reason, under a filter of their own", async () => {
    await openSaved(limited);
    await chooseTab("Internal");
    const filter = page.getByRole("list", { name: "Internal filters" }).getByRole("button", { name: /^Not Crawled/ });
    await filter.waitFor({ timeout: 30_000 });
    const count = Number(((await filter.textContent()) ?? "").replace(/[^\d]/g, ""));
    expect(count).toBeGreaterThan(0);
    await filter.click();
    await until("the unfetched rows", async () => (await rowCount()) === count, 30_000);
    const statuses = await columnTexts("Status");
    expect(new Set(statuses)).toEqual(new Set(["Not crawled: limit reached"]));
    await row(0).click();
    await paneShows(await addressOf(0));
    await snap(page, "details-limited-internal-light");
    await setDark(page, true);
    await snap(page, "details-limited-internal-dark");
    await setDark(page, false);

    // The header's coverage phrase reads whole in the window and in its smallest size.
    const line = page.getByTestId("summary-line");
    for (const size of [{ width: 1440, height: 900 }, { width: 1200, height: 720 }]) {
      await page.setViewportSize(size);
      expect(await line.textContent()).toMatch(/^URL limit reached: [\d,]+ URLs? crawled · [\d,]+ left · .* health [\d.]+\/100 over [\d,]+ of [\d,]+ URLs$/);
      expect(await line.evaluate((el) => el.scrollWidth <= el.clientWidth), `${size.width} px`).toBe(true);
    }
    await snap(page, "details-limited-header-1200-light");
    await page.setViewportSize({ width: 1440, height: 900 });
  });
});
