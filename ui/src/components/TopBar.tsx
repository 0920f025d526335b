import { useCallback, useEffect, useRef, useState } from "react";
import { api, type CrawlSummary, type ExportFormat, type ExportTarget, type ReportInfo } from "../ipc/api";
import { exportDefaultPath, platform, proposedFolder } from "../ipc/platform";
import { useApp, type Progress, type RunState } from "../store/app";
import { partialLabel } from "./ResumeNoticeModel";
import { formatDuration, formatNumber, plural } from "./ui";
import { menuButtonKey } from "./ui/menuKeys";
import { useMenuKeys } from "./ui/useFocus";
import { exportKeys, modalOpen, pressOf, shortcutFor } from "./ui/shortcuts";
import { isMacPlatform } from "../ipc/os";

export const STAGE_LABELS: Readonly<Record<string, string>> = {
  starting: "Starting",
  robots: "Reading robots.txt",
  sitemaps: "Reading sitemaps",
  crawling: "Crawling",
  linkGraph: "Building the link graph",
  duplicates: "Finding duplicates",
  rules: "Running rules",
  finalising: "Finalising",
};

export const FINISH_LABELS: Readonly<Record<string, string>> = {
  completed: "Finished",
  urlLimit: "Stopped at the URL limit",
  stopped: "Stopped",
  failed: "Failed",
};

export function progressPercent(crawled: number, queued: number): number {
  const total = crawled + queued;
  if (total <= 0) return 0;
  return Math.round(Math.min(100, (100 * crawled) / total));
}

export function stateLabel(runState: RunState, stage: string | null, finishReason: string | null): string {
  if (runState === "running") return (stage !== null ? STAGE_LABELS[stage] : undefined) ?? "Running";
  if (runState === "paused") return "Paused";
  if (finishReason === null) return "Ready";
  return FINISH_LABELS[finishReason] ?? "Finished";
}

/** How many URLs are crawled and how many wait. */
export interface ProgressCounts {
  crawled: number;
  queued: number;
}

/**
 * The bar's counts: the file's internal URLs crawled and queued as the last
 * refresh read them, which the header and the grid show too; the run's own
 * counts (which lead the file by the pages not yet written, and count
 * external URLs) only until a summary is read.
 */
export function progressCounts(p: Progress, s: Pick<CrawlSummary, "crawledUrls" | "queuedUrls"> | null): ProgressCounts {
  return s ? { crawled: s.crawledUrls, queued: s.queuedUrls } : { crawled: p.crawled, queued: p.queued };
}

/** What the progress figures are, for its tooltip. */
export const PROGRESS_HINT = "URLs crawled of those crawled and queued, as the crawl file holds them (read every 3 s, as the header's); the rate and the time are this run's";

export function progressText(p: Progress, counts: ProgressCounts = p): string {
  const parts = [
    `${formatNumber(counts.crawled)}/${formatNumber(counts.crawled + counts.queued)}`,
    `${Math.round(p.requestsPerSecond)}/s`,
    formatDuration(p.elapsedMs),
  ];
  return parts.join(" · ") + (p.errors > 0 ? ` · ${plural(p.errors, "error")}` : "");
}

export function exportFormat(path: string): "csv" | "xlsx" {
  return path.toLowerCase().endsWith(".xlsx") ? "xlsx" : "csv";
}

export const EXPORT_FORMATS: readonly ExportFormat[] = ["csv", "xlsx"];

export function sitemapNotice(urls: number, files: number, dir?: string, leftOut = 0): string {
  const wrote = `Wrote ${plural(urls, "URL")} to ${plural(files, "sitemap file")}${dir ? ` in ${dir}` : ""}.`;
  if (leftOut === 0) return wrote;
  return `${wrote} Left out ${plural(leftOut, "URL")} longer than 2,048 characters, which sitemaps cannot list.`;
}

export function exportNotice(rows: number, path: string): string {
  return `Exported ${plural(rows, "row")} to ${path}.`;
}

/** What the header knows of how far a crawl got (CrawlSummary's fields). */
export interface CrawlExtent {
  crawledUrls: number;
  unfetchedUrls: number;
  partial?: { reason: string; urlsLeft: number } | null;
  auditedUrls?: number | null;
  unrenderedPages?: number | null;
}

/**
 * The crawl's counts: its internal URLs, or, when some were found but never
 * fetched (a stopped run, a list crawl), those crawled and those left; a
 * partial crawl says why. Issues found before the run added pages say how
 * many URLs their audit saw, and a score over part of the crawl what it covers.
 * Pages whose render failed (stored from their raw HTML) are counted last.
 */
