// States and exports that must tell the truth, through the real binary: a run
// that fails at once ends, a paused run's clock stands still, a stopped run
// counts what it left, and "Current view" writes exactly the grid's rows and
// columns to a file the prompt proposed and the notice names. A stopped crawl
// goes on to its end, its figures agree with the file (read back with the
// sqlite3 tool), and a crawl file from elsewhere runs no program it names.
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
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
let resumeSite: Site;
let runningSite: Site;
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

/** One number read from a crawl file by the sqlite3 tool, read-only, as another program would. */
function fileCount(file: string, sql: string): number {
  return Number(execFileSync("sqlite3", ["-readonly", file, sql], { encoding: "utf8" }).trim());
}

/** The count a filter of the active tab shows in the rail. */
async function filterCount(tab: string, label: RegExp): Promise<number> {
  const button = page.getByRole("list", { name: `${tab} filters` }).getByRole("button", { name: label });
  return Number(((await button.locator("span.tabular-nums").textContent()) ?? "").replace(/[^\d]/g, ""));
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
  [app, site, slowSite, resumeSite, runningSite] = await Promise.all([
    startApp(),
    startSite({ pages: 24 }),
    startSite({ pages: 80, delayMs: 250 }),
    startSite({ pages: 16, delayMs: 200 }),
    startSite({ pages: 60, delayMs: 300 }),
  ]);
  browser = await launchBrowser();
  page = (await openApp(browser, app)).page;
});

afterAll(async () => {
  await browser?.close();
  await Promise.all([site?.close(), slowSite?.close(), resumeSite?.close(), runningSite?.close()]);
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
    await until("the counts of a stopped run", async () => /^Stopped: [\d,]+ URLs? crawled · [\d,]+ left · /.test((await summaryLine().textContent()) ?? ""), 30_000);
    const m = /^Stopped: ([\d,]+) URLs? crawled · ([\d,]+) left/.exec((await summaryLine().textContent()) ?? "");
    expect(Number(m?.[1]?.replace(/,/g, ""))).toBeGreaterThan(0);
    expect(Number(m?.[2]?.replace(/,/g, ""))).toBeGreaterThan(0);
    await snap(page, "values-stopped-light");
    await setDark(page, true);
    await snap(page, "values-stopped-dark");
    await setDark(page, false);
    await backHome();
  });
});

/** What the screen shows of the file at one moment: the header's, the progress line's, the rail's and the grid's counts. */
interface ScreenFigures {
  crawled: number;
  internal: number;
  barCrawled: number;
  barTotal: number;
  railAll: number;
  gridRows: number;
}

async function screenFigures(): Promise<ScreenFigures | null> {
  const text = await page.evaluate(() => {
    const of = (sel: string) => document.querySelector(sel)?.textContent ?? "";
    const all = [...document.querySelectorAll('ul[aria-label="Internal filters"] button')].find((b) => /^All/.test(b.textContent ?? ""));
    return { line: of('[data-testid="summary-line"]'), bar: of('[data-testid="progress-text"]'), all: all?.querySelector("span.tabular-nums")?.textContent ?? "", grid: of('[data-testid="grid-status"]') };
  });
  const n = (t: string | undefined) => Number((t ?? "").replace(/[^\d]/g, ""));
  const partly = /^([\d,]+) URLs? crawled · ([\d,]+) not fetched · /.exec(text.line);
  const whole = /^([\d,]+) internal URLs · /.exec(text.line);
  const bar = /^([\d,]+)\/([\d,]+) · /.exec(text.bar);
  const rows = /^([\d,]+) rows?/.exec(text.grid);
  if ((!partly && !whole) || !bar || !rows || text.all === "") return null;
  const crawled = partly ? n(partly[1]) : n(whole?.[1]);
  return { crawled, internal: partly ? crawled + n(partly[2]) : crawled, barCrawled: n(bar[1]), barTotal: n(bar[2]), railAll: n(text.all), gridRows: n(rows[1]) };
}

