import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/ipc/transport", () => import("./fakeShell"));

import { answer, calls, resetShell } from "./fakeShell";
import { applyTheme, initialState, useApp } from "../src/store/app";
import type { CrawlSummary, Settings } from "../src/ipc/api";

const summary = (path: string): CrawlSummary =>
  ({ path, status: "completed", startedAt: null, finishedAt: null, totalUrls: 3, internalUrls: 2, byStatus: [], byType: [], issuesBySeverity: [], totalIssues: 1, healthScore: 90, config: { start_urls: ["https://a.test/"] } }) as unknown as CrawlSummary;

const settings = (theme: Settings["theme"]): Settings =>
  ({ defaultConfig: {} as Settings["defaultConfig"], theme, crawlDirectory: null, updateChannel: "stable", crashReporting: true, recent: [] }) as Settings;

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

beforeEach(() => {
  resetShell();
  useApp.setState({ ...initialState });
  document.documentElement.classList.remove("dark");
});

describe("opening and closing", () => {
  it("opens a saved crawl as finished with no reason, then loads its summary", async () => {
    useApp.setState({ progress: { handle: "x", crawled: 1, queued: 1, errors: 0, requestsPerSecond: 1, elapsedMs: 1 }, finishReason: "stopped", stage: "rules" });
    answer("open_crawl", (a) => ({ handle: "crawl-1", path: a?.path, config: {}, status: "completed" }));
    answer("get_crawl_summary", () => summary("/c/a.crawl"));
    await useApp.getState().openCrawl("/c/a.crawl");
    const s = useApp.getState();
    expect(s).toMatchObject({ handle: "crawl-1", path: "/c/a.crawl", screen: "workspace", runState: "finished", progress: null, stage: null, finishReason: null });
    expect(s.summary?.path).toBe("/c/a.crawl");
  });

  it("a failed open changes nothing and shows the message", async () => {
    answer("open_crawl", () => {
      throw { code: "internal", message: "crawl file not found: /nope" };
    });
    await useApp.getState().openCrawl("/nope");
    expect(useApp.getState()).toMatchObject({ handle: null, screen: "home", toast: { kind: "error", message: "crawl file not found: /nope" } });
  });

  it("closing a handle the native side no longer knows returns home without a notice", async () => {
    useApp.setState({ handle: "crawl-9", path: "/p", screen: "workspace", runState: "finished", finishReason: "completed" });
    answer("close_crawl", () => {
      throw { code: "not_found", message: "that crawl is not open" };
    });
    await useApp.getState().closeCrawl();
    expect(useApp.getState()).toMatchObject({ handle: null, path: null, summary: null, screen: "home", runState: "idle", toast: null, finishReason: "completed" });
  });

  it("drops a summary that arrives after its crawl was replaced", async () => {
    const late = deferred<CrawlSummary>();
    answer("get_crawl_summary", () => late.promise);
    useApp.setState({ handle: "crawl-1" });
    const p = useApp.getState().refreshSummary();
    useApp.getState().attachCrawl("crawl-2", "/b.crawl", "running");
    late.resolve(summary("/a.crawl"));
    await p;
    expect(useApp.getState().summary).toBeNull();
  });
});

