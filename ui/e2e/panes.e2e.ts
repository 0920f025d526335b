// The detail and issues panes, the crawl visualisation, the comparison screen and the settings and
// schedules screens, through the real binary and two real crawls of a loopback site.
import { chmodSync, existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  callFromPage,
  answerPathPrompt,
  axeSerious,
  launchBrowser,
  openApp,
  setDark,
  snap,
  startApp,
  tempDir,
  until,
  type AppPage,
  type Browser,
  type RunningApp,
} from "./harness";
import { startSite, type TestSite } from "./ui2-site";

let app: RunningApp;
let site: TestSite;
let browser: Browser;
let ui: AppPage;
let page: Page;
const work = tempDir("panes");
const before = join(work, "before.crawl");
const after = join(work, "after.crawl");

// The schedules screen installs crontab lines. The tests must not touch the machine's real table, so
// the app finds a stand-in `crontab` first on its PATH that keeps the table in a file of the test HOME.
const fakeBin = tempDir("fakebin");
const fakeTable = join(fakeBin, "table");
writeFileSync(
  join(fakeBin, "crontab"),
  `#!/bin/sh
case "$1" in
  -l) if [ -f '${fakeTable}' ]; then cat '${fakeTable}'; else echo "no crontab for tester" >&2; exit 1; fi ;;
  -) cat > '${fakeTable}' ;;
  *) echo "usage" >&2; exit 2 ;;
esac
`,
);
chmodSync(join(fakeBin, "crontab"), 0o755);

/** Calls a command from the page; a refusal or error fails the test with its text. */
const ipc = <T>(name: string, args?: unknown): Promise<T> => callFromPage<T>(page, name, args);

/** Crawls the site into a file through the commands, storing HTML, and waits for the run to end. */
async function crawl(path: string) {
  const info = await ipc<{ handle: string }>("create_crawl", {
    path,
    config: { start_urls: [site.url], store_html: { kind: "raw" }, max_urls: 500, concurrency: 4 },
  });
  await ipc("start_crawl", { handle: info.handle });
  await until("the crawl to end", async () => (await ipc<string | null>("running_crawl")) === null, 180_000, 500);
  await ipc("close_crawl", { handle: info.handle });
}

async function expectNoSeriousA11y(screen: string, within?: string[]) {
  // On the workspace only these panes are checked here; the grid and the bars have their own tests.
  const v = await axeSerious(page, within);
  expect(v, `${screen}: ${JSON.stringify(v, null, 1)}`).toEqual([]);
}

/** Screenshots in both themes, each checked with axe. */
async function bothThemes(name: string, within?: string[]) {
  await snap(page, `${name}-light`);
  await expectNoSeriousA11y(`${name} (light)`, within);
  await setDark(page, true);
  await snap(page, `${name}-dark`);
  await expectNoSeriousA11y(`${name} (dark)`, within);
  await setDark(page, false);
}

const status = () => page.getByTestId("grid-status");
async function rowCount(): Promise<number> {
  const m = /^([\d,.\s]+) rows?/.exec((await status().textContent()) ?? "");
  return m?.[1] ? Number(m[1].replace(/[^\d]/g, "")) : -1;
}
const row = (i: number) => page.locator(`[role="row"][data-index="${i}"]`);
const detail = () => page.getByTestId("detail-pane");
const innerTab = (name: RegExp) => detail().getByRole("tab", { name });
const PANES = ['[data-testid="detail-pane"]', 'aside[aria-label="Issues"]', '[data-testid="visualisation"]', '[data-testid="grid-scroller"]'];

async function openSaved(path: string) {
  await page.getByRole("button", { name: "Open a saved crawl…" }).click();
  await answerPathPrompt(page, path);
  await until("the summary", async () => /internal URLs|URLs? crawled/.test((await page.getByTestId("summary-line").textContent()) ?? ""), 60_000);
}

/** Narrows the grid to one address with the search field and selects its row. */
async function selectUrl(fragment: string) {
  await page.getByLabel("Search").fill(fragment);
  await until(`the row for ${fragment}`, async () => (await rowCount()) >= 1 && ((await row(0).textContent()) ?? "").includes(fragment), 30_000);
  await row(0).click();
}

async function dismissToast() {
  const t = page.getByRole("status");
  if (await t.count()) await t.getByRole("button", { name: "Dismiss" }).click();
}

beforeAll(async () => {
  site = await startSite({ bigPageBytes: 300_000 });
  app = await startApp({ env: { PATH: `${fakeBin}:${process.env.PATH ?? ""}` } });
  browser = await launchBrowser();
  ui = await openApp(browser, app);
  page = ui.page;
  await crawl(before);
  site.variant = 2;
  await crawl(after);
});

