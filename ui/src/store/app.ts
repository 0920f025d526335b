// The one application store: which screen shows, the open crawl and its run,
// the settings, the data version and the one notice. It never holds rows.
import { create } from "zustand";
import { api, IpcError, type CrawlConfig, type CrawlSummary, type Settings, type Sort, type SummaryReading, type Theme, type ViewFigures } from "../ipc/api";
import type { CrawlStage, FinishReason, ProgressEvent } from "../ipc/events";
import { plural } from "../components/ui/format";

/** The finish notice of a run that left pages unrendered. */
export function unrenderedNotice(pages: number): string {
  return `The crawl finished, but ${plural(pages, "page was", "pages were")} not rendered: they are stored from their raw HTML (Rendering Failed says why).`;
}

export type Screen = "home" | "workspace" | "compare" | "settings";
export type RunState = "idle" | "running" | "paused" | "finished";
export type Progress = ProgressEvent;
export interface Toast {
  kind: "error" | "warn" | "info";
  message: string;
}

/**
 * The figures of the view on screen that a refresh read with the summary,
 * for the data version it raised: the grid of that view (its key, as the
 * grid names it) and the tab rail take them instead of reading the file at
 * another moment.
 */
export interface ReadFigures {
  version: number;
  view: string;
  figures: ViewFigures;
}

export interface AppStore {
  screen: Screen;
  handle: string | null;
  path: string | null;
  /** The crawl's first start URL, known before its first summary arrives. */
  address: string | null;
  summary: CrawlSummary | null;
  runState: RunState;
  stage: CrawlStage | string | null;
  progress: Progress | null;
  finishReason: FinishReason | string | null;
  dataVersion: number;
  /** The last refresh's figures of the view on screen; null when the version was raised without them. */
  readFigures: ReadFigures | null;
  settings: Settings | null;
  toast: Toast | null;
  /** Raised by every finish; a start that was answered after a finish must not turn the run back on. */
  finishCount: number;
  /**
   * Whether the open crawl's configuration is the file's (opened), not one
   * made here: going on with it needs the user to confirm what it asks for.
   */
  configFromFile: boolean;
  /**
   * The home screen's edited copy of the crawl configuration, kept while
   * other screens show; null while unedited (the settings' default applies).
   */
  homeConfig: CrawlConfig | null;
  /**
   * The grid's columns as the user set them, kept for the session across
   * views, screens and crawls: per grid scope (a tab, or "rule" for every
   * rule's view) the columns shown or hidden by hand, and widths by column id.
   */
  gridColumns: Readonly<Record<string, Readonly<Record<string, boolean>>>>;
  gridWidths: Readonly<Record<string, number>>;
  /** The grid's sort and the scope it was chosen in, kept as the columns are (a fresh grid starts from it). */
  gridSort: { scope: string; sort: Sort | null } | null;

  setScreen: (screen: Screen) => void;
  setHomeConfig: (config: CrawlConfig | null) => void;
  setColumnShown: (scope: string, column: string, shown: boolean) => void;
  setColumnWidth: (column: string, width: number) => void;
  setGridSort: (sorted: { scope: string; sort: Sort | null }) => void;
  bootstrap: () => Promise<void>;
  openCrawl: (path: string) => Promise<void>;
  attachCrawl: (handle: string, path: string, runState: RunState, address?: string | null) => void;
  startRun: (handle: string, confirmFileConfig?: boolean) => Promise<void>;
  refreshSummary: () => Promise<void>;
  /**
   * The summary read again with the figures of the view on screen (`view`:
   * the grid's key of it), then every view: what the screen shows comes from
   * one reading of the file.
   */
  refreshFigures: (reading: SummaryReading, view: string) => Promise<void>;
  closeCrawl: () => Promise<void>;
  setProgress: (progress: Progress) => void;
  setStage: (stage: CrawlStage | string | null) => void;
  // `unrendered`: the pages whose render failed; a run with such pages says so.
  onFinished: (reason: FinishReason | string, unrendered?: number) => Promise<void>;
  onRunError: (message: string) => Promise<void>;
  setRunState: (runState: RunState) => void;
  bumpData: () => void;
  saveSettings: (settings: Settings) => Promise<void>;
  notify: (kind: Toast["kind"], message: string) => void;
  clearToast: () => void;
  reportError: (error: unknown) => void;
}

