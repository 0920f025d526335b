// The main road through the real binary: the home screen, the form, a spider
// and a list crawl, browsing, selecting, copying and exporting, reopening.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import {
  answerPathPrompt,
  axeSerious,
  invokeFromPage,
  launchBrowser,
  openApp,
  setDark,
  snap,
  startApp,
  startSite,
  tempDir,
  until,
  type AppPage,
  type Browser,
  type RunningApp,
  type Site,
} from "./harness";

let app: RunningApp;
let site: Site;
let slowSite: Site;
let browser: Browser;
let ui: AppPage;
let page: Page;
const work = tempDir("e2e");
const spiderFile = join(work, "spider.crawl");

const status = () => page.getByTestId("grid-status");
const runState = () => page.getByTestId("run-state");
const rows = () => page.locator('[role="row"][data-index]');
const row = (i: number) => page.locator(`[role="row"][data-index="${i}"]`);

async function columnIndex(label: string): Promise<number> {
  const labels = await page.getByRole("columnheader").allTextContents();
  const i = labels.findIndex((l) => l.replace(/ [↑↓]$/, "") === label);
  if (i < 0) throw new Error(`no column ${label} in ${labels.join(", ")}`);
  return i;
}

async function cellTexts(label: string, count: number): Promise<string[]> {
  const col = await columnIndex(label);
  const out: string[] = [];
  for (let i = 0; i < count; i++) {
    const cell = row(i).getByRole("gridcell").nth(col);
    await cell.locator("span").first().waitFor({ timeout: 30_000 });
    out.push((await cell.textContent()) ?? "");
  }
  return out;
}

async function rowCount(): Promise<number> {
  const text = (await status().textContent()) ?? "";
  const m = /^([\d,.\s]+) rows?/.exec(text);
  if (!m?.[1]) throw new Error(`no row count in "${text}"`);
  return Number(m[1].replace(/[^\d]/g, ""));
}

async function expectNoSeriousA11y(screen: string) {
  const v = await axeSerious(page);
  expect(v, `${screen}: ${JSON.stringify(v, null, 1)}`).toEqual([]);
}

async function toast(): Promise<Locator> {
  const t = page.getByRole("status");
  await t.waitFor({ timeout: 30_000 });
  return t;
}

async function dismissToast() {
  const t = page.getByRole("status");
  if (await t.count()) await t.getByRole("button", { name: "Dismiss" }).click();
}

async function waitFinished(timeout = 180_000) {
  await until("the run to finish", async () => /^(Finished|Stopped|Stopped at the URL limit|Failed)$/.test(((await runState().textContent()) ?? "").trim()), timeout, 500);
}

async function startFromHome(path: string) {
  await page.getByRole("button", { name: "Start crawl" }).click();
  await answerPathPrompt(page, path);
  await runState().waitFor({ timeout: 30_000 });
}

beforeAll(async () => {
  [app, site, slowSite] = await Promise.all([startApp(), startSite({ pages: 24 }), startSite({ pages: 60, delayMs: 300 })]);
  browser = await launchBrowser();
  ui = await openApp(browser, app);
  page = ui.page;
  // Without the commands there is nothing to drive; say so once instead of timing out everywhere.
  const settings = await invokeFromPage(page, "get_settings");
  if (settings.status !== 200) throw new Error(`the binary does not serve get_settings: ${JSON.stringify(settings.body)}`);
});

afterAll(async () => {
  await browser?.close();
  await Promise.all([site?.close(), slowSite?.close()]);
  const code = await app?.stop();
  expect(code).toBe(0);
});