afterAll(async () => {
  await browser?.close();
  await site?.close();
  const code = await app?.stop();
  for (const dir of [work, fakeBin]) rmSync(dir, { recursive: true, force: true });
  expect(code).toBe(0);
});

describe("detail pane", () => {
  it("shows every inner tab of a page, its stored HTML as text", async () => {
    await openSaved(after);
    await selectUrl(site.url.replace(/\/$/, "/blog/"));
    await innerTab(/^Overview/).waitFor({ timeout: 30_000 });
    await until("the overview", async () => ((await detail().textContent()) ?? "").includes("Address"), 30_000);
    expect(await detail().textContent()).toContain("/blog/");

    await innerTab(/^Inlinks/).click();
    await until("the inlinks", async () => ((await detail().textContent()) ?? "").includes("Anchor Text"), 30_000);
    expect(await detail().textContent()).toContain("Blog");
    await innerTab(/^Outlinks/).click();
    await until("the outlinks", async () => ((await detail().textContent()) ?? "").includes("Post one"), 30_000);
    await bothThemes("detail-outlinks", PANES);
    await innerTab(/^Images/).click();
    await detail().getByText("None.").waitFor({ timeout: 30_000 });
    await innerTab(/^Redirect Chain/).click();
    await detail().getByText("This URL does not redirect.").waitFor({ timeout: 30_000 });
    await innerTab(/^Issues/).click();
    await until("the issues tab", async () => /How to fix: |No issues on this URL\./.test((await detail().textContent()) ?? ""), 30_000);
    await innerTab(/^Raw HTML/).click();
    const html = page.getByTestId("raw-html");
    await until("the stored HTML", async () => ((await html.textContent()) ?? "").includes("<h1>Blog</h1>"), 30_000);
    // text, never markup: the page's own heading is not an element of ours
    expect(await html.locator("h1").count()).toBe(0);
    await bothThemes("detail-html", PANES);
  });

  it("shows the home page's images and a redirect's chain", async () => {
    await selectUrl(site.url.replace(/\/$/, "/old"));
    await innerTab(/^Redirect Chain/).click();
    await until("the hops", async () => ((await detail().textContent()) ?? "").includes("/about"), 30_000);
    expect(await detail().getByText("301").count()).toBeGreaterThan(0);
    await bothThemes("detail-redirect", PANES);

    await page.getByLabel("Search").fill(site.url);
    await until("the home row", async () => (await rowCount()) >= 1, 30_000);
    // the home page is the shortest address, first by id
    await row(0).click();
    await innerTab(/^Images/).click();
    await detail().getByText("A photo").waitFor({ timeout: 30_000 });
    expect(await detail().getByText("missing").count()).toBe(1);
    await innerTab(/^Outlinks/).click();
    await detail().getByText(/nofollow · /).first().waitFor({ timeout: 30_000 });
  });

  it("draws a large page's HTML lazily and keeps the pane responsive", async () => {
    await selectUrl(site.url.replace(/\/$/, "/big"));
    await innerTab(/^Raw HTML/).click();
    const html = page.getByTestId("raw-html");
    await until("the big page", async () => ((await html.textContent()) ?? "").includes("lorem ipsum"), 30_000);
    // far fewer rows drawn than the page has
    expect(await html.locator("pre").count()).toBeLessThan(60);
    // rows are measured as they are drawn, so the end moves while scrolling: scroll until it shows
    await until(
      "the end of the page",
      async () => {
        await html.evaluate((el) => el.scrollTo(0, el.scrollHeight));
        return ((await html.textContent()) ?? "").includes("</html>");
      },
      30_000,
    );
    await page.getByLabel("Collapse").click();
    await until("the pane hidden", async () => (await detail().count()) === 0, 10_000);
    await page.getByLabel("Search").fill("");
  });
});

describe("issues pane", () => {
  it("filters the grid by a rule and clears the filter again", async () => {
    const pane = page.getByRole("complementary", { name: "Issues" });
    const first = pane.locator("button[aria-pressed]").first();
    await first.waitFor({ timeout: 30_000 });
    const count = Number(((await first.locator("span").last().textContent()) ?? "").replace(/[^\d]/g, ""));
    expect(count).toBeGreaterThan(0);
    await first.click();
    await pane.getByText("Clear filter").waitFor();
    await pane.getByTestId("rule-explanation").getByText("How to fix:").waitFor();
    await until("the rule's URLs in the grid", async () => (await rowCount()) === count, 30_000);
    await bothThemes("issues-filtered", [...PANES, 'button[aria-label="Clear issue filter"]']);
    await first.click();
    await until("the filter gone", async () => (await pane.getByText("Clear filter").count()) === 0, 10_000);
    await until("the full grid again", async () => (await rowCount()) > count, 30_000);
  });
});