export function summaryLine(internalUrls: number, totalIssues: number, healthScore: number | null, crawled?: CrawlExtent): string {
  const partial = crawled?.partial ?? null;
  const urls = partial
    ? `${partialLabel(partial.reason)}: ${plural(crawled?.crawledUrls ?? 0, "URL")} crawled · ${formatNumber(partial.urlsLeft)} left`
    : crawled && crawled.unfetchedUrls > 0
      ? `${plural(crawled.crawledUrls, "URL")} crawled · ${formatNumber(crawled.unfetchedUrls)} not fetched`
      : `${formatNumber(internalUrls)} internal URLs`;
  const audited = crawled?.auditedUrls ?? null;
  const behind = crawled !== undefined && audited !== null && audited < crawled.crawledUrls;
  const issues = plural(totalIssues, "issue") + (behind && audited !== null ? ` (audit of ${plural(audited, "URL")})` : "");
  let health = "";
  if (healthScore !== null) {
    health = ` · health ${String(healthScore)}/100`;
    if (crawled && (partial || behind)) health += ` over ${formatNumber(audited ?? crawled.crawledUrls)} of ${plural(internalUrls, "URL")}`;
  }
  const unrendered = crawled?.unrenderedPages ?? 0;
  return `${urls} · ${issues}${health}` + (unrendered > 0 ? ` · ${plural(unrendered, "page")} not rendered` : "");
}

function summaryText(s: CrawlSummary): string {
  return summaryLine(s.internalUrls, s.totalIssues, s.healthScore, s);
}

function StatePill() {
  const runState = useApp((s) => s.runState);
  const stage = useApp((s) => s.stage);
  const finishReason = useApp((s) => s.finishReason);
  const dot =
    runState === "running"
      ? "bg-ok animate-pulse"
      : runState === "paused"
        ? "bg-warn"
        : finishReason === "failed"
          ? "bg-danger"
          : "bg-faint";
  return (
    <span className="flex items-center gap-1.5 text-xs whitespace-nowrap" data-testid="run-state">
      <span aria-hidden="true" className={`inline-block size-1.5 rounded-full ${dot}`} />
      {stateLabel(runState, stage, finishReason)}
    </span>
  );
}

function MenuItem({ label, hint, onClick }: { label: string; hint: string; onClick: () => void }) {
  return (
    <button type="button" role="menuitem" className="menu-item block w-full px-3 py-1.5 text-left hover:bg-subtle" onClick={onClick}>
      <span className="block text-xs text-fg">{label}</span>
      <span className="block text-[11px] text-muted">{hint}</span>
    </button>
  );
}

function ExportMenu({ handle, view, viewName }: { handle: string; view: ExportTarget; viewName: string }) {
  const [open, setOpen] = useState(false);
  const [initial, setInitial] = useState<"first" | "last">("first");
  const [reports, setReports] = useState<ReportInfo[]>([]);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  // Opened by its key, the menu gives the focus back to where the key was pressed, not to its button.
  const origin = useRef<HTMLElement | null>(null);
  const returnTo = () => (origin.current?.isConnected ? origin.current : button.current);
  const menuKeys = useMenuKeys(menu, open, initial, close, returnTo);
  const reportError = useApp((s) => s.reportError);
  const notify = useApp((s) => s.notify);
  const keys = exportKeys(isMacPlatform());

  useEffect(() => {
    let live = true;
    api.reports().then(
      (r) => live && setReports(r),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  // The key its tooltip names opens it on its first entry, from anywhere in the workspace.
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (shortcutFor(pressOf(e), isMacPlatform(), modalOpen()) !== "export") return;
      e.preventDefault();
      origin.current = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
      setInitial("first");
      setOpen(true);
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, []);

  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    window.addEventListener("mousedown", down);
    return () => window.removeEventListener("mousedown", down);
  }, [open]);

  // Picking an entry gives the focus back to the button, so a prompt that follows returns it there.
  const pick = () => {
    setOpen(false);
    returnTo()?.focus();
  };

  const exportTo = async (target: ExportTarget, what: string) => {
    pick();
    try {
      const s = useApp.getState();
      const folder = await proposedFolder(s.settings?.crawlDirectory);
      const site = s.summary?.config.start_urls[0] ?? s.address ?? "";
      const path = await platform.pickExportPath(exportDefaultPath(folder, site, what, "csv"), EXPORT_FORMATS);
      if (path === null) return;
      const result = await api.exportData(handle, target, exportFormat(path), path);
      notify("info", exportNotice(result.rows, result.path));
    } catch (e) {
      reportError(e);
    }
  };

  const sitemap = async () => {
    pick();
    try {
      const dir = await platform.pickDirectory("Folder for sitemap.xml");
      if (dir === null) return;
      const result = await api.generateSitemap(handle, dir, { includeLastmod: true });
      notify("info", sitemapNotice(result.urls, result.files.length, dir, result.leftOut));
    } catch (e) {
      reportError(e);
    }
  };

  return (
    <div ref={root} className="relative">
      <button
        ref={button}
        type="button"
        className="btn btn-ghost"
        title={`Export (${keys.text})`}
        aria-keyshortcuts={keys.aria}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => {
          origin.current = null;
          setInitial("first");
          setOpen((v) => !v);
        }}
        onKeyDown={(e) => {
          // Enter and Space also click the button; only the arrows need opening here.
          const at = menuButtonKey(e.key);
          if (at === null || e.key === "Enter" || e.key === " ") return;
          e.preventDefault();
          origin.current = null;
          setInitial(at);
          setOpen(true);
        }}
      >
        Export ▾
      </button>
      {open && (
        <div
          ref={menu}
          role="menu"
          aria-label="Export"
          tabIndex={-1}
          className="absolute top-full right-0 z-30 mt-1 max-h-[70vh] w-80 overflow-y-auto rounded border border-line bg-surface py-1 shadow-lg outline-none"
          onKeyDown={menuKeys}
        >
          <MenuItem label="Current view" hint="What the grid shows, filters and search included" onClick={() => void exportTo(view, viewName)} />
          <MenuItem label="All issues" hint="One row per finding" onClick={() => void exportTo({ kind: "allIssues" }, "all issues")} />
          <MenuItem label="Generate XML sitemap…" hint="Indexable, 200, self-canonical pages; split at 50,000" onClick={() => void sitemap()} />
          <div className="my-1 border-t border-line" />
          <div className="section-title px-3 py-1">Reports</div>
          {reports.map((r) => (
            <MenuItem key={r.id} label={r.label} hint={r.description} onClick={() => void exportTo({ kind: "report", report: r.id }, r.label)} />
          ))}
        </div>
      )}
    </div>
  );
}

