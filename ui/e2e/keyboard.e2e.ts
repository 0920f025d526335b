// The workspace driven by the keyboard alone through the real binary: skip
// links and F6, the grid's keys, the row and export menus, the path prompt's
// focus trap; and axe on every screen with the detail pane open, both themes.
import { readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  callFromPage,
  axeSerious,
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
let browser: Browser;
let ui: AppPage;
let page: Page;
const work = tempDir("keys");
const first = join(work, "first.crawl");
const second = join(work, "second.crawl");

const ipc = <T>(name: string, args?: unknown): Promise<T> => callFromPage<T>(page, name, args);

async function crawl(path: string) {
  const info = await ipc<{ handle: string }>("create_crawl", { path, config: { start_urls: [site.url("/")], max_urls: 500, concurrency: 4 } });
  await ipc("start_crawl", { handle: info.handle });
  await until("the crawl to end", async () => (await ipc<string | null>("running_crawl")) === null, 180_000, 500);
  await ipc("close_crawl", { handle: info.handle });
}

const status = () => page.getByTestId("grid-status");
const detail = () => page.getByTestId("detail-pane");
const grid = () => page.getByRole("grid");
const press = (key: string) => page.keyboard.press(key);

/** What has the focus: its role, its accessible-ish name and, for the grid, the element it names active. */
async function focused(): Promise<{ role: string; text: string; active: string | null }> {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    const active = el?.getAttribute("aria-activedescendant");
    return {
      role: el?.getAttribute("role") ?? el?.tagName.toLowerCase() ?? "",
      text: (el?.getAttribute("aria-label") ?? el?.textContent ?? "").trim().slice(0, 80),
      active: active ? (document.getElementById(active)?.getAttribute("data-index") ?? (active.includes("-col-") ? "header" : null)) : null,
    };
  });
}

async function rowCount(): Promise<number> {
  const m = /^([\d,.\s]+) rows?/.exec((await status().textContent()) ?? "");
  return m?.[1] ? Number(m[1].replace(/[^\d]/g, "")) : -1;
}

/**
 * The focus lands on this text (or role): waited for, as a menu or prompt
 * moves the focus in an effect after it is drawn.
 */
async function focusText(want: string | RegExp) {
  await until(`the focus on ${want}`, async () => {
    const t = (await focused()).text;
    return typeof want === "string" ? t === want : want.test(t);
  }, 10_000, 50).catch(async (e: unknown) => {
    throw new Error(`${String(e)}; it is on ${JSON.stringify(await focused())}`);
  });
}

async function focusRole(want: string) {
  await until(`the focus on a ${want}`, async () => (await focused()).role === want, 10_000, 50).catch(async (e: unknown) => {
    throw new Error(`${String(e)}; it is on ${JSON.stringify(await focused())}`);
  });
}

/** The row the grid names active ("header" for the header row), waited for: it is named once drawn. */
async function activeIs(want: string) {
  await until(`row ${want} active`, async () => (await focused()).active === want, 10_000, 50);
}

/** The address cell of a drawn row. */
async function addressOf(index: number): Promise<string> {
  const labels = await page.getByRole("columnheader").allTextContents();
  const col = labels.findIndex((l) => l.replace(/ [↑↓]$/, "") === "Address");
  const cell = page.locator(`[role="row"][data-index="${index}"] [role="gridcell"]`).nth(col);
  await cell.locator("span").first().waitFor({ timeout: 30_000 });
  return ((await cell.textContent()) ?? "").trim();
}

/** The detail pane's Overview shows this address. */
async function detailShows(address: string) {
  await until(
    `the details of ${address}`,
    async () =>
      (await detail()
        .evaluate((el) => {
          const dt = Array.from(el.querySelectorAll("dt")).find((d) => d.textContent === "Address");
          return dt?.nextElementSibling?.textContent ?? null;
        })
        .catch(() => null)) === address,
    30_000,
  );
}