describe("visualisation", () => {
  it("draws the crawl tree, the directory tree and the force layout, and selects a page", async () => {
    await page.getByRole("button", { name: "Visualise" }).click();
    const graph = page.getByTestId("graph");
    await graph.waitFor({ timeout: 30_000 });
    const drawn = async () => Number((await graph.getAttribute("data-nodes")) ?? 0);
    await until("the crawl tree", async () => (await drawn()) > 5, 30_000);
    expect(await page.getByTestId("graph-count").textContent()).toMatch(/^\d+ of \d+ pages$/);
    await bothThemes("graph-crawl-tree", PANES);

    await page.getByRole("button", { name: "Directory tree" }).click();
    await until("the directory tree", async () => (await graph.getAttribute("data-mode")) === "directory", 10_000);
    // folders have nodes of their own (the blog and shop folders at least)
    await until("folder nodes", async () => (await page.locator('circle[fill="#cbd5e1"], circle[data-key$="/shop"]').count()) > 0, 10_000);
    await bothThemes("graph-directory-tree", PANES);

    await page.getByRole("button", { name: "Force-directed" }).click();
    await until(
      "the force layout",
      async () => page.evaluate(() => performance.getEntriesByName("pagewick:layout:force").length > 0),
      60_000,
    );
    await bothThemes("graph-force", PANES);

    // wheel zoom and pan change only the view; Reset view brings the first one back
    const box = (await graph.boundingBox())!;
    await page.mouse.move(box.x + 400, box.y + 300);
    await page.mouse.wheel(0, -100);
    await until("zoomed", async () => (await graph.getAttribute("data-view")) !== "0,0,1", 10_000);
    await page.getByRole("button", { name: "Reset view" }).click();
    expect(await graph.getAttribute("data-view")).toBe("0,0,1");

    await page.getByRole("button", { name: "Crawl tree" }).click();
    await until("the crawl tree again", async () => (await graph.getAttribute("data-mode")) === "crawl", 10_000);
    // the root node is the home page; clicking it selects it for the (collapsed, then shown) pane
    await page.locator('circle[data-key]').first().click();
    await page.getByRole("button", { name: "Show details" }).click();
    await until("the node's details", async () => ((await detail().textContent()) ?? "").includes("Address"), 30_000);
    await page.getByRole("button", { name: "Grid" }).click();
  });
});

describe("comparison", () => {
  it("compares two crawls of the site section by section", async () => {
    await page.getByRole("button", { name: "Compare" }).click();
    await page.getByRole("heading", { name: "Compare crawls" }).waitFor();
    const compare = page.getByRole("button", { name: "Compare", exact: true });
    expect(await compare.isDisabled()).toBe(true);
    await page.getByText("Choose two crawls of the same site").waitFor();
    await page.getByRole("button", { name: /^Before/ }).click();
    await answerPathPrompt(page, before);
    await compare.click();
    const sections = page.getByRole("navigation", { name: "Sections" });
    await sections.waitFor({ timeout: 60_000 });
    await bothThemes("compare-sections");

    await sections.getByRole("button", { name: /^New URLs/ }).click();
    await page.getByRole("cell", { name: site.url.replace(/\/$/, "/new") }).waitFor({ timeout: 30_000 });
    await sections.getByRole("button", { name: /^Changed Status Codes/ }).click();
    await page.getByRole("cell", { name: site.url.replace(/\/$/, "/about") }).waitFor({ timeout: 30_000 });
    await page.getByRole("cell", { name: site.url.replace(/\/$/, "/missing") }).waitFor({ timeout: 30_000 });
    await sections.getByRole("button", { name: /^Title Changes/ }).click();
    await page.getByRole("cell", { name: "Home renamed" }).waitFor({ timeout: 30_000 });
    await bothThemes("compare-titles");
    await sections.getByRole("button", { name: /^Removed URLs/ }).click();
    await page.getByText("No differences in this section.").waitFor({ timeout: 30_000 });

    // a new comparison starts afresh
    await compare.click();
    await page.getByText("Pick a section on the left.").waitFor({ timeout: 60_000 });
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByTestId("summary-line").waitFor();
  });
});

