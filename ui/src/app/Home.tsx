import { useEffect, useRef, useState } from "react";
import { api, type CrawlConfig, type RecentCrawl } from "../ipc/api";
import { platform, proposedFolder } from "../ipc/platform";
import { useApp } from "../store/app";
import { ConfigForm } from "../components/ConfigForm";
import { partialLabel } from "../components/ResumeNoticeModel";
import { Segmented, formatDate, formatNumber } from "../components/ui";

export type CrawlMode = "spider" | "list";

/** The start URLs of a new crawl as typed in either mode. */
export function startUrls(mode: CrawlMode, url: string, listText: string): string[] {
  if (mode === "list") {
    return listText
      .split(/\r?\n/)
      .map((l) => l.trim())
      .filter((l) => l !== "");
  }
  const t = url.trim();
  if (t === "") return [""];
  return [t.includes("://") ? t : `https://${t}`];
}

/** The last part of a path: the crawl file's name. */
export function fileName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

/**
 * What the form takes from an earlier crawl's configuration: its mode and its
 * start addresses (the address as typed, or the list one per line).
 */
export function fromEarlierCrawl(config: Pick<CrawlConfig, "mode" | "start_urls">): { mode: CrawlMode; url: string; listText: string } {
  const mode: CrawlMode = config.mode?.kind === "list" ? "list" : "spider";
  const urls = config.start_urls ?? [];
  return mode === "list" ? { mode, url: "", listText: urls.join("\n") } : { mode, url: urls[0] ?? "", listText: "" };
}

const MODES = [
  { value: "spider", label: "Spider" },
  { value: "list", label: "List" },
] as const;