async function expectNoSeriousA11y(screen: string) {
  const v = await axeSerious(page);
  expect(v, `${screen}: ${JSON.stringify(v, null, 1)}`).toEqual([]);
}

/** Screenshots in both themes, each checked with axe over the whole page. */
async function bothThemes(name: string) {
  await snap(page, `${name}-light`);
  await expectNoSeriousA11y(`${name} (light)`);
  await setDark(page, true);
  await snap(page, `${name}-dark`);
  await expectNoSeriousA11y(`${name} (dark)`);
  await setDark(page, false);
}

async function dismissToast() {
  const t = page.getByRole("status");
  if (await t.count()) await t.getByRole("button", { name: "Dismiss" }).click();
}

beforeAll(async () => {
  // More rows than one page of the grid, so End asks for a page not yet fetched.
  site = await startSite({ pages: 150 });
  app = await startApp();
  browser = await launchBrowser({ width: 1440, height: 900 });
  ui = await openApp(browser, app);
  page = ui.page;
  await crawl(first);
  await crawl(second);
});

afterAll(async () => {
  await browser?.close();
  await site?.close();
  const code = await app?.stop();
  rmSync(work, { recursive: true, force: true });
  expect(code).toBe(0);
});

describe("home screen", () => {
  it("names each recent crawl's file and keeps configuration edits across screens", async () => {
    // Opened once each, so both are in the recent list.
    for (const path of [first, second]) {
      const info = await ipc<{ handle: string }>("open_crawl", { path });
      await ipc("close_crawl", { handle: info.handle });
    }
    await page.reload();
    await page.getByRole("heading", { name: "New crawl" }).waitFor({ timeout: 30_000 });
    const recent = page.getByRole("region", { name: "Recent crawls" });
    await recent.getByText("first.crawl").waitFor({ timeout: 30_000 });
    await recent.getByText("second.crawl").waitFor();

    await page.getByRole("button", { name: "Configure" }).click();
    const maxUrls = page.getByLabel("Maximum URLs");
    await maxUrls.fill("123");
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("button", { name: "Configure" }).click();
    expect(await page.getByLabel("Maximum URLs").inputValue()).toBe("123");
    await page.getByRole("button", { name: "Hide configuration" }).click();
    await bothThemes("keys-home");
  });
});