describe("run state", () => {
  it("a refused start leaves the crawl finished and passes the refusal on", async () => {
    answer("start_crawl", () => {
      throw { code: "busy", message: "a crawl is already running — stop it before starting another" };
    });
    useApp.getState().attachCrawl("crawl-2", "/b.crawl", "finished");
    await expect(useApp.getState().startRun("crawl-2")).rejects.toMatchObject({ code: "busy" });
    expect(useApp.getState().runState).toBe("finished");
  });

  it("an accepted start turns running, unless the run already finished", async () => {
    answer("start_crawl", () => null);
    answer("get_crawl_summary", () => summary("/b.crawl"));
    useApp.getState().attachCrawl("crawl-2", "/b.crawl", "finished");
    await useApp.getState().startRun("crawl-2");
    expect(useApp.getState().runState).toBe("running");

    const slow = deferred<null>();
    answer("start_crawl", () => slow.promise);
    useApp.getState().attachCrawl("crawl-3", "/c.crawl", "finished");
    const p = useApp.getState().startRun("crawl-3");
    await useApp.getState().onFinished("completed");
    slow.resolve(null);
    await p;
    expect(useApp.getState()).toMatchObject({ runState: "finished", finishReason: "completed" });
  });

  it("a run that failed before its events were listened to ends as the file says", async () => {
    answer("start_crawl", () => null);
    answer("running_crawl", () => null);
    answer("get_crawl_summary", () => ({ ...summary("/b.crawl"), status: "failed" }));
    useApp.getState().attachCrawl("crawl-2", "/b.crawl", "finished");
    await useApp.getState().startRun("crawl-2");
    expect(useApp.getState()).toMatchObject({ runState: "finished", finishReason: "failed" });
  });

  it("an error that ends the run before the start is answered keeps it ended", async () => {
    const slow = deferred<null>();
    answer("start_crawl", () => slow.promise);
    answer("running_crawl", () => null);
    answer("get_crawl_summary", () => ({ ...summary("/b.crawl"), status: "failed" }));
    useApp.getState().attachCrawl("crawl-2", "/b.crawl", "finished");
    const p = useApp.getState().startRun("crawl-2");
    await useApp.getState().onRunError("starting the browser for JavaScript rendering: not found");
    slow.resolve(null);
    await p;
    expect(useApp.getState()).toMatchObject({ runState: "finished", finishReason: "failed" });
  });

  it("a finish stores the reason, clears the stage, refreshes the summary and then raises the data version", async () => {
    answer("get_crawl_summary", () => summary("/b.crawl"));
    useApp.setState({ handle: "crawl-2", runState: "running", stage: "rules", dataVersion: 4 });
    await useApp.getState().onFinished("urlLimit");
    expect(useApp.getState()).toMatchObject({ runState: "finished", finishReason: "urlLimit", stage: null, dataVersion: 5 });
    expect(useApp.getState().summary).not.toBeNull();
  });

  it("a finish reads the summary once its run has let go of the file", async () => {
    let asked = 0;
    answer("running_crawl", () => (++asked < 3 ? "crawl-2" : null));
    answer("get_crawl_summary", () => ({ ...summary("/b.crawl"), healthScore: asked >= 3 ? 90 : null }));
    useApp.setState({ handle: "crawl-2", runState: "running" });
    await useApp.getState().onFinished("stopped");
    expect(calls.map((c) => c.cmd)).toEqual(["running_crawl", "running_crawl", "running_crawl", "get_crawl_summary"]);
    expect(useApp.getState().summary?.healthScore).toBe(90);
  });

  it("a finish with pages left unrendered says how many, and one without says nothing", async () => {
    answer("get_crawl_summary", () => summary("/b.crawl"));
    useApp.setState({ handle: "crawl-2", runState: "running", toast: null });
    await useApp.getState().onFinished("completed", 0);
    expect(useApp.getState().toast).toBeNull();
    await useApp.getState().onFinished("completed", 292);
    expect(useApp.getState()).toMatchObject({ runState: "finished", finishReason: "completed" });
    expect(useApp.getState().toast).toEqual({
      kind: "warn",
      message: "The crawl finished, but 292 pages were not rendered: they are stored from their raw HTML (Rendering Failed says why).",
    });
  });

  it("a refresh reads the summary with the view on screen and raises the version with its figures, at once", async () => {
    const figures = { tab: "internal", filters: [{ id: "all", label: "All", count: 2 }], page: { columns: [], rows: [], total: 2, rowUrls: [] } };
    answer("get_crawl_summary", () => ({ ...summary("/b.crawl"), view: figures }));
    useApp.setState({ handle: "crawl-2", runState: "running", dataVersion: 4 });
    const seen: unknown[] = [];
    const stop = useApp.subscribe((s) => seen.push({ version: s.dataVersion, summary: s.summary !== null, read: s.readFigures }));
    const reading = { view: { tab: "internal" as const, filter: null, search: null, sort: null, offset: 0, limit: 200 }, rule: null };
    await useApp.getState().refreshFigures(reading, "crawl-2|internal||||");
    stop();
    expect(calls.find((c) => c.cmd === "get_crawl_summary")?.args).toEqual({ handle: "crawl-2", figuresOnly: true, view: reading.view, rule: null });
    expect(seen).toEqual([{ version: 5, summary: true, read: { version: 5, view: "crawl-2|internal||||", figures } }]);
    // A version raised without a reading carries none.
    useApp.getState().bumpData();
    expect(useApp.getState().readFigures).toBeNull();

    // Read before the run finished, a late answer does not replace what the finish read.
    const late = deferred<CrawlSummary>();
    answer("get_crawl_summary", () => late.promise);
    const refresh = useApp.getState().refreshFigures(reading, "crawl-2|internal||||");
    useApp.setState((s) => ({ summary: { ...summary("/b.crawl"), healthScore: 77 }, finishCount: s.finishCount + 1 }));
    late.resolve({ ...summary("/b.crawl"), healthScore: null });
    await refresh;
    expect(useApp.getState().summary?.healthScore).toBe(77);
  });

  const errorCases = [
    { name: "the run's task failed (slot free)", running: null, runState: "finished", reason: "failed" },
    { name: "another crawl now holds the slot", running: "crawl-7", runState: "finished", reason: "failed" },
    { name: "a rule failed while the audit goes on", running: "crawl-2", runState: "running", reason: null },
  ];
  it.each(errorCases)("crawl error: $name", async ({ running, runState, reason }) => {
    answer("running_crawl", () => running);
    answer("get_crawl_summary", () => summary("/b.crawl"));
    useApp.setState({ handle: "crawl-2", runState: "running", finishReason: null });
    await useApp.getState().onRunError("writer failed: disk full");
    expect(useApp.getState()).toMatchObject({ runState, finishReason: reason, toast: { kind: "error", message: "writer failed: disk full" } });
  });
});