describe("settings and schedules", () => {
  it("saves the theme and keeps the privacy note true", async () => {
    await page.getByRole("button", { name: "Back to start" }).click();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await page.getByText(/AI provider you configured/).waitFor();
    await bothThemes("settings");
    await page.getByRole("button", { name: "Dark", exact: true }).click();
    // nothing changes until saved
    expect(await page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(false);
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByRole("status").getByText("Settings saved.").waitFor({ timeout: 30_000 });
    expect(await page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(true);
    const file = JSON.parse(readFileSync(join(app.configDir, "app.pagewick.desktop", "settings.json"), "utf8")) as { theme: string; recent: unknown[] };
    expect(file.theme).toBe("dark");
    // the crawls opened earlier are still listed: saving did not send back an old list
    expect(file.recent.length).toBeGreaterThan(0);
    await page.getByRole("button", { name: "Light", exact: true }).click();
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await until("light again", async () => !(await page.evaluate(() => document.documentElement.classList.contains("dark"))), 30_000);
    await dismissToast();
  });

  it("saves, runs, edits and removes a schedule", async () => {
    const block = page.getByTestId("schedules");
    await block.getByText(/user crontab/).waitFor({ timeout: 30_000 });
    await page.getByRole("button", { name: "Add scheduled crawl" }).click();
    const editor = page.getByTestId("schedule-editor");
    const save = editor.getByRole("button", { name: "Save & schedule" });
    await editor.getByLabel("Name").fill("Loopback nightly");
    await editor.getByLabel("Start URL").fill(site.url);
    await editor.getByLabel("Output folder").fill(join(work, "runs"));
    await editor.getByLabel("Hour").fill("24");
    await editor.getByRole("alert").getByText("Hour must be a whole number from 0 to 23.").waitFor();
    expect(await save.isDisabled()).toBe(true);
    await editor.getByLabel("Hour").fill("4");
    await editor.getByLabel("Minute").fill("15");
    await bothThemes("schedule-editor");
    await save.click();
    await page.getByRole("status").getByText(/^Scheduled: /).waitFor({ timeout: 30_000 });
    const card = page.getByTestId("schedule-card");
    await card.getByText(/daily at 04:15/).waitFor({ timeout: 30_000 });
    expect(readFileSync(fakeTable, "utf8")).toContain("15 4 * * *");
    await dismissToast();

    await card.getByRole("button", { name: "Run now" }).click();
    await page.getByRole("status").getByText(/Running in the background/).waitFor({ timeout: 30_000 });
    await dismissToast();
    // the run writes its outcome into the job file; a fresh listing shows it
    await until(
      "the run's outcome",
      async () => {
        const jobs = await ipc<{ lastRun: string | null }[]>("list_schedules");
        return jobs[0]?.lastRun ? jobs[0] : null;
      },
      180_000,
      1000,
    );

    // Edit then Save keeps that outcome even though the editor opened on the old listing
    await card.getByRole("button", { name: "Edit" }).click();
    await editor.getByLabel("Frequency").selectOption("weekly");
    await editor.getByLabel("Day").selectOption("Friday");
    await save.click();
    await card.getByText(/every Friday at 04:15/).waitFor({ timeout: 30_000 });
    const [job] = await ipc<{ lastRun: string | null; frequency: { kind: string } }[]>("list_schedules");
    expect(job?.frequency.kind).toBe("weekly");
    expect(job?.lastRun).toBeTruthy();
    await snap(page, "schedules-listed-light");
    await expectNoSeriousA11y("schedules listed");
    await dismissToast();

    // Removal asks once more; Cancel (where the focus lands) keeps the job.
    await card.getByRole("button", { name: /^Remove Loopback/ }).click();
    const confirm = card.getByRole("group", { name: "Confirm removal" });
    await confirm.waitFor();
    await page.keyboard.press("Escape");
    await confirm.waitFor({ state: "detached" });
    expect(readFileSync(fakeTable, "utf8")).toContain("15 4");
    await card.getByRole("button", { name: /^Remove Loopback/ }).click();
    await snap(page, "schedule-remove-confirm-light");
    await confirm.getByRole("button", { name: "Remove", exact: true }).click();
    await block.getByText(/user crontab/).waitFor({ timeout: 30_000 });
    expect(readFileSync(fakeTable, "utf8")).not.toContain("15 4");
    expect(existsSync(join(work, "runs"))).toBe(true);
  });

  it("logged no script-policy refusal or page error", () => {
    const bad = ui.problems.filter((p) => p.startsWith("page:") || /Content Security Policy|Refused to/i.test(p));
    expect(bad).toEqual([]);
  });
});