/** Switches the root's class with transitions held for that frame: buttons would fade from the old colours otherwise. */
function paintTheme(dark: boolean) {
  const root = document.documentElement;
  if (root.classList.contains("dark") === dark) return;
  root.classList.add("theme-switching");
  root.classList.toggle("dark", dark);
  // The new colours are computed while transitions are off, so removing the class starts none.
  void document.body?.offsetHeight;
  const done = () => root.classList.remove("theme-switching");
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(done);
  else setTimeout(done, 0);
}

let stopFollowingSystem: (() => void) | null = null;

/**
 * Dark when asked for, or when "system" and the platform prefers dark; with
 * "system" the interface keeps following the platform's preference as it
 * changes, until another theme is applied.
 */
export function applyTheme(theme: Theme) {
  const media = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  stopFollowingSystem?.();
  stopFollowingSystem = null;
  paintTheme(theme === "dark" || (theme === "system" && media?.matches === true));
  if (theme === "system" && media) {
    const follow = (e: MediaQueryListEvent) => paintTheme(e.matches);
    media.addEventListener("change", follow);
    stopFollowingSystem = () => media.removeEventListener("change", follow);
  }
}

export function errorText(error: unknown): string {
  if (error instanceof IpcError) return error.message;
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && "message" in error) return String((error as { message: unknown }).message);
  return String(error);
}

/** How long a finish waits for its run to let go of the crawl file before reading the file's figures. */
export const RELEASE_WAIT_MS = 10_000;
const RELEASE_POLL_MS = 100;

/**
 * Waits until no run of `handle` holds the running slot (or the wait ends,
 * or the question fails). The finish event comes while the run still holds
 * the file, and a summary read then has no health score: nothing would read
 * it again once the run is gone.
 */
async function runReleased(handle: string): Promise<void> {
  const deadline = Date.now() + RELEASE_WAIT_MS;
  while (Date.now() < deadline) {
    let running: string | null;
    try {
      running = await api.runningCrawl();
    } catch {
      return;
    }
    if (running !== handle) return;
    await new Promise((r) => setTimeout(r, RELEASE_POLL_MS));
  }
}

export const initialState = {
  screen: "home" as Screen,
  handle: null,
  path: null,
  address: null,
  summary: null,
  runState: "idle" as RunState,
  stage: null,
  progress: null,
  finishReason: null,
  dataVersion: 0,
  readFigures: null,
  settings: null,
  toast: null,
  finishCount: 0,
  configFromFile: false,
  homeConfig: null,
  gridColumns: {},
  gridWidths: {},
  gridSort: null,
};