describe("the workspace from the keyboard", () => {
  it("reaches the grid by a skip link, moves, selects, copies and opens the details", async () => {
    await page.getByRole("button", { name: /first\.crawl/ }).click();
    await until("the summary", async () => /internal URLs|URLs? crawled/.test((await page.getByTestId("summary-line").textContent()) ?? ""), 60_000);
    await until("the rows", async () => (await rowCount()) > 200, 30_000);
    const total = await rowCount();
    expect(await page.getByLabel("Search").getAttribute("placeholder")).toBe("Search addresses and titles…  (Ctrl+F)");

    // From the top of the page: the skip links come first.
    // (The workspace took the focus on arriving; the page's start is where Tab begins from here.)
    await page.evaluate(() => {
      document.body.tabIndex = -1;
      document.body.focus();
      document.body.removeAttribute("tabindex");
    });
    await press("Tab");
    await focusText("Skip to the tabs");
    // The links say that F6 goes round the same panes.
    expect(await page.locator(".skip-hint").isVisible()).toBe(true);
    expect(await page.evaluate(() => document.getElementById(document.activeElement?.getAttribute("aria-describedby") ?? "")?.textContent)).toMatch(/^F6 and Shift\+F6/);
    await snap(page, "keys-skip-link-light");
    await press("Tab");
    await focusText("Skip to the grid");
    await press("Enter");
    await focusRole("grid");

    await press("ArrowDown");
    await activeIs("0");
    const a0 = await addressOf(0);
    await detailShows(a0);
    await press("ArrowDown");
    await activeIs("1");
    await detailShows(await addressOf(1));
    await press("Shift+ArrowDown");
    await press("Shift+ArrowDown");
    await until("three selected", async () => ((await status().textContent()) ?? "").includes("3 selected"), 10_000);
    const picked = [await addressOf(1), await addressOf(2), await addressOf(3)];
    await press("Control+c");
    await page.getByRole("status").getByText("Copied 3 URLs.").waitFor({ timeout: 10_000 });
    expect((await page.evaluate(() => navigator.clipboard.readText())).split("\n")).toEqual(picked);
    await dismissToast();
    await grid().focus();

    // Space takes the active row out of the selection and puts it back.
    await press(" ");
    await until("two selected", async () => ((await status().textContent()) ?? "").includes("2 selected"), 10_000);
    await press(" ");
    await until("three again", async () => ((await status().textContent()) ?? "").includes("3 selected"), 10_000);

    // End and Home reach the ends (the last page is asked for), Page Down a screen.
    await press("End");
    await until("the last row active", async () => (await focused()).active === String(total - 1), 30_000, 100);
    await detailShows(await addressOf(total - 1));
    await press("Shift+Home");
    await until("all selected", async () => ((await status().textContent()) ?? "").includes(`${total} selected`), 10_000);
    await press("Home");
    await activeIs("0");
    await press("PageDown");
    const paged = await until("a screen down", async () => {
      const a = (await focused()).active;
      return a !== null && a !== "0" ? Number(a) : null;
    }, 10_000, 50);
    expect(paged).toBeGreaterThan(10);
    await press("PageUp");
    await activeIs("0");
    await snap(page, "keys-grid-active-light");

    // Up from the first row reaches the header, where Enter sorts.
    await press("ArrowUp");
    await activeIs("header");
    await press("Enter");
    await until("sorted ascending", async () => (await page.getByRole("columnheader").first().getAttribute("aria-sort")) === "ascending", 10_000);
    await press("Enter");
    await until("sorted descending", async () => (await page.getByRole("columnheader").first().getAttribute("aria-sort")) === "descending", 10_000);
    await press("Enter");
    await until("unsorted", async () => (await page.getByRole("columnheader").first().getAttribute("aria-sort")) === null, 10_000);
    await press("ArrowDown");
    await activeIs("0");

    // Enter opens a hidden detail pane on the active row; the focus stays in the grid.
    await page.getByRole("button", { name: "Hide details" }).click();
    await grid().focus();
    await until("the pane hidden", async () => (await detail().count()) === 0, 10_000);
    await press("ArrowDown");
    await press("Enter");
    await detailShows(await addressOf(1));
    await focusRole("grid");
  });

  it("opens the row menu from the keyboard, moves in it and gives the focus back", async () => {
    await press("Shift+F10");
    const menu = page.getByRole("menu", { name: "Row" });
    await menu.waitFor({ timeout: 10_000 });
    await focusText("Copy URL");
    await press("ArrowDown");
    await focusText("Open in browser");
    await press("ArrowDown");
    await focusText("Copy URL");
    await bothThemes("keys-row-menu");
    await press("Escape");
    await menu.waitFor({ state: "detached", timeout: 10_000 });
    await focusRole("grid");

    await press("ContextMenu");
    await menu.waitFor({ timeout: 10_000 });
    await press("Enter");
    await page.getByRole("status").getByText("Copied 1 URL.").waitFor({ timeout: 10_000 });
    await focusRole("grid");
    await dismissToast();
  });

  it("goes round the panes with F6 and moves the detail tabs with the arrows", async () => {
    await grid().focus();
    await press("F6");
    await focusRole("tab");
    await focusText(/^Overview/);
    await press("ArrowRight");
    await focusText(/^Inlinks/);
    expect(await detail().getByRole("tab", { name: /^Inlinks/ }).getAttribute("aria-selected")).toBe("true");
    await press("ArrowLeft");
    await press("F6");
    expect((await page.evaluate(() => document.activeElement?.closest("aside")?.getAttribute("aria-label")))).toBe("Issues");
    await until("the pane read out", async () => ((await page.getByTestId("pane-announcement").textContent()) ?? "").startsWith("Issues pane"), 10_000, 50);
    // The rules are one Tab stop: the arrows move among them, Tab leaves the pane.
    const rules = async () => page.evaluate(() => Array.from(document.querySelectorAll('aside[aria-label="Issues"] button[data-rule]')).map((b) => (b as HTMLElement).tabIndex));
    expect((await rules()).filter((t) => t === 0)).toHaveLength(1);
    const onRule = () => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.rule ?? null);
    const firstRule = await onRule();
    expect(firstRule).not.toBeNull();
    await press("ArrowDown");
    await until("the next rule", async () => (await onRule()) !== firstRule && (await onRule()) !== null, 10_000, 50);
    const secondRule = await onRule();
    // Shift+Tab leaves the list at once; Tab comes back to the rule last on.
    await press("Shift+Tab");
    expect(await onRule()).toBeNull();
    await press("Tab");
    await until("back on the rule", async () => (await onRule()) === secondRule, 10_000, 50);
    await press("F6");
    expect((await page.evaluate(() => document.activeElement?.closest("nav")?.getAttribute("aria-label")))).toBe("Tabs");
    // The rail is one Tab stop; the arrows go down its tabs and filters.
    await focusText(/^Internal/);
    await press("ArrowDown");
    await focusText(/^All/);
    await press("ArrowUp");
    await press("Shift+F6");
    expect((await page.evaluate(() => document.activeElement?.closest("aside")?.getAttribute("aria-label")))).toBe("Issues");

    // The resize bar takes the arrows and has a grip larger than its line.
    const bar = page.getByRole("separator", { name: "Resize details" });
    await bar.focus();
    const before = Number(await bar.getAttribute("aria-valuenow"));
    await press("ArrowUp");
    expect(Number(await bar.getAttribute("aria-valuenow"))).toBe(before + 20);
    const box = (await bar.boundingBox())!;
    expect(box.height).toBeLessThanOrEqual(1.5);
    const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x!, y!)?.getAttribute("aria-label"), [box.x + 200, box.y + 3]);
    expect(hit).toBe("Resize details");
    await bothThemes("keys-workspace-detail");
  });

  it("opens the export menu with the keys, keeps Tab in the prompt and returns the focus", async () => {
    const exportButton = page.getByRole("button", { name: "Export ▾" });
    await exportButton.focus();
    await press("ArrowDown");
    const menu = page.getByRole("menu", { name: "Export" });
    await menu.waitFor({ timeout: 10_000 });
    await focusText(/^Current view/);
    await press("ArrowDown");
    await focusText(/^All issues/);
    await press("ArrowUp");
    await press("ArrowUp");
    const last = (await focused()).text;
    expect(last).not.toMatch(/^Current view/);
    await press("Home");
    await focusText(/^Current view/);
    await bothThemes("keys-export-menu");
    await press("Escape");
    await menu.waitFor({ state: "detached", timeout: 10_000 });
    await focusText("Export ▾");

    // Enter opens it on its first entry; Enter on that asks for a path.
    await press("Enter");
    await menu.waitFor({ timeout: 10_000 });
    await press("Enter");
    const dialog = page.getByRole("dialog");
    await dialog.waitFor({ timeout: 10_000 });
    await focusRole("input");
    const seen: string[] = [];
    for (let i = 0; i < 6; i++) {
      await press("Tab");
      const inside = await page.evaluate(() => document.activeElement?.closest('[role="dialog"]') !== null);
      expect(inside).toBe(true);
      seen.push((await focused()).text || (await focused()).role);
    }
    // The format choice, Cancel, OK, the field again: round and round inside.
    expect(seen).toEqual(["CSV", "XLSX", "Cancel", "OK", "input", "CSV"]);
    await press("Shift+Tab");
    await focusRole("input");
    await bothThemes("keys-path-prompt");
    await press("Escape");
    await dialog.waitFor({ state: "detached", timeout: 10_000 });
    await focusText("Export ▾");

    // And the whole way once more, writing the file.
    const out = join(work, "view.csv");
    const total = await rowCount();
    await press("Enter");
    await menu.waitFor({ timeout: 10_000 });
    await press("Enter");
    await dialog.waitFor({ timeout: 10_000 });
    await page.keyboard.press("Control+a");
    await page.keyboard.type(out);
    await press("Enter");
    await page.getByRole("status").getByText(`Exported ${total.toLocaleString("en-US")} rows to ${out}.`).waitFor({ timeout: 30_000 });
    expect(readFileSync(out, "utf8").trim().split(/\r?\n/)).toHaveLength(total + 1);
    await focusText("Export ▾");
    await dismissToast();

    // The key its tooltip names opens it from the grid, and Escape gives the focus back to the grid.
    expect(await exportButton.getAttribute("title")).toBe("Export (Ctrl+E)");
    await grid().focus();
    await press("Control+e");
    await menu.waitFor({ timeout: 10_000 });
    await focusText(/^Current view/);
    await press("Escape");
    await menu.waitFor({ state: "detached", timeout: 10_000 });
    await focusRole("grid");
  });

  it("draws the column picker's boxes whole", async () => {
    await page.getByRole("button", { name: /^Columns \(/ }).click();
    const picker = page.getByRole("group", { name: "Columns" });
    await picker.waitFor();
    // Every box lies inside its label, none cut by it.
    const clipped = await picker.evaluate((el) =>
      Array.from(el.querySelectorAll("label")).filter((label) => {
        const box = label.querySelector("input")!.getBoundingClientRect();
        const outer = label.getBoundingClientRect();
        return box.top < outer.top || box.bottom > outer.bottom || box.left < outer.left || getComputedStyle(label).overflow !== "visible";
      }).length,
    );
    expect(clipped).toBe(0);
    await bothThemes("keys-column-picker");
    await page.getByRole("button", { name: /^Columns \(/ }).click();
  });

  it("keeps the columns chosen across the visualisation, the Address column frozen at the left", async () => {
    await page.getByRole("button", { name: /^Columns \(/ }).click();
    const picker = page.getByRole("group", { name: "Columns" });
    await picker.getByRole("checkbox", { name: "Status Code", exact: true }).uncheck();
    await picker.getByRole("checkbox", { name: "ID", exact: true }).check();
    await page.getByRole("button", { name: /^Columns \(/ }).click();
    const heads = () => page.getByRole("columnheader").allTextContents();
    const chosen = await heads();
    expect(chosen[0]).toBe("Address");
    expect(chosen).toContain("ID");
    expect(chosen).not.toContain("Status Code");

    // A row selected, then the graph and back: the grid drawn afresh selects none, and the pane
    // shows no row's details either.
    const address = await addressOf(0);
    await page.locator('[role="row"][data-index="0"]').click();
    await detailShows(address);
    expect(await page.getByTestId("grid-status").textContent()).toContain("1 selected");
    await page.getByRole("button", { name: "Visualise" }).click();
    await page.getByTestId("graph").waitFor({ timeout: 30_000 });
    await page.getByRole("button", { name: "Grid" }).click();
    await until("the grid again", async () => (await rowCount()) > 0, 30_000);
    expect(await heads()).toEqual(chosen);
    expect(await page.getByTestId("grid-status").textContent()).not.toContain("selected");
    await until("an empty detail pane", async () => ((await detail().textContent()) ?? "").includes("Select a row to see its details."), 10_000);

    // Scrolled to the far right, the rows and the header still start with the address.
    const scroller = page.getByTestId("grid-scroller");
    await scroller.evaluate((el) => (el.scrollLeft = el.scrollWidth));
    const left = (await scroller.boundingBox())!.x;
    const cell = page.locator('[role="row"][data-index="0"] [role="gridcell"]').first();
    await until("the address drawn at the left", async () => {
      const box = await cell.boundingBox();
      return box !== null && Math.abs(box.x - left) < 2 && /^http/.test((await cell.textContent()) ?? "");
    }, 10_000, 100);
    expect(Math.abs((await page.getByRole("columnheader").first().boundingBox())!.x - left)).toBeLessThan(2);
    await bothThemes("keys-grid-frozen");
    await scroller.evaluate((el) => (el.scrollLeft = 0));
  });

  it("walks the crawl graph by keyboard, the detail pane following, and fits the tree whole", async () => {
    await page.getByRole("button", { name: "Visualise" }).click();
    const graph = page.getByTestId("graph");
    await until("the crawl tree", async () => Number((await graph.getAttribute("data-nodes")) ?? 0) > 5, 30_000);
    // Every node lies inside the drawing at the first view.
    const whole = () =>
      page.evaluate(() => {
        const svg = document.querySelector('[data-testid="graph"]')!;
        const b = svg.getBoundingClientRect();
        return Array.from(svg.querySelectorAll("circle[data-key]")).every((c) => {
          const r = c.getBoundingClientRect();
          return r.left >= b.left - 1 && r.right <= b.right + 1 && r.top >= b.top - 1 && r.bottom <= b.bottom + 1;
        });
      });
    expect(await whole()).toBe(true);

    // The drawing is the Tab stop after the tool row's last button.
    await page.getByRole("button", { name: "Reset view" }).focus();
    await press("Tab");
    await focusRole("application");
    await press("ArrowDown");
    const root = await until("the root active", async () => graph.getAttribute("data-active"), 10_000, 50);
    await detailShows(site.url("/"));
    await press("ArrowRight");
    await until("a page under the root", async () => (await graph.getAttribute("data-active")) !== root, 10_000, 50);
    const label = ((await page.getByTestId("graph-node").locator("div").first().textContent()) ?? "").trim();
    await detailShows(label);
    await press("ArrowDown");
    await until("the next page", async () => ((await page.getByTestId("graph-node").locator("div").first().textContent()) ?? "").trim() !== label, 10_000, 50);
    await bothThemes("keys-graph");

    // Zoomed in far, then "Reset view": the whole tree again.
    for (let i = 0; i < 12; i++) await press("+");
    await until("zoomed in", async () => !(await whole()), 10_000, 50);
    await page.getByRole("button", { name: "Reset view" }).click();
    expect(await whole()).toBe(true);
    await page.getByRole("button", { name: "Grid" }).click();
    await until("the grid again", async () => (await rowCount()) > 0, 30_000);
  });
});

describe("other screens", () => {
  it("has no serious violation on the comparison screen, and the focus goes in and comes back", async () => {
    const focusId = () => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.focusId ?? null);
    await page.getByRole("button", { name: "Compare", exact: true }).first().focus();
    await press("Enter");
    await page.getByRole("heading", { name: "Compare crawls" }).waitFor({ timeout: 30_000 });
    await until("the focus on the first picker", async () => (await focusId()) === "compare-before", 10_000, 50);
    await bothThemes("keys-compare");
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByTestId("summary-line").waitFor();
    await until("the focus back on Compare", async () => (await focusId()) === "open-compare", 10_000, 50);
  });

  it("follows the platform's theme while System is chosen, and starts dark with no light frame", async () => {
    await page.getByRole("button", { name: "Back to start" }).click();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await page.getByRole("button", { name: "System", exact: true }).click();
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByRole("status").getByText("Settings saved.").waitFor({ timeout: 30_000 });
    const dark = () => page.evaluate(() => document.documentElement.classList.contains("dark"));
    await page.emulateMedia({ colorScheme: "dark" });
    await until("dark with the platform", dark, 10_000, 100);
    await page.emulateMedia({ colorScheme: "light" });
    await until("light with the platform", async () => !(await dark()), 10_000, 100);
    await bothThemes("keys-settings");

    // A saved dark theme is on the root before the first button is drawn.
    await page.getByRole("button", { name: "Dark", exact: true }).click();
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByRole("status").getByText("Settings saved.").waitFor({ timeout: 30_000 });
    await page.addInitScript(() => {
      const w = window as unknown as { firstButtonDark?: boolean };
      new MutationObserver((_, obs) => {
        if (document.querySelector("button")) {
          w.firstButtonDark = document.documentElement.classList.contains("dark");
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await page.reload();
    await page.getByRole("heading", { name: "New crawl" }).waitFor({ timeout: 30_000 });
    expect(await page.evaluate(() => (window as unknown as { firstButtonDark?: boolean }).firstButtonDark)).toBe(true);
    await snap(page, "keys-start-dark");
    await page.emulateMedia({ colorScheme: null });
  });

  it("keeps the crawl folder, offers the last crawl's configuration, and the focus follows every prompt", async () => {
    const focusId = () => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.focusId ?? null);
    await page.getByRole("button", { name: "Settings", exact: true }).focus();
    await press("Enter");
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await until("the focus on the screen's title", async () => (await focused()).text === "Settings", 10_000, 50);
    await page.getByLabel("Crawl folder").fill(work);

    // The schedule editor takes the focus and gives it back.
    const add = page.getByRole("button", { name: "Add scheduled crawl" });
    await add.focus();
    await press("Enter");
    await until("the focus on the job's name", async () => page.evaluate(() => document.activeElement === document.querySelector('[data-testid="schedule-editor"] input')), 10_000, 50);
    await bothThemes("keys-schedule-editor");
    await press("Escape");
    await until("the focus back on Add", async () => (await focusId()) === "add-schedule", 10_000, 50);

    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByRole("status").getByText("Settings saved.").waitFor({ timeout: 30_000 });
    await dismissToast();
    await page.getByRole("button", { name: "Back" }).click();
    await until("the focus back on Settings", async () => (await focusId()) === "nav-settings", 10_000, 50);
    expect((await ipc<{ crawlDirectory: string | null }>("get_settings")).crawlDirectory).toBe(work);

    // The last crawl's configuration, read from its file.
    await page.getByRole("button", { name: "Use the last crawl’s configuration" }).click();
    await until("the address filled in", async () => (await page.getByLabel("Site address").inputValue()) === site.url("/"), 30_000, 100);
    await until("the focus on the address", async () => (await focusId()) === "site-address", 10_000, 50);
    await page.getByRole("button", { name: "Configure" }).click();
    expect(await page.getByLabel("Maximum URLs").inputValue()).toBe("500");
    await page.getByRole("button", { name: "Hide configuration" }).click();
    await dismissToast();

    // A list crawl of one page: its file is proposed in the crawl folder; cancelled, the focus is back on the button.
    await page.getByRole("button", { name: "List", exact: true }).click();
    await page.getByLabel("URLs to audit").fill(site.url("/about"));
    const start = page.getByRole("button", { name: "Start crawl" });
    await start.focus();
    await press("Enter");
    const dialog = page.getByRole("dialog");
    await dialog.waitFor({ timeout: 30_000 });
    expect(await dialog.getByRole("textbox").inputValue()).toMatch(new RegExp(`^${work}/`));
    await press("Escape");
    await dialog.waitFor({ state: "detached", timeout: 10_000 });
    await focusText("Start crawl");
    // Answered, the workspace takes the focus.
    await press("Enter");
    await dialog.waitFor({ timeout: 30_000 });
    await page.keyboard.press("Control+a");
    await page.keyboard.type(join(work, "list.crawl"));
    await press("Enter");
    await page.getByTestId("summary-line").waitFor({ timeout: 30_000 });
    await until("the focus in the workspace", async () => page.evaluate(() => document.activeElement !== document.body && document.activeElement?.closest("main, nav, header") !== null), 10_000, 50);
    await until("the run to end", async () => /^(Finished|Stopped|Failed)/.test(((await page.getByTestId("run-state").textContent()) ?? "").trim()), 120_000, 250);
  });

  it("logged no script-policy refusal or page error", () => {
    const bad = ui.problems.filter((p) => p.startsWith("page:") || /Content Security Policy|Refused to/i.test(p));
    expect(bad).toEqual([]);
  });
});