describe("settings and notices", () => {
  it("bootstrap stores the settings and applies the theme", async () => {
    answer("get_settings", () => settings("dark"));
    await useApp.getState().bootstrap();
    expect(useApp.getState().settings?.theme).toBe("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
  });

  it("a refused save keeps the settings and the theme", async () => {
    useApp.setState({ settings: settings("light") });
    answer("set_settings", () => {
      throw { code: "invalid", message: "include pattern: missing )" };
    });
    await useApp.getState().saveSettings(settings("dark"));
    expect(useApp.getState().settings?.theme).toBe("light");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    expect(useApp.getState().toast).toEqual({ kind: "error", message: "include pattern: missing )" });
  });

  it("a save stores, applies and says so", async () => {
    answer("set_settings", () => null);
    await useApp.getState().saveSettings(settings("dark"));
    expect(calls.at(-1)).toEqual({ cmd: "set_settings", args: { settings: settings("dark") } });
    expect(useApp.getState().toast).toEqual({ kind: "info", message: "Settings saved." });
    expect(document.documentElement.classList.contains("dark")).toBe(true);
  });

  const errorTexts = [
    { error: { code: "busy", message: "m1" }, text: "m1" },
    { error: new Error("m2"), text: "m2" },
    { error: "m3", text: "m3" },
    { error: 42, text: "42" },
  ];
  it.each(errorTexts)("reportError shows $text", ({ error, text }) => {
    useApp.getState().reportError(error);
    expect(useApp.getState().toast).toEqual({ kind: "error", message: text });
  });

  it("system theme follows the platform preference, also as it changes, until another theme is applied", () => {
    // A platform preference that can be changed while the interface runs.
    let dark = true;
    const listeners = new Set<(e: MediaQueryListEvent) => void>();
    window.matchMedia = vi.fn(
      () =>
        ({
          get matches() {
            return dark;
          },
          addEventListener: (_: string, f: (e: MediaQueryListEvent) => void) => listeners.add(f),
          removeEventListener: (_: string, f: (e: MediaQueryListEvent) => void) => listeners.delete(f),
        }) as unknown as MediaQueryList,
    );
    const turn = (to: boolean) => {
      dark = to;
      for (const f of [...listeners]) f({ matches: to } as MediaQueryListEvent);
    };
    const isDark = () => document.documentElement.classList.contains("dark");
    applyTheme("system");
    expect(isDark()).toBe(true);
    turn(false);
    expect(isDark()).toBe(false);
    turn(true);
    expect(isDark()).toBe(true);
    applyTheme("light");
    expect(isDark()).toBe(false);
    // no longer followed once another theme applies
    turn(true);
    expect(isDark()).toBe(false);
    expect(listeners.size).toBe(0);
    applyTheme("dark");
    expect(isDark()).toBe(true);
  });
});
