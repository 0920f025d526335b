import { api, type FilterCount, type TabId } from "../ipc/api";
import { useApp } from "../store/app";
import { formatNumber, useLatest } from "./ui";
import { rovingKey } from "./ui/roving";

export const TABS: readonly { id: TabId; label: string }[] = [
  { id: "internal", label: "Internal" },
  { id: "external", label: "External" },
  { id: "responseCodes", label: "Response Codes" },
  { id: "pageTitles", label: "Page Titles" },
  { id: "metaDescription", label: "Meta Description" },
  { id: "h1", label: "H1" },
  { id: "h2", label: "H2" },
  { id: "images", label: "Images" },
  { id: "canonicals", label: "Canonicals" },
  { id: "directives", label: "Directives" },
  { id: "hreflang", label: "Hreflang" },
  { id: "pagination", label: "Pagination" },
  { id: "structuredData", label: "Structured Data" },
  { id: "sitemaps", label: "Sitemaps" },
  { id: "content", label: "Content" },
  { id: "url", label: "URL" },
  { id: "metaKeywords", label: "Meta Keywords" },
  { id: "links", label: "Links" },
  { id: "security", label: "Security" },
  { id: "customExtraction", label: "Custom Extraction" },
  { id: "customSearch", label: "Custom Search" },
  { id: "amp", label: "AMP" },
  { id: "accessibility", label: "Accessibility" },
  { id: "ai", label: "AI" },
  { id: "mobile", label: "Mobile" },
  { id: "javascript", label: "JavaScript" },
];

export interface TabRailProps {
  handle: string;
  tab: TabId;
  filter: string | null;
  version: number;
  /** The tab's counts read with the summary for this version, if any: taken instead of reading them again. */
  read?: readonly FilterCount[] | null;
  onChoose: (tab: TabId, filter: string | null) => void;
}

export function isFilterSelected(f: FilterCount, active: string | null): boolean {
  return active === null ? f.id === "all" : f.id === active;
}

export function TabRail({ handle, tab, filter, version, read = null, onChoose }: TabRailProps) {
  const reportError = useApp((s) => s.reportError);
  const info = useLatest(read ? null : `${handle}|${tab}|${version}`, () => api.tabInfo(handle, tab), reportError);
  // The list shown is replaced only when the answer for the active tab arrives.
  const filters = read ?? (info && info.tab === tab ? info.filters : null);
  return (
    <nav
      aria-label="Tabs"
      className="w-56 shrink-0 overflow-y-auto border-r border-line bg-surface py-2"
      // One Tab stop (the active tab) instead of one per tab and filter; the arrows go through them.
      onKeyDown={(e) => {
        const buttons = Array.from(e.currentTarget.querySelectorAll<HTMLButtonElement>("button"));
        const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
        const next = rovingKey(e.key, at, buttons.length);
        if (next === null) return;
        e.preventDefault();
        buttons[next]?.focus();
      }}
    >
      <ul>
        {TABS.map((t) => {
          const active = t.id === tab;
          return (
            <li key={t.id}>
              <button
                type="button"
                aria-current={active ? "page" : undefined}
                tabIndex={active ? 0 : -1}
                className={`relative block w-full px-4 py-1 text-left text-xs ${
                  active ? "bg-subtle font-medium text-fg" : "text-muted hover:bg-subtle hover:text-fg"
                }`}
                onClick={() => onChoose(t.id, null)}
              >
                {active && <span aria-hidden="true" className="absolute top-0 left-0 h-full w-0.5 bg-fg" />}
                {t.label}
              </button>
              {active && filters && (
                <ul aria-label={`${t.label} filters`} className="py-1">
                  {filters.map((f) => {
                    const sel = isFilterSelected(f, filter);
                    return (
                      <li key={f.id}>
                        <button
                          type="button"
                          aria-pressed={sel}
                          tabIndex={-1}
                          // An empty filter reads dimmer in the muted colour, not at half
                          // opacity, which would fall below a readable contrast.
                          className={`flex w-full items-center gap-2 py-0.5 pr-4 pl-7 text-left text-[11px] hover:text-fg ${
                            sel ? "font-medium text-fg" : f.count === 0 ? "text-muted" : "text-fg/90"
                          }`}
                          onClick={() => onChoose(tab, f.id === "all" ? null : f.id)}
                        >
                          <span className="min-w-0 flex-1 truncate" title={f.label}>
                            {f.label}
                          </span>
                          <span className="tabular-nums">{formatNumber(f.count)}</span>
                        </button>
                      </li>
                    );
                  })}
                </ul>
              )}
            </li>
          );
        })}
      </ul>
    </nav>
  );
}
