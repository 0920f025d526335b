import { useEffect, useId, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent } from "react";
import type { ExportTarget, SummaryReading, TabId } from "../ipc/api";
import { crawlEvents, subscribeAll } from "../ipc/events";
import { useApp } from "../store/app";
import { DataGrid, type GridView } from "../components/DataGrid";
import { DetailPane } from "../components/DetailPane";
import { ResumeNotice } from "../components/ResumeNotice";
import { IssuesPane } from "../components/IssuesPane";
import { TabRail } from "../components/TabRail";
import { TopBar } from "../components/TopBar";
import { Visualisation } from "../components/Visualisation";
import { PAGE_SIZE, searchParam, viewKey } from "../components/DataGridModel";
import { trapTab } from "../components/ui/menuKeys";
import { isMacPlatform, shortcutText } from "../ipc/os";
import { modalOpen, pressOf, shortcutFor } from "../components/ui/shortcuts";

export const MIN_DETAIL_HEIGHT = 120;
const NOTHING_SELECTED = { id: null, address: null };
export const MAX_DETAIL_HEIGHT = 600;
export const REFRESH_MS = 3000;

/** Pixels one arrow key on the resize bar moves it. */
export const DETAIL_STEP = 20;

export function clampDetailHeight(h: number): number {
  return Math.min(MAX_DETAIL_HEIGHT, Math.max(MIN_DETAIL_HEIGHT, h));
}

/**
 * What "Current view" exports: exactly the grid's rows (one rule's URLs when
 * filtered to an issue, else the tab with its filter and search), in the
 * grid's sort, with its visible columns.
 */
export function currentView(tab: TabId, filter: string | null, search: string, rule: string | null, grid: GridView): ExportTarget {
  const columns = grid.columns.length > 0 ? grid.columns : undefined;
  if (rule !== null) return { kind: "issue", rule, sort: grid.sort, ...(columns ? { columns } : {}) };
  return { kind: "tab", spec: { tab, filter, search: searchParam(search), sort: grid.sort, offset: 0, limit: 500 }, ...(columns ? { columns } : {}) };
}

/**
 * The workspace's regions, in the order F6 visits them and the skip links
 * name them; each answers the element that takes the focus there.
 */
export const REGIONS = [
  { id: "tabs", label: "Skip to the tabs", name: "Tabs" },
  { id: "grid", label: "Skip to the grid", name: "Grid" },
  { id: "detail", label: "Skip to the details", name: "Details" },
  { id: "issues", label: "Skip to the issues", name: "Issues" },
] as const;

/** Said beside the skip links and read with each of them. */
export const F6_HINT = "F6 and Shift+F6 go round these panes from anywhere in the workspace.";

/** What is read out when F6 reaches a pane. */
export function regionAnnouncement(region: Region): string {
  const r = REGIONS.find((x) => x.id === region);
  return r ? `${r.name} pane` : "";
}
export type Region = (typeof REGIONS)[number]["id"];

const REGION_ROOTS: Record<Region, string> = {
  tabs: 'nav[aria-label="Tabs"]',
  grid: '[data-region="grid"]',
  detail: '[data-testid="detail-pane"]',
  issues: 'aside[aria-label="Issues"]',
};

function regionTarget(root: HTMLElement, region: Region): HTMLElement | null {
  const box = root.querySelector<HTMLElement>(REGION_ROOTS[region]);
  if (!box) return null;
  const pick = (sel: string) => box.querySelector<HTMLElement>(sel);
  switch (region) {
    case "tabs":
      return pick('[aria-current="page"]') ?? pick("button");
    case "grid":
      return pick('[role="grid"]') ?? pick('[role="application"]') ?? pick("[tabindex], button");
    case "detail":
      return pick('[role="tab"][aria-selected="true"]') ?? box;
    case "issues":
      return pick('button[aria-pressed][tabindex="0"]') ?? pick("[tabindex]");
  }
}

/** Focuses a region; false when it is not on screen (the detail pane while hidden). */
export function focusRegion(root: HTMLElement | null, region: Region): boolean {
  const el = root ? regionTarget(root, region) : null;
  if (!el) return false;
  el.focus();
  return document.activeElement === el;
}

/** F6 and Shift+F6: the next region on screen after the one holding the focus, wrapping round; answers the region reached. */
function cycleRegion(root: HTMLElement, back: boolean): Region | null {
  const ids = REGIONS.map((r) => r.id);
  const current = ids.findIndex((id) => root.querySelector(REGION_ROOTS[id])?.contains(document.activeElement) ?? false);
  let at = current;
  for (let k = 0; k < ids.length; k++) {
    at = trapTab(at, ids.length, back);
    const id = ids[at];
    if (id && focusRegion(root, id)) return id;
  }
  return null;
}