describe("home and form", () => {
  it("shows the home screen in light and dark with no serious accessibility violations", async () => {
    await page.getByRole("heading", { name: "New crawl" }).waitFor();
    await page.getByText("Nothing yet. Finished crawls are saved as .crawl files and listed here.").waitFor();
    await snap(page, "home-light");
    await expectNoSeriousA11y("home (light)");
    await page.emulateMedia({ colorScheme: "dark" });
    await page.reload();
    await page.getByRole("heading", { name: "New crawl" }).waitFor();
    await until("the dark theme", async () => page.evaluate(() => document.documentElement.classList.contains("dark")), 10_000);
    await page.waitForTimeout(400);
    await snap(page, "home-dark");
    await expectNoSeriousA11y("home (dark)");
    await page.emulateMedia({ colorScheme: "light" });
    await page.reload();
    await page.getByRole("heading", { name: "New crawl" }).waitFor();
  });

  it("refuses a bad number inline and keeps the last good one", async () => {
    await page.getByRole("button", { name: "Configure" }).click();
    const conc = page.getByLabel("Concurrent requests");
    await conc.fill("0");
    await expect(conc.getAttribute("aria-invalid")).resolves.toBe("true");
    await page.getByText("Enter a whole number from 1 to 64.").first().waitFor();
    await conc.fill("2");
    await expect(conc.getAttribute("aria-invalid")).resolves.toBe("false");
    await page.getByLabel("Per host").fill("2");
    await snap(page, "form-light");
    await expectNoSeriousA11y("form (light)");
    await setDark(page, true);
    await snap(page, "form-dark");
    await expectNoSeriousA11y("form (dark)");
    await setDark(page, false);
    await page.getByRole("button", { name: "Hide configuration" }).click();
  });

  it("cancelling the save dialog creates nothing and shows nothing", async () => {
    await page.getByLabel("Site address").fill(site.url("/"));
    await page.getByRole("button", { name: "Start crawl" }).click();
    await answerPathPrompt(page, null);
    await page.getByRole("button", { name: "Start crawl" }).waitFor();
    expect(await page.getByRole("status").count()).toBe(0);
    expect(await page.getByRole("heading", { name: "New crawl" }).count()).toBe(1);
  });
});