export interface TopBarProps {
  /** What "Current view" exports: the grid's rows and visible columns. */
  view: ExportTarget;
  /** The view's name in a proposed file name ("internal", a rule's id). */
  viewName: string;
}

export function TopBar({ view, viewName }: TopBarProps) {
  const handle = useApp((s) => s.handle);
  const storeAddress = useApp((s) => s.address);
  const path = useApp((s) => s.path);
  const summary = useApp((s) => s.summary);
  const runState = useApp((s) => s.runState);
  const progress = useApp((s) => s.progress);
  const live = runState === "running" || runState === "paused";

  const control = async (action: "pause" | "resume" | "stop") => {
    const store = useApp.getState();
    try {
      if (action === "pause") {
        await api.pauseCrawl();
        store.setRunState("paused");
      } else if (action === "resume") {
        await api.resumeCrawl();
        store.setRunState("running");
      } else {
        await api.stopCrawl();
      }
    } catch (e) {
      store.reportError(e);
    }
  };

  if (!handle) return null;
  const address = summary?.config.start_urls[0] ?? storeAddress ?? summary?.path ?? path ?? "";
  const line = summary ? summaryText(summary) : undefined;
  const counts = progress ? progressCounts(progress, summary) : null;
  const pct = counts ? progressPercent(counts.crawled, counts.queued) : 0;

  return (
    <header className="flex h-11 shrink-0 items-center gap-3 border-b border-line bg-surface px-3">
      <button type="button" className="btn btn-quiet" title="Back to start" aria-label="Back to start" onClick={() => void useApp.getState().closeCrawl()}>
        ←
      </button>
      {/* As wide as its line needs, so that the longest form (a partial crawl's coverage) reads whole
          in the smallest window; a window narrower still cuts it, and the tooltip holds all of it. */}
      <div className="min-w-0">
        <div className="selectable max-w-md truncate text-xs font-medium" title={address}>
          {address}
        </div>
        <div className="truncate text-[11px] text-muted" data-testid="summary-line" title={line}>
          {line ?? "…"}
        </div>
      </div>
      <StatePill />
      {live && progress && (
        <div className="flex min-w-0 items-center gap-2 text-[11px] text-muted">
          <div className="h-1.5 w-40 shrink-0 overflow-hidden rounded-full bg-subtle" role="progressbar" aria-label="Crawl progress" aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}>
            <div className="h-full bg-ok transition-[width] duration-500" style={{ width: `${pct}%` }} />
          </div>
          <span className="truncate tabular-nums" data-testid="progress-text" title={PROGRESS_HINT}>
            {progressText(progress, counts ?? undefined)}
          </span>
        </div>
      )}
      <div className="ml-auto flex items-center gap-2">
        {live ? (
          <>
            <button type="button" className="btn btn-ghost" onClick={() => void control(runState === "paused" ? "resume" : "pause")}>
              {runState === "paused" ? "Resume" : "Pause"}
            </button>
            <button type="button" className="btn btn-ghost" onClick={() => void control("stop")}>
              Stop
            </button>
          </>
        ) : (
          <>
            <ExportMenu handle={handle} view={view} viewName={viewName} />
            <button type="button" className="btn btn-ghost" title="Compare with another crawl" data-focus-id="open-compare" onClick={() => useApp.getState().setScreen("compare")}>
              Compare
            </button>
          </>
        )}
      </div>
    </header>
  );
}