/** Follows the open crawl's events; events of any other handle are ignored. */
function useCrawlEvents(handle: string) {
  useEffect(() => {
    const mine = (h: string) => h === handle && useApp.getState().handle === handle;
    let release: (() => void) | null = null;
    let gone = false;
    subscribeAll([
      crawlEvents.onProgress((e) => mine(e.handle) && useApp.getState().setProgress(e)),
      crawlEvents.onStage((e) => mine(e.handle) && useApp.getState().setStage(e.stage)),
      crawlEvents.onFinished((e) => {
        if (mine(e.handle)) void useApp.getState().onFinished(e.reason, e.unrendered);
      }),
      crawlEvents.onError((e) => {
        if (mine(e.handle)) void useApp.getState().onRunError(e.message);
      }),
      crawlEvents.onWarning((e) => mine(e.handle) && useApp.getState().notify("warn", e.message)),
    ]).then(
      (r) => {
        if (gone) r();
        else release = r;
      },
      (e: unknown) => useApp.getState().reportError(e),
    );
    return () => {
      gone = true;
      release?.();
    };
  }, [handle]);
}

export function Workspace() {
  const handle = useApp((s) => s.handle);
  const runState = useApp((s) => s.runState);
  const dataVersion = useApp((s) => s.dataVersion);
  const readFigures = useApp((s) => s.readFigures);
  const [tab, setTab] = useState<TabId>("internal");
  const [filter, setFilter] = useState<string | null>(null);
  const [rule, setRule] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  // The URL the selected row is about: its id, and its address for a row about a URL the crawl does not hold.
  const [selected, setSelected] = useState<{ id: number | null; address: string | null }>(NOTHING_SELECTED);
  const [detailHeight, setDetailHeight] = useState(220);
  const [detailOpen, setDetailOpen] = useState(true);
  const [visualise, setVisualise] = useState(false);
  const [gridView, setGridView] = useState<GridView>({ sort: null, columns: [] });
  const searchField = useRef<HTMLInputElement>(null);
  const root = useRef<HTMLDivElement>(null);
  // The pane F6 reached, read out by a live region; the count makes a second visit to the same pane read again.
  const [announced, setAnnounced] = useState<{ text: string; n: number }>({ text: "", n: 0 });
  const hintId = useId();

  useCrawlEvents(handle ?? "");

  // Fresh figures every 3 s while a run goes on, paused too (URLs in flight
  // still land then), and at once when it starts: the summary, the rail's
  // counts and the grid's first page are read together, so what the screen
  // shows of the file comes from one reading of it.
  const onScreen = useRef<{ reading: SummaryReading; view: string } | null>(null);
  onScreen.current = handle
    ? {
        reading: { view: { tab, filter, search: searchParam(search), sort: gridView.sort, offset: 0, limit: PAGE_SIZE }, rule },
        view: viewKey({ handle, tab, filter, search, rule, sort: gridView.sort }),
      }
    : null;
  const live = runState === "running" || runState === "paused";
  useEffect(() => {
    if (!live) return;
    const refresh = () => {
      const at = onScreen.current;
      if (at) void useApp.getState().refreshFigures(at.reading, at.view);
    };
    refresh();
    const t = setInterval(refresh, REFRESH_MS);
    return () => clearInterval(t);
  }, [live]);

  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      const cut = shortcutFor(pressOf(e), isMacPlatform(), modalOpen());
      if (cut === "search") {
        e.preventDefault();
        searchField.current?.focus();
        searchField.current?.select();
      } else if ((cut === "nextRegion" || cut === "previousRegion") && root.current) {
        e.preventDefault();
        const reached = cycleRegion(root.current, cut === "previousRegion");
        if (reached) setAnnounced((a) => ({ text: regionAnnouncement(reached), n: a.n + 1 }));
      }
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, []);

  if (!handle) return null;

  const chooseTab = (t: TabId, f: string | null) => {
    setTab(t);
    setFilter(f);
    setRule(null);
    setSelected(NOTHING_SELECTED);
  };
  const chooseRule = (r: string | null) => {
    setRule(r);
    setSelected(NOTHING_SELECTED);
    if (r !== null) setFilter(null);
  };

  const startDrag = (e: ReactMouseEvent) => {
    e.preventDefault();
    let last = e.clientY;
    const move = (ev: MouseEvent) => {
      const dy = ev.clientY - last;
      last = ev.clientY;
      setDetailHeight((h) => clampDetailHeight(h - dy));
    };
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };

  const onResizeKey = (e: ReactKeyboardEvent) => {
    const by = e.key === "ArrowUp" ? DETAIL_STEP : e.key === "ArrowDown" ? -DETAIL_STEP : 0;
    if (by === 0) return;
    e.preventDefault();
    setDetailHeight((h) => clampDetailHeight(h + by));
  };

  const skipTo = (region: Region) => {
    if (region === "detail" && !detailOpen) {
      setDetailOpen(true);
      // The pane is drawn by the next render.
      requestAnimationFrame(() => focusRegion(root.current, "detail"));
      return;
    }
    focusRegion(root.current, region);
  };

  return (
    <div ref={root} className="flex min-h-0 flex-1 flex-col">
      <div className="skip-links" role="navigation" aria-label="Skip links">
        {REGIONS.map((r) => (
          <a
            key={r.id}
            href={`#${r.id}`}
            className="skip-link"
            aria-describedby={hintId}
            onClick={(e) => {
              e.preventDefault();
              skipTo(r.id);
            }}
          >
            {r.label}
          </a>
        ))}
        <span id={hintId} className="skip-hint">
          {F6_HINT}
        </span>
      </div>
      <div className="sr-only" aria-live="polite" data-testid="pane-announcement">
        {/* A zero-width space alternates so that the same pane reached twice is read again. */}
        {announced.text + (announced.n % 2 === 1 ? "\u200b" : "")}
      </div>
      <TopBar view={currentView(tab, filter, search, rule, gridView)} viewName={rule ?? tab} />
      <ResumeNotice />
      <div className="flex min-h-0 flex-1">
        <TabRail
          handle={handle}
          tab={tab}
          filter={filter}
          version={dataVersion}
          read={readFigures?.version === dataVersion && readFigures.figures.tab === tab ? readFigures.figures.filters : null}
          onChoose={chooseTab}
        />
        <main className="flex min-w-0 flex-1 flex-col">
          <div className="flex h-9 shrink-0 items-center gap-2 border-b border-line bg-surface px-3">
            <input
              ref={searchField}
              type="search"
              aria-label="Search"
              className="field h-6 max-w-md"
              placeholder={`Search addresses and titles…  (${shortcutText("F", isMacPlatform())})`}
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Escape") {
                  setSearch("");
                  e.currentTarget.blur();
                }
              }}
            />
            {rule !== null && (
              <span className="flex items-center gap-1 rounded border border-line bg-subtle px-2 py-0.5 text-[11px]">
                Filtered to one issue
                <button type="button" className="text-muted hover:text-danger" aria-label="Clear issue filter" onClick={() => setRule(null)}>
                  <span aria-hidden="true">✕</span>
                </button>
              </span>
            )}
            <div className="ml-auto flex items-center gap-2">
              <button
                type="button"
                className={`btn ${visualise ? "btn-primary" : "btn-ghost"}`}
                title="Crawl tree, directory tree and force-directed views"
                onClick={() => {
                  // Neither view shows the other's selection (a fresh grid has none): the pane starts empty with it.
                  setVisualise((v) => !v);
                  setSelected(NOTHING_SELECTED);
                }}
              >
                {visualise ? "Grid" : "Visualise"}
              </button>
              <button type="button" className="btn btn-ghost" onClick={() => setDetailOpen((v) => !v)}>
                {detailOpen ? "Hide details" : "Show details"}
              </button>
            </div>
          </div>
          <div data-region="grid" className="flex min-h-0 flex-1 flex-col">
            {visualise ? (
              <Visualisation handle={handle} version={dataVersion} onSelect={(id) => setSelected({ id, address: null })} />
            ) : (
              <DataGrid
                handle={handle}
                tab={tab}
                filter={filter}
                search={search}
                version={dataVersion}
                read={readFigures}
                rule={rule}
                onSelect={(id, address) => setSelected({ id, address })}
                onOpenDetail={() => setDetailOpen(true)}
                onViewChange={setGridView}
              />
            )}
          </div>
          {detailOpen && (
            <>
              {/* A 1 px line with a grip 9 px high around it; the arrow keys move it too. */}
              <div
                role="separator"
                aria-orientation="horizontal"
                aria-label="Resize details"
                aria-valuenow={detailHeight}
                aria-valuemin={MIN_DETAIL_HEIGHT}
                aria-valuemax={MAX_DETAIL_HEIGHT}
                tabIndex={0}
                className="resize-bar relative z-20 h-px shrink-0 cursor-row-resize bg-line hover:bg-strong focus-visible:bg-accent"
                onMouseDown={startDrag}
                onKeyDown={onResizeKey}
              />
              <div className="shrink-0 overflow-hidden bg-surface" style={{ height: detailHeight }}>
                <DetailPane handle={handle} urlId={selected.id} address={selected.address} onClose={() => setDetailOpen(false)} />
              </div>
            </>
          )}
        </main>
        <aside className="w-72 shrink-0 overflow-hidden border-l border-line bg-surface" aria-label="Issues">
          <IssuesPane handle={handle} version={dataVersion} selectedRule={rule} onSelectRule={chooseRule} />
        </aside>
      </div>
    </div>
  );
}