describe("a spider crawl from the form", () => {
  it("runs with live progress, keeps the selection across data ticks, and finishes", async () => {
    await page.getByLabel("Site address").fill(slowSite.url("/"));
    await startFromHome(spiderFile);
    await page.getByTestId("progress-text").waitFor({ timeout: 60_000 });
    await until("rows in the grid", async () => (await rows().count()) > 3, 60_000);
    await snap(page, "workspace-running-light");
    await expectNoSeriousA11y("workspace while running");
    await setDark(page, true);
    await snap(page, "workspace-running-dark");
    await setDark(page, false);

    await row(1).click();
    await until("one selected", async () => ((await status().textContent()) ?? "").includes("1 selected"), 10_000);
    const before = await rowCount();
    // Two data-version ticks: the grid refetches in place and keeps the selection.
    await until("the row count to grow", async () => (await rowCount()) > before || /Finished/.test((await runState().textContent()) ?? ""), 30_000, 500);
    await page.waitForTimeout(3500);
    expect(await status().textContent()).toContain("1 selected");
    expect(await row(1).getAttribute("aria-selected")).toBe("true");

    await waitFinished();
    await until("the summary", async () => /internal URLs|URLs? crawled/.test((await page.getByTestId("summary-line").textContent()) ?? ""), 30_000);
    expect(await page.getByRole("button", { name: "Export ▾" }).count()).toBe(1);
    await snap(page, "workspace-done-light");
    await expectNoSeriousA11y("workspace after the crawl");
    await setDark(page, true);
    await snap(page, "workspace-done-dark");
    await expectNoSeriousA11y("workspace after the crawl (dark)");
    await setDark(page, false);
  });

  it("browses tabs and filters, searches and sorts", async () => {
    // The tab's "All" filter counts what the grid must show once the last tick is in.
    const allFilter = page.getByRole("list", { name: "Internal filters" }).getByRole("button").first();
    await allFilter.waitFor({ timeout: 30_000 });
    const all = Number(((await allFilter.textContent()) ?? "").replace(/[^\d]/g, ""));
    await until("the grid to show every row", async () => (await rowCount()) === all, 30_000);
    expect(all).toBeGreaterThan(20);

    await page.getByRole("navigation", { name: "Tabs" }).getByRole("button", { name: "Response Codes" }).click();
    const clientErrors = page.getByRole("navigation", { name: "Tabs" }).getByRole("button", { name: /Client Error \(4xx\)/ });
    await clientErrors.waitFor({ timeout: 30_000 });
    await clientErrors.click();
    await until("the 4xx rows", async () => (await rowCount()) === 1, 30_000);
    expect((await cellTexts("Address", 1))[0]).toContain("/missing");
    await page.getByRole("navigation", { name: "Tabs" }).getByRole("button", { name: "Internal", exact: true }).click();
    await until("all rows again", async () => (await rowCount()) === all, 30_000).catch(async (e: unknown) => {
      await snap(page, "debug-all-rows");
      throw new Error(`${String(e)}: ${await status().textContent()} vs ${all}`);
    });

    const search = page.getByLabel("Search");
    await search.fill("page/1");
    await until("the searched rows", async () => (await rowCount()) < all, 30_000);
    const found = await rowCount();
    for (const a of await cellTexts("Address", Math.min(found, 8))) expect(a).toContain("page/1");
    await search.press("Escape");
    await until("the search cleared", async () => (await rowCount()) === all, 30_000);

    const header = page.getByRole("columnheader").filter({ hasText: /^Address/ }).getByRole("button");
    await header.click();
    await page.getByRole("columnheader", { name: "Address ↑" }).waitFor({ timeout: 30_000 });
    const asc = await cellTexts("Address", 5);
    expect([...asc].sort()).toEqual(asc);
    await header.click();
    await page.getByRole("columnheader", { name: "Address ↓" }).waitFor({ timeout: 30_000 });
    const desc = await cellTexts("Address", 5);
    expect([...desc].sort().reverse()).toEqual(desc);
    await header.click();
    await until("no sort", async () => (await page.getByRole("columnheader", { name: /Address [↑↓]/ }).count()) === 0, 30_000);
  });

  it("selects rows with Shift and Control and copies their URLs", async () => {
    await row(0).click();
    await row(3).click({ modifiers: ["Shift"] });
    await until("four selected", async () => ((await status().textContent()) ?? "").includes("4 selected"), 10_000);
    await row(1).click({ modifiers: ["Control"] });
    await until("three selected", async () => ((await status().textContent()) ?? "").includes("3 selected"), 10_000);
    const addresses = await cellTexts("Address", 4);
    await row(0).click({ button: "right" });
    const menu = page.getByRole("menu");
    await menu.waitFor();
    expect(await menu.getByRole("menuitem", { name: "Open in browser" }).isDisabled()).toBe(true);
    await menu.getByRole("menuitem", { name: "Copy 3 URLs" }).click();
    await expect((await toast()).textContent()).resolves.toContain("Copied 3 URLs.");
    const clip = await page.evaluate(() => navigator.clipboard.readText());
    expect(clip.split("\n")).toEqual([addresses[0], addresses[2], addresses[3]]);
    await dismissToast();
  });

  it("exports the current view to CSV", async () => {
    const total = await rowCount();
    const out = join(work, "export.csv");
    await page.getByRole("button", { name: "Export ▾" }).click();
    await page.getByRole("menuitem", { name: /Current view/ }).click();
    await answerPathPrompt(page, out);
    await expect((await toast()).textContent()).resolves.toContain(`Exported ${total.toLocaleString("en-US")} rows to ${out}.`);
    const lines = readFileSync(out, "utf8").trim().split(/\r?\n/);
    expect(lines[0]).toContain("Address");
    expect(lines).toHaveLength(total + 1);
    await dismissToast();
  });
});

