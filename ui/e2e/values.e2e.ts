// States and exports that must tell the truth, through the real binary: a run
// that fails at once ends, a paused run's clock stands still, a stopped run
// counts what it left, and "Current view" writes exactly the grid's rows and
// columns to a file the prompt proposed and the notice names.
import { readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import {
  callFromPage,
  answerPathPrompt,
  launchBrowser,
  openApp,
  setDark,
  snap,
  startApp,
  startSite,
  tempDir,
  until,
  type Browser,
  type RunningApp,
  type Site,
} from "./harness";

let app: RunningApp;
let site: Site;
let slowSite: Site;
let browser: Browser;
let page: Page;
const work = tempDir("values");

const runState = () => page.getByTestId("run-state");
const summaryLine = () => page.getByTestId("summary-line");
const progressText = () => page.getByTestId("progress-text");
const stateText = async () => ((await runState().textContent()) ?? "").trim();

async function rowCount(): Promise<number> {
  const m = /^([\d,.\s]+) rows?/.exec((await page.getByTestId("grid-status").textContent()) ?? "");
  return m?.[1] ? Number(m[1].replace(/[^\d]/g, "")) : -1;
}

const ipc = <T>(name: string, args?: unknown): Promise<T> => callFromPage<T>(page, name, args);

async function toast(): Promise<Locator> {
  const t = page.getByRole("status");
  await t.waitFor({ timeout: 30_000 });
  return t;
}

async function dismissToast() {
  const t = page.getByRole("status");
  if (await t.count()) await t.getByRole("button", { name: "Dismiss" }).click();
}

/** The default crawl configuration, changed by `edit`, saved and read back by the home form. */
async function withDefaultConfig(edit: (config: Record<string, unknown>) => void) {
  const settings = await ipc<{ defaultConfig: Record<string, unknown> }>("get_settings");
  edit(settings.defaultConfig);
  await ipc("set_settings", { settings });
  await page.reload({ waitUntil: "load" });
  await page.getByRole("button", { name: "Start crawl" }).waitFor({ timeout: 30_000 });
}

async function startFromHome(url: string, path: string) {
  await page.getByLabel("Site address").fill(url);
  await page.getByRole("button", { name: "Start crawl" }).click();
  await answerPathPrompt(page, path);
  await runState().waitFor({ timeout: 30_000 });
}

async function backHome() {
  await page.getByRole("button", { name: "Back to start" }).click();
  await page.getByRole("button", { name: "Start crawl" }).waitFor({ timeout: 30_000 });
}

/** The progress line's elapsed time and rate, e.g. "1m 3s" and "4/s". */
async function clock(): Promise<{ rate: string; elapsed: string }> {
  const parts = ((await progressText().textContent()) ?? "").split(" · ");
  return { rate: parts[1] ?? "", elapsed: parts[2] ?? "" };
}

beforeAll(async () => {
  [app, site, slowSite] = await Promise.all([startApp(), startSite({ pages: 24 }), startSite({ pages: 80, delayMs: 250 })]);
  browser = await launchBrowser();
  page = (await openApp(browser, app)).page;
});

afterAll(async () => {
  await browser?.close();
  await Promise.all([site?.close(), slowSite?.close()]);
  const code = await app?.stop();
  rmSync(work, { recursive: true, force: true });
  expect(code).toBe(0);
});

describe("true states", () => {
  it("a run whose crawl fails at once ends every time, not left running", async () => {
    // Rendering with a browser that does not exist fails the crawl loop at its start.
    await withDefaultConfig((c) => {
      c.render_javascript = true;
      c.browser_executable = join(work, "no-such-browser");
    });
    for (let i = 1; i <= 3; i++) {
      await startFromHome(site.url("/"), join(work, `failing-${i}.crawl`));
      await until(`run ${i} to end as failed`, async () => (await stateText()) === "Failed", 60_000, 200);
      await expect((await toast()).textContent()).resolves.toContain("starting the browser");
      expect(await page.getByRole("button", { name: "Pause" }).count()).toBe(0);
      if (i === 1) {
        await snap(page, "values-failed-light");
        await setDark(page, true);
        await snap(page, "values-failed-dark");
        await setDark(page, false);
      }
      await dismissToast();
      await backHome();
    }
    await withDefaultConfig((c) => {
      c.render_javascript = false;
      c.browser_executable = null;
      c.concurrency = 1;
    });
  });

  it("pause freezes elapsed time and rate; a stop tells crawled from unfetched URLs", async () => {
    await startFromHome(slowSite.url("/"), join(work, "slow.crawl"));
    // The address is shown from the start, not once the run has ended.
    await until("the address", async () => ((await page.locator("header").textContent()) ?? "").includes(slowSite.origin), 10_000);
    await progressText().waitFor({ timeout: 60_000 });
    await until("a few pages crawled", async () => /^([3-9]|\d\d+)\//.test((await progressText().textContent()) ?? ""), 60_000, 250);
    await page.getByRole("button", { name: "Pause" }).click();
    await until("paused", async () => (await stateText()) === "Paused", 10_000);
    // Pages in flight may still finish; then the line must stand still.
    await page.waitForTimeout(1500);
    const frozen = await clock();
    await page.waitForTimeout(3000);
    expect(await clock()).toEqual(frozen);
    await snap(page, "values-paused-light");

    await page.getByRole("button", { name: "Resume" }).click();
    await until("running again", async () => (await stateText()) === "Crawling", 10_000);
    await page.getByRole("button", { name: "Stop" }).click();
    await until("stopped", async () => (await stateText()) === "Stopped", 120_000, 250);
    await until("the counts of a stopped run", async () => /^[\d,]+ URLs? crawled · [\d,]+ not fetched · /.test((await summaryLine().textContent()) ?? ""), 30_000);
    const m = /^([\d,]+) URLs? crawled · ([\d,]+) not fetched/.exec((await summaryLine().textContent()) ?? "");
    expect(Number(m?.[1]?.replace(/,/g, ""))).toBeGreaterThan(0);
    expect(Number(m?.[2]?.replace(/,/g, ""))).toBeGreaterThan(0);
    await snap(page, "values-stopped-light");
    await setDark(page, true);
    await snap(page, "values-stopped-dark");
    await setDark(page, false);
    await backHome();
  });
});

describe("exports of what is shown", () => {
  it("Current view under an issue filter writes the rule's rows and the visible columns, where the prompt proposed", async () => {
    await startFromHome(site.url("/"), join(work, "site.crawl"));
    await until("the run to finish", async () => (await stateText()) === "Finished", 180_000, 500);
    const pane = page.getByRole("complementary", { name: "Issues" });
    const first = pane.locator("button[aria-pressed]").first();
    await first.waitFor({ timeout: 30_000 });
    const count = Number(((await first.locator("span").last().textContent()) ?? "").replace(/[^\d]/g, ""));
    await first.click();
    await until("the rule's URLs in the grid", async () => (await rowCount()) === count, 30_000);
    const headers = await page.getByRole("columnheader").count();

    await page.getByRole("button", { name: "Export ▾" }).click();
    await page.getByRole("menuitem", { name: /Current view/ }).click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor({ timeout: 30_000 });
    const proposed = await dialog.getByRole("textbox").inputValue();
    // An absolute path in the home folder (the test home has no Documents folder), named from the site.
    expect(proposed.startsWith(`${app.home}/127-0-0-1-`)).toBe(true);
    expect(proposed.endsWith(".csv")).toBe(true);
    await dialog.getByRole("button", { name: "XLSX" }).click();
    expect(await dialog.getByRole("textbox").inputValue()).toBe(proposed.replace(/\.csv$/, ".xlsx"));
    await snap(page, "values-export-prompt-light");
    await setDark(page, true);
    await snap(page, "values-export-prompt-dark");
    await setDark(page, false);
    await dialog.getByRole("button", { name: "CSV" }).click();
    expect(await dialog.getByRole("textbox").inputValue()).toBe(proposed);
    await dialog.getByRole("button", { name: "OK" }).click();
    await dialog.waitFor({ state: "detached", timeout: 30_000 });

    await expect((await toast()).textContent()).resolves.toContain(`to ${proposed}.`);
    const lines = readFileSync(proposed, "utf8").trim().split(/\r?\n/);
    expect(lines).toHaveLength(count + 1);
    expect(lines[0]?.split(",")).toHaveLength(headers);
    await dismissToast();

    // A folder that is not there is named, not an SQLite text.
    await page.getByRole("button", { name: "Export ▾" }).click();
    await page.getByRole("menuitem", { name: /Current view/ }).click();
    await answerPathPrompt(page, join(work, "gone", "x.csv"));
    await expect((await toast()).textContent()).resolves.toContain(`the folder ${join(work, "gone")} does not exist`);
    await dismissToast();
  });
});