/** The file's counts in one statement (one snapshot), read-only by the sqlite3 tool. */
function fileFigures(file: string): { crawled: number; queued: number; internal: number; at: number } {
  const out = execFileSync(
    "sqlite3",
    [
      "-readonly",
      file,
      "SELECT (SELECT COUNT(*) FROM urls WHERE is_internal = 1 AND status = 'done'), (SELECT COUNT(*) FROM urls WHERE is_internal = 1 AND status IN ('queued', 'fetching')), (SELECT COUNT(*) FROM urls WHERE is_internal = 1)",
    ],
    { encoding: "utf8" },
  );
  const [crawled, queued, internal] = out.trim().split("|").map(Number);
  return { crawled: crawled ?? -1, queued: queued ?? -1, internal: internal ?? -1, at: Date.now() };
}

describe("one set of figures", () => {
  it("while a crawl runs, the header, the progress line, the rail and the grid show one reading of the file, at most a refresh old", async () => {
    await withDefaultConfig((c) => {
      c.concurrency = 1;
    });
    const file = join(work, "running.crawl");
    await startFromHome(runningSite.url("/"), file);
    const crawledSoFar = () => {
      try {
        return fileFigures(file).crawled;
      } catch {
        return 0; // not yet a crawl file
      }
    };
    await until("a few pages crawled", async () => (await stateText()) === "Crawling" && existsSync(file) && crawledSoFar() >= 3, 60_000, 200);
    const history = [fileFigures(file)];
    const seen = new Set<number>();
    const deadline = Date.now() + 90_000;
    while (seen.size < 3 && Date.now() < deadline && (await stateText()) === "Crawling") {
      history.push(fileFigures(file));
      // A screen that stands still for a moment shows one refresh.
      const first = await screenFigures();
      await page.waitForTimeout(300);
      const second = await screenFigures();
      const after = fileFigures(file);
      history.push(after);
      if (!first || JSON.stringify(first) !== JSON.stringify(second)) continue;
      const s = first;
      expect(s.barCrawled, JSON.stringify(s)).toBe(s.crawled);
      expect(s.railAll, JSON.stringify(s)).toBe(s.internal);
      expect(s.gridRows, JSON.stringify(s)).toBe(s.internal);
      expect(s.barTotal, JSON.stringify(s)).toBeGreaterThanOrEqual(s.crawled);
      expect(s.barTotal, JSON.stringify(s)).toBeLessThanOrEqual(s.internal);
      // No more than the file holds now, and no less than it held a refresh and a margin ago.
      expect(s.crawled).toBeLessThanOrEqual(after.crawled);
      expect(s.internal).toBeLessThanOrEqual(after.internal);
      const older = history.filter((f) => f.at <= after.at - 6000).at(-1);
      if (older) expect(s.crawled, `${JSON.stringify(s)} against ${JSON.stringify(older)}`).toBeGreaterThanOrEqual(older.crawled);
      if (seen.size === 1) {
        await snap(page, "values-running-figures-light");
        // In the smallest window the running header still reads whole, progress and all.
        await page.setViewportSize({ width: 1200, height: 720 });
        for (const id of ["summary-line", "progress-text"]) {
          expect(await page.getByTestId(id).evaluate((el) => el.scrollWidth <= el.clientWidth), id).toBe(true);
        }
        await snap(page, "values-running-figures-1200-light");
        await page.setViewportSize({ width: 1440, height: 900 });
      }
      seen.add(s.crawled);
      await page.waitForTimeout(1000);
    }
    // Refreshed while it runs: the figures moved on.
    expect(seen.size, [...seen].join(" ")).toBeGreaterThanOrEqual(3);
    await setDark(page, true);
    await snap(page, "values-running-figures-dark");
    await setDark(page, false);
    await page.getByRole("button", { name: "Stop" }).click();
    await until("stopped", async () => (await stateText()) === "Stopped", 60_000, 200);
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

describe("stop, then go on", () => {
  it("a paused crawl's figures are the file's; a stopped one says what it left, and Resume crawls it to the end", async () => {
    await withDefaultConfig((c) => {
      c.concurrency = 1;
    });
    const file = join(work, "resume.crawl");
    await startFromHome(resumeSite.url("/"), file);
    await until("a few pages crawled", async () => /^([5-9]|\d\d+)\//.test((await progressText().textContent()) ?? ""), 60_000, 200);
    await page.getByRole("button", { name: "Pause" }).click();
    await until("paused", async () => (await stateText()) === "Paused", 10_000);

    // Within the 3-second refresh, every figure on screen is the file's: the header's, the
    // progress line's and the rail's.
    const done = "SELECT COUNT(*) FROM urls WHERE is_internal = 1 AND status = 'done'";
    const waiting = "SELECT COUNT(*) FROM urls WHERE is_internal = 1 AND status IN ('queued', 'fetching')";
    const success = "SELECT COUNT(*) FROM urls u JOIN responses r ON r.url_id = u.id WHERE u.is_internal = 1 AND r.status_code BETWEEN 200 AND 299";
    await until(
      "the figures of the file",
      async () => {
        const [crawled, queued, ok] = [fileCount(file, done), fileCount(file, waiting), fileCount(file, success)];
        const line = (await summaryLine().textContent()) ?? "";
        const progress = ((await progressText().textContent()) ?? "").split(" · ")[0];
        return line.startsWith(`${crawled} URLs crawled · `) && progress === `${crawled}/${crawled + queued}` && (await filterCount("Internal", /^Success \(2xx\)/)) === ok;
      },
      20_000,
      500,
    );
    await snap(page, "values-paused-figures-light");

    await page.getByRole("button", { name: "Resume" }).click();
    await until("running again", async () => (await stateText()) === "Crawling", 10_000);
    await page.getByRole("button", { name: "Stop" }).click();
    await until("stopped", async () => (await stateText()) === "Stopped", 60_000, 200);
    const firstRun = resumeSite.requests.length;
    const notice = page.getByTestId("resume-notice");
    await notice.waitFor({ timeout: 30_000 });
    const left = fileCount(file, "SELECT COUNT(*) FROM urls WHERE is_internal = 1 AND status IN ('queued', 'fetching')");
    expect(left).toBeGreaterThan(0);
    const leftText = `${left.toLocaleString("en-US")} URL${left === 1 ? "" : "s"} left`;
    expect(await notice.textContent()).toContain(`This crawl was stopped with ${leftText}.`);
    expect(await summaryLine().textContent()).toMatch(new RegExp(`^Stopped: [\\d,]+ URLs? crawled · ${left.toLocaleString("en-US")} left · .* over [\\d,]+ of [\\d,]+ URLs$`));
    await snap(page, "values-stopped-notice-light");
    await setDark(page, true);
    await snap(page, "values-stopped-notice-dark");
    await setDark(page, false);

    // The recent list says so too, and the crawl goes on from there.
    await backHome();
    const entry = page.getByRole("row").filter({ hasText: "resume.crawl" });
    expect(await entry.getByTestId("recent-partial").textContent()).toBe(`Stopped · ${left.toLocaleString("en-US")} left`);
    await snap(page, "values-recent-partial-light");
    await entry.getByRole("button", { name: /resume\.crawl/ }).click();
    await notice.getByRole("button", { name: "Resume crawl" }).click();
    // Opened from its file: what the file asks for is confirmed first.
    const confirm = page.getByRole("dialog", { name: "Resume with the file’s configuration?" });
    await confirm.waitFor({ timeout: 10_000 });
    expect(await confirm.textContent()).toContain(resumeSite.url("/"));
    await snap(page, "values-resume-confirm-light");
    await confirm.getByRole("button", { name: "Resume crawl" }).click();
    await until("the run to finish", async () => (await stateText()) === "Finished", 120_000, 250).catch(async (e: unknown) => {
      await snap(page, "values-resume-unfinished");
      throw e;
    });
    await until("the summary of a whole crawl", async () => /^[\d,]+ internal URLs · /.test((await summaryLine().textContent()) ?? ""), 30_000);
    expect(await notice.count()).toBe(0);
    expect(fileCount(file, "SELECT COUNT(*) FROM urls WHERE status IN ('queued', 'fetching')")).toBe(0);
    // Every page fetched once across the runs; /page/1 a second time as where /old's redirect
    // chain ends when the resumed run, which remembers none of the first run's answers, follows
    // that chain after the first run fetched /page/1 (a run asks a chain's end once, as an
    // uninterrupted one would).
    const pages = resumeSite.requests.filter((p) => p.startsWith("/page/"));
    const asked = new Map<string, number>();
    for (const p of pages) asked.set(p, (asked.get(p) ?? 0) + 1);
    expect(asked.size, pages.join(" ")).toBe(16);
    const inFirstRun = (p: string) => resumeSite.requests.indexOf(p) < firstRun;
    const chainAskedAgain = inFirstRun("/page/1") && !inFirstRun("/old");
    expect([...asked].filter(([, n]) => n !== 1), resumeSite.requests.join(" ")).toEqual(chainAskedAgain ? [["/page/1", 2]] : []);
    await backHome();
    expect(await page.getByRole("row").filter({ hasText: "resume.crawl" }).getByTestId("recent-partial").count()).toBe(0);
  });

  it("a crawl file naming a program runs none of it, and its resume keeps to the file's URL limit", async () => {
    // A crawl cut at its limit, made here; then a copy that asks, as a stranger's file could, for a
    // browser of its choosing and a page script, and reads "stopped".
    const made = join(work, "limited.crawl");
    const { handle } = await ipc<{ handle: string }>("create_crawl", {
      path: made,
      config: { start_urls: [site.url("/")], max_urls: 5, concurrency: 1, use_sitemaps: false },
    });
    await ipc("start_crawl", { handle });
    await until("the limited run to end", async () => (await ipc<string | null>("running_crawl")) === null, 60_000, 250);
    await ipc("close_crawl", { handle });
    const foreign = join(work, "foreign.crawl");
    execFileSync("sqlite3", [made, `.backup '${foreign}'`]);
    const marker = join(work, "browser-ran");
    const script = join(work, "browser.sh");
    writeFileSync(script, `#!/bin/sh\ntouch '${marker}'\n`);
    chmodSync(script, 0o755);
    const edit = `UPDATE crawl_meta SET value = json_set(value, '$.render_javascript', json('true'), '$.browser_executable', '${script}', '$.custom_js', json('[{"name":"probe","script":"return 1"}]')) WHERE key = 'config_json'; UPDATE crawl_meta SET value = 'stopped' WHERE key = 'status';`;
    execFileSync("sqlite3", [foreign, edit]);
    const before = site.requests.filter((p) => p === "/" || p.startsWith("/page/")).length;

    await page.getByRole("button", { name: /Open a saved crawl/ }).click();
    await answerPathPrompt(page, foreign);
    const notice = page.getByTestId("resume-notice");
    await notice.waitFor({ timeout: 30_000 });
    await notice.getByRole("button", { name: "Resume crawl" }).click();
    const confirm = page.getByRole("dialog", { name: "Resume with the file’s configuration?" });
    await confirm.waitFor({ timeout: 10_000 });
    const asks = (await confirm.getByTestId("file-config-asks").textContent()) ?? "";
    expect(asks).toContain(`names ${script}: not used`);
    expect(asks).toContain("probe: run in every page it renders");
    expect(asks).toContain("URL limit5");
    await snap(page, "values-foreign-confirm-light");
    await setDark(page, true);
    await snap(page, "values-foreign-confirm-dark");
    await setDark(page, false);
    await confirm.getByRole("button", { name: "Resume crawl" }).click();

    await until("the resumed run to end", async () => (await stateText()) === "Stopped at the URL limit", 120_000, 250);
    expect(existsSync(marker)).toBe(false);
    expect(site.requests.filter((p) => p === "/" || p.startsWith("/page/")).length).toBe(before);
    expect(fileCount(foreign, "SELECT COUNT(*) FROM urls WHERE is_internal = 1 AND status = 'done'")).toBe(5);
    await until("the limit said", async () => ((await notice.textContent()) ?? "").includes("This crawl stopped at its URL limit of 5"), 30_000);
    expect(await notice.getByRole("button", { name: "Resume crawl" }).count()).toBe(0);
    await backHome();
  });
});