describe("saved crawls and list mode", () => {
  it("opens a saved crawl from the file and from the recent list", async () => {
    await page.getByRole("button", { name: "Back to start" }).click();
    await page.getByRole("heading", { name: "New crawl" }).waitFor();
    const recent = page.getByRole("button", { name: "127.0.0.1" }).first();
    await recent.waitFor({ timeout: 30_000 });
    await page.getByRole("button", { name: "Open a saved crawl…" }).click();
    await answerPathPrompt(page, spiderFile);
    await until("the summary", async () => /internal URLs|URLs? crawled/.test((await page.getByTestId("summary-line").textContent()) ?? ""), 30_000);
    expect((await runState().textContent())?.trim()).toBe("Ready");
    await page.getByRole("button", { name: "Back to start" }).click();
    await page.getByRole("button", { name: "127.0.0.1" }).first().click();
    await until("the summary", async () => /internal URLs|URLs? crawled/.test((await page.getByTestId("summary-line").textContent()) ?? ""), 30_000);
    await page.getByRole("button", { name: "Back to start" }).click();
  });

  it("crawls exactly the listed URLs in list mode", async () => {
    await page.getByRole("button", { name: "List", exact: true }).click();
    const listed = ["/page/2", "/page/5", "/about"];
    const before = site.requests.length;
    await page.getByLabel("URLs to audit").fill(`${listed.map((p) => site.url(p)).join("\n")}\n\n`);
    await startFromHome(join(work, "list.crawl"));
    await waitFinished();
    await until("rows", async () => (await rowCount()) >= 3, 30_000);
    // The links found on the listed pages are not the crawl's: the bar tells them apart.
    await until("the crawled count", async () => /^3 URLs crawled · [\d,]+ not fetched · /.test((await page.getByTestId("summary-line").textContent()) ?? ""), 30_000);
    const pages = site.requests.slice(before).filter((p) => p.startsWith("/page/") || p === "/about" || p === "/");
    expect(new Set(pages)).toEqual(new Set(listed));
    await page.getByRole("button", { name: "Back to start" }).click();
    await page.getByRole("button", { name: "Spider", exact: true }).click();
  });
});

describe("runs that must not mislead", () => {
  it("a refused start leaves the workspace ready, and a closed crawl's run does not drive it", async () => {
    await page.getByLabel("Site address").fill(slowSite.url("/"));
    await startFromHome(join(work, "long.crawl"));
    await page.getByTestId("progress-text").waitFor({ timeout: 60_000 });
    // Leaving closes the handle; its run goes on in the background.
    await page.getByRole("button", { name: "Back to start" }).click();
    await page.getByLabel("Site address").fill(site.url("/"));
    await startFromHome(join(work, "refused.crawl"));
    await expect((await toast()).textContent()).resolves.toContain("a crawl is already running");
    expect((await runState().textContent())?.trim()).toBe("Ready");
    await page.waitForTimeout(2500);
    expect(await page.getByTestId("progress-text").count()).toBe(0);
    expect((await runState().textContent())?.trim()).toBe("Ready");
    expect(await page.getByRole("button", { name: "Export ▾" }).count()).toBe(1);
    // Stop the background run through the same transport the UI uses.
    await invokeFromPage(page, "stop_crawl");
    await until("the background run to end", async () => (await invokeFromPage(page, "running_crawl")).body === null, 120_000, 500);
    await dismissToast();
    await page.getByRole("button", { name: "Back to start" }).click();
  });

  it("keeps passwords, keys and secret headers out of the crawl file", async () => {
    const file = join(work, "secrets.crawl");
    await page.getByRole("button", { name: "List", exact: true }).click();
    await page.getByLabel("URLs to audit").fill(site.url("/about"));
    await page.getByRole("button", { name: "Configure" }).click();
    await page.getByLabel("Basic auth username").fill("crawler");
    await page.getByLabel("Password", { exact: true }).fill("s3cret-pass");
    await page.getByLabel("Custom headers (Name: value, one per line)").fill("Authorization: Bearer hdr-secret");
    await page.getByLabel("Run prompts against each indexable page").check();
    await page.getByLabel("API key").fill("sk-test-KEY");
    await page.getByLabel("Base URL (optional — Azure, proxy, or Ollama host)").fill(site.url("/ai"));
    await page.getByLabel("Max pages").fill("1");
    await startFromHome(file);
    await waitFinished();
    expect(existsSync(file)).toBe(true);
    const meta = execFileSync("sqlite3", ["-readonly", file, "SELECT key || '=' || value FROM crawl_meta"], { encoding: "utf8" });
    expect(meta).toContain("config_json");
    for (const secret of ["s3cret-pass", "sk-test-KEY", "hdr-secret"]) expect(meta, secret).not.toContain(secret);
    await page.getByRole("button", { name: "Back to start" }).click();
  });

  it("logged no script-policy refusal or page error", () => {
    const bad = ui.problems.filter((p) => p.startsWith("page:") || /Content Security Policy|Refused to/i.test(p));
    expect(bad).toEqual([]);
  });
});