export const useApp = create<AppStore>()((set, get) => ({
  ...initialState,

  setScreen: (screen) => set({ screen }),
  setHomeConfig: (homeConfig) => set({ homeConfig }),
  setColumnShown: (scope, column, shown) =>
    set((s) => ({ gridColumns: { ...s.gridColumns, [scope]: { ...s.gridColumns[scope], [column]: shown } } })),
  setColumnWidth: (column, width) => set((s) => ({ gridWidths: { ...s.gridWidths, [column]: width } })),
  setGridSort: (gridSort) => set({ gridSort }),

  bootstrap: async () => {
    try {
      const settings = await api.settings();
      set({ settings });
      applyTheme(settings.theme);
    } catch (e) {
      get().reportError(e);
    }
  },

  openCrawl: async (path) => {
    try {
      const info = await api.openCrawl(path);
      set({
        handle: info.handle,
        path: info.path,
        address: info.config?.start_urls?.[0] ?? null,
        summary: null,
        screen: "workspace",
        runState: "finished",
        progress: null,
        stage: null,
        finishReason: null,
        configFromFile: true,
      });
      await get().refreshSummary();
    } catch (e) {
      get().reportError(e);
    }
  },

  attachCrawl: (handle, path, runState, address = null) =>
    set({ handle, path, address, runState, screen: "workspace", summary: null, progress: null, stage: null, finishReason: null, configFromFile: false }),

  // The run state turns "running" only once the native side took the start;
  // a refused start leaves the crawl as it was and the refusal is passed on.
  startRun: async (handle, confirmFileConfig = false) => {
    const before = get().finishCount;
    await api.startCrawl(handle, confirmFileConfig);
    const s = get();
    if (s.handle !== handle || s.finishCount !== before) return;
    set({ runState: "running" });
    // A run that fails at once can end before the workspace listens to its
    // events: when the slot is free already and no end was seen, the file
    // tells how it ended.
    let running: string | null = handle;
    try {
      running = await api.runningCrawl();
    } catch {
      return;
    }
    if (running === handle || get().handle !== handle || get().finishCount !== before) return;
    await get().refreshSummary();
    const st = get();
    if (st.handle !== handle || st.finishCount !== before) return;
    const status = st.summary?.status;
    const reason = status === "completed" || status === "stopped" ? status : "failed";
    set((x) => ({ runState: "finished", finishReason: reason, stage: null, finishCount: x.finishCount + 1 }));
    get().bumpData();
  },

  refreshSummary: async () => {
    const handle = get().handle;
    if (!handle) return;
    try {
      const summary = await api.crawlSummary(handle);
      // A late answer for a crawl that was closed or replaced is dropped.
      if (get().handle === handle) set({ summary });
    } catch (e) {
      if (get().handle === handle) get().reportError(e);
    }
  },

  refreshFigures: async (reading, view) => {
    const { handle, finishCount } = get();
    if (!handle) return;
    try {
      const summary = await api.crawlSummary(handle, reading);
      // Read while the run went on, an answer that comes after its finish is older than the finish's own.
      if (get().handle !== handle || get().finishCount !== finishCount) return;
      // One update: the views see the new version and its figures together.
      set((s) => {
        const version = s.dataVersion + 1;
        return { summary, dataVersion: version, readFigures: summary.view ? { version, view, figures: summary.view } : null };
      });
    } catch (e) {
      if (get().handle !== handle) return;
      get().reportError(e);
      get().bumpData();
    }
  },

  closeCrawl: async () => {
    const handle = get().handle;
    if (handle) {
      try {
        await api.closeCrawl(handle);
      } catch {
        // A handle the native side no longer knows is closed all the same.
      }
    }
    set({ handle: null, path: null, address: null, summary: null, screen: "home", runState: "idle" });
  },

  setProgress: (progress) => set({ progress }),
  setStage: (stage) => set({ stage }),

  onFinished: async (reason, unrendered = 0) => {
    set((s) => ({ runState: "finished", finishReason: reason, stage: null, finishCount: s.finishCount + 1 }));
    if (unrendered > 0) get().notify("warn", unrenderedNotice(unrendered));
    const handle = get().handle;
    if (handle) await runReleased(handle);
    await get().refreshSummary();
    get().bumpData();
  },

  // "crawl://error" is also sent for a rule that fails while the audit goes
  // on; only when no run holds the slot any more has this run ended (the
  // crawl task frees the slot before it reports its failure).
  onRunError: async (message) => {
    const handle = get().handle;
    get().notify("error", message);
    if (!handle) return;
    let running: string | null = null;
    try {
      running = await api.runningCrawl();
    } catch {
      running = null;
    }
    const s = get();
    if (s.handle !== handle || running === handle) return;
    // Also when the start's answer has not come yet: the raised count keeps
    // it from turning the ended run back on.
    if (s.runState !== "finished" || s.finishReason !== "failed") {
      set((st) => ({ runState: "finished", finishReason: "failed", stage: null, finishCount: st.finishCount + 1 }));
      await get().refreshSummary();
      get().bumpData();
    }
  },

  setRunState: (runState) => set({ runState }),
  bumpData: () => set((s) => ({ dataVersion: s.dataVersion + 1, readFigures: null })),

  saveSettings: async (settings) => {
    try {
      await api.setSettings(settings);
      set({ settings });
      applyTheme(settings.theme);
      get().notify("info", "Settings saved.");
    } catch (e) {
      get().reportError(e);
    }
  },

  notify: (kind, message) => set({ toast: { kind, message } }),
  clearToast: () => set({ toast: null }),
  reportError: (error) => set({ toast: { kind: "error", message: errorText(error) } }),
}));