export function Home() {
  const settings = useApp((s) => s.settings);
  const setScreen = useApp((s) => s.setScreen);
  const [url, setUrl] = useState("");
  const [mode, setMode] = useState<CrawlMode>("spider");
  const [listText, setListText] = useState("");
  const [showConfig, setShowConfig] = useState(false);
  // Edits live in the store: leaving for the settings or a crawl and coming back keeps them.
  const edited = useApp((s) => s.homeConfig);
  const setConfig = useApp((s) => s.setHomeConfig);
  const config: CrawlConfig | null = edited ?? settings?.defaultConfig ?? null;
  const [recent, setRecent] = useState<RecentCrawl[]>([]);
  const [starting, setStarting] = useState(false);
  const urlField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    let live = true;
    api.recentCrawls().then(
      (list) => live && setRecent(list),
      (e: unknown) => live && useApp.getState().reportError(e),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (mode === "spider") urlField.current?.focus();
  }, [mode]);

  const start = async () => {
    if (!config || starting) return;
    const urls = startUrls(mode, url, listText);
    const first = urls[0];
    const store = useApp.getState();
    if (first === undefined || first === "") {
      store.notify("error", "Enter a URL to crawl.");
      return;
    }
    setStarting(true);
    // The button is disabled while the start is under way, which takes the focus from it: it gets it back if the start ends here.
    const from = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    try {
      const folder = await proposedFolder(settings?.crawlDirectory);
      const path = await platform.pickNewCrawlPath(first, folder, recent.length > 0 ? recent : (settings?.recent ?? []));
      if (path === null) return;
      const info = await api.createCrawl(path, { ...config, start_urls: urls, mode: { kind: mode } });
      // Shown as a crawl that has not run yet until the start is taken: a
      // refused start ("busy") must not leave the workspace saying "running".
      store.attachCrawl(info.handle, info.path, "finished", info.config.start_urls[0] ?? null);
      await store.startRun(info.handle);
    } catch (e) {
      useApp.getState().reportError(e);
    } finally {
      setStarting(false);
      requestAnimationFrame(() => {
        if (from?.isConnected && (document.activeElement === document.body || document.activeElement === null)) from.focus();
      });
    }
  };

  // The configuration is not kept across restarts: the last crawl's, read from its file, is offered instead.
  const lastCrawl = recent[0];
  const takeLastCrawl = async () => {
    if (!lastCrawl) return;
    try {
      const info = await api.openCrawl(lastCrawl.path);
      void api.closeCrawl(info.handle).catch(() => {});
      const earlier = fromEarlierCrawl(info.config);
      setConfig(info.config);
      setMode(earlier.mode);
      setUrl(earlier.url);
      setListText(earlier.listText);
      useApp.getState().notify("info", `Using the configuration of the last crawl (${lastCrawl.domain !== "" ? lastCrawl.domain : fileName(lastCrawl.path)}).`);
      // Its button goes: the focus goes on to the address it filled in.
      requestAnimationFrame(() => document.querySelector<HTMLElement>(earlier.mode === "spider" ? '[data-focus-id="site-address"]' : "textarea")?.focus());
    } catch (e) {
      useApp.getState().reportError(e);
    }
  };

  const openSaved = async () => {
    try {
      const path = await platform.pickCrawlFile();
      if (path !== null) await useApp.getState().openCrawl(path);
    } catch (e) {
      useApp.getState().reportError(e);
    }
  };

  const forget = async (path: string) => {
    try {
      await api.forgetRecent(path);
      setRecent((list) => list.filter((r) => r.path !== path));
    } catch {
      // The row stays; nothing is shown.
    }
  };

  const startLabel = starting ? "Starting…" : "Start crawl";

  return (
    <div className="flex min-h-0 flex-1">
      <nav aria-label="Main" className="flex w-56 shrink-0 flex-col gap-1 border-r border-line bg-surface p-3">
        <div className="mb-3 px-2 text-sm font-semibold">Pagewick</div>
        <button type="button" className="nav-item" aria-current="page">
          New crawl
        </button>
        <button type="button" className="nav-item" data-focus-id="nav-schedules" onClick={() => setScreen("settings")}>
          Scheduled crawls
        </button>
        <button type="button" className="nav-item" data-focus-id="nav-settings" onClick={() => setScreen("settings")}>
          Settings
        </button>
      </nav>
      <main className="min-w-0 flex-1 overflow-y-auto">
        <div className="mx-auto max-w-4xl px-8 py-10">
          <h1 className="text-lg font-medium">New crawl</h1>
          <p className="mt-1 text-muted">Enter a site to spider it, or paste a list of URLs to audit exactly those.</p>

          <div className="card mt-6 p-4">
            <div className="mb-3 flex items-center gap-3">
              <Segmented value={mode} options={MODES} onChange={setMode} label="Crawl mode" />
              <span className="text-xs text-muted">
                {mode === "spider" ? "Follows links within the site." : "One URL per line; nothing else is fetched."}
              </span>
            </div>
            {mode === "spider" ? (
              <div className="flex gap-2">
                <input
                  ref={urlField}
                  data-focus-id="site-address"
                  aria-label="Site address"
                  className="field h-9 text-[13px]"
                  placeholder="example.com"
                  value={url}
                  onChange={(e) => setUrl(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") void start();
                  }}
                />
                <button type="button" className="btn btn-primary h-9" disabled={starting} onClick={() => void start()}>
                  {startLabel}
                </button>
              </div>
            ) : (
              <div className="flex flex-col gap-2">
                <textarea
                  aria-label="URLs to audit"
                  className="field h-32 resize-none font-mono text-[11px]"
                  placeholder={"https://example.com/\nhttps://example.com/about"}
                  value={listText}
                  onChange={(e) => setListText(e.target.value)}
                />
                <div>
                  <button type="button" className="btn btn-primary" disabled={starting} onClick={() => void start()}>
                    {startLabel}
                  </button>
                </div>
              </div>
            )}
          </div>

          <div className="mt-4 flex items-center justify-between">
            <div className="flex items-center gap-2">
              <button type="button" className="btn btn-ghost" onClick={() => setShowConfig((v) => !v)}>
                {showConfig ? "Hide configuration" : "Configure"}
              </button>
              {lastCrawl && edited === null && settings && (
                <button type="button" className="btn btn-quiet" title={lastCrawl.path} onClick={() => void takeLastCrawl()}>
                  Use the last crawl’s configuration
                </button>
              )}
            </div>
            <button type="button" className="btn btn-ghost" data-focus-id="open-saved" onClick={() => void openSaved()}>
              Open a saved crawl…
            </button>
          </div>

          {showConfig && config && (
            <div className="mt-4 border-t border-line pt-6">
              <ConfigForm config={config} onChange={setConfig} />
            </div>
          )}

          <section className="mt-10" aria-labelledby="recent-title">
            <h2 id="recent-title" className="section-title mb-2">
              Recent crawls
            </h2>
            {recent.length === 0 ? (
              <p className="text-xs text-muted">Nothing yet. Finished crawls are saved as .crawl files and listed here.</p>
            ) : (
              <table className="card w-full border-separate border-spacing-0 text-xs">
                <thead>
                  <tr className="text-left text-[11px] text-muted">
                    <th className="border-b border-line px-3 py-2 font-medium">Site</th>
                    <th className="border-b border-line px-3 py-2 text-right font-medium">URLs</th>
                    <th className="border-b border-line px-3 py-2 text-right font-medium">Issues</th>
                    <th className="border-b border-line px-3 py-2 font-medium">Finished</th>
                    <th className="w-8 border-b border-line px-3 py-2">
                      <span className="sr-only">Remove</span>
                    </th>
                  </tr>
                </thead>
                <tbody>
                  {recent.map((r) => (
                    <tr key={r.path} className="hover:bg-subtle">
                      <td className="px-3 py-1.5">
                        <button
                          type="button"
                          className="flex max-w-full min-w-0 items-baseline gap-2 text-left hover:underline"
                          title={r.path}
                          data-focus-id={`recent:${r.path}`}
                          onClick={() => void useApp.getState().openCrawl(r.path)}
                        >
                          <span className="truncate font-medium">{r.domain !== "" ? r.domain : r.path}</span>{" "}
                          {/* Crawls of one site differ by their file. */}
                          {r.domain !== "" && <span className="truncate text-muted">{fileName(r.path)}</span>}
                        </button>
                      </td>
                      <td className="px-3 py-1.5 text-right tabular-nums">{formatNumber(r.urlCount)}</td>
                      <td className="px-3 py-1.5 text-right tabular-nums">{formatNumber(r.issueCount)}</td>
                      <td className="px-3 py-1.5 text-muted">
                        {formatDate(r.finishedAt)}
                        {/* A partial crawl must not pass for a whole one. */}
                        {r.partial && (
                          <span className="ml-2 text-warn" data-testid="recent-partial">
                            {partialLabel(r.partial)} · {formatNumber(r.urlsLeft ?? 0)} left
                          </span>
                        )}
                      </td>
                      <td className="px-3 py-1.5 text-right">
                        <button
                          type="button"
                          className="text-faint hover:text-danger"
                          title="Remove from this list"
                          aria-label="Remove from this list"
                          onClick={() => void forget(r.path)}
                        >
                          <span aria-hidden="true">✕</span>
                        </button>
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </section>
        </div>
      </main>
    </div>
  );
}
