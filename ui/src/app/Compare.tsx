import { useEffect, useId, useRef, useState } from "react";
import { api, type Cell, type CompareSection, type ComparisonInfo, type SectionPage } from "../ipc/api";
import { platform } from "../ipc/platform";
import { useApp } from "../store/app";
import { EmptyState, ScreenHeader, cellText, formatNumber } from "../components/ui";

const PAGE = 500;

const fileName = (path: string) => path.slice(path.lastIndexOf("/") + 1);

/**
 * A comparison cell as the grid would show it: the Issue column by the rule's
 * name (its id when the catalogue does not know it), Indexability as Yes/No,
 * numbers in the locale's form.
 */
export function compareCellText(column: string, value: Cell, ruleNames: ReadonlyMap<string, string>): string {
  if (column === "Issue" && typeof value === "string") return ruleNames.get(value) ?? value;
  if (column === "Indexability") return cellText(value, { id: "indexable", type: "bool" });
  if (column === "Type" && typeof value === "string") return value.charAt(0).toUpperCase() + value.slice(1);
  return cellText(value, { id: "", type: typeof value === "number" ? "number" : "text" });
}

function FilePicker({ label, path, onPick, focusId }: { label: string; path: string | null; onPick: (path: string) => void; focusId?: string }) {
  const reportError = useApp((s) => s.reportError);
  const pick = async () => {
    try {
      const chosen = await platform.pickCrawlFile("Choose a crawl");
      if (chosen !== null) onPick(chosen);
    } catch (e) {
      reportError(e);
    }
  };
  const id = useId();
  return (
    <div className="min-w-0 flex-1">
      <span className="label" id={`${id}-label`}>
        {label}
      </span>
      {/* Named by its label and its own text ("Before Choose a .crawl file…"): a name that left out the visible text misled speech input. */}
      <button
        id={`${id}-button`}
        className={`field truncate text-left ${path ? "" : "text-muted"}`}
        title={path ?? undefined}
        aria-labelledby={`${id}-label ${id}-button`}
        data-focus-id={focusId}
        onClick={pick}
      >
        {path ? fileName(path) : "Choose a .crawl file…"}
      </button>
    </div>
  );
}

export function Compare() {
  const storePath = useApp((s) => s.path);
  const setScreen = useApp((s) => s.setScreen);
  const reportError = useApp((s) => s.reportError);
  const [before, setBefore] = useState<string | null>(null);
  const [after, setAfter] = useState<string | null>(storePath);
  const [info, setInfo] = useState<ComparisonInfo | null>(null);
  const [section, setSection] = useState<CompareSection | null>(null);
  const [page, setPage] = useState<SectionPage | null>(null);
  const [busy, setBusy] = useState(false);
  // The comparison and section a page answer must still match; a late answer for a section the user
  // left, or for a comparison replaced since (the native side releases older ones), is dropped.
  const shown = useRef("");
  const [ruleNames, setRuleNames] = useState<ReadonlyMap<string, string>>(() => new Map());
  useEffect(() => {
    let live = true;
    api.rules().then(
      (rules) => live && setRuleNames(new Map(rules.map((r) => [r.id, r.name]))),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const compare = async () => {
    if (!before || !after) return;
    setBusy(true);
    try {
      const next = await api.compareCrawls(before, after);
      shown.current = "";
      setInfo(next);
      setSection(null);
      setPage(null);
    } catch (e) {
      reportError(e);
    } finally {
      setBusy(false);
    }
  };

  const open = async (id: CompareSection) => {
    if (!info) return;
    const key = `${info.handle}|${id}`;
    shown.current = key;
    setSection(id);
    try {
      const answer = await api.queryComparison(info.handle, id, 0, PAGE);
      if (shown.current === key) setPage(answer);
    } catch (e) {
      if (shown.current === key) reportError(e);
    }
  };

  const pageShown = page && page.section === section ? page : null;

  return (
    <div className="flex h-full min-h-0 flex-col bg-canvas">
      <ScreenHeader title="Compare crawls" onBack={() => setScreen("workspace")} />
      <div className="flex shrink-0 items-end gap-3 border-b border-line bg-surface px-4 py-3">
        <FilePicker label="Before" path={before} onPick={setBefore} focusId="compare-before" />
        <FilePicker label="After" path={after} onPick={setAfter} />
        <button className="btn btn-primary" disabled={!before || !after || busy} onClick={compare}>
          {busy ? "Comparing…" : "Compare"}
        </button>
      </div>
      {!info ? (
        <div className="flex min-h-0 flex-1">
          <EmptyState
            title="Choose two crawls of the same site"
            hint="The comparison matches URLs across both files, so it works best on crawls of the same site taken at different times."
          />
        </div>
      ) : (
        <div className="flex min-h-0 flex-1">
          <nav className="w-64 shrink-0 overflow-auto border-r border-line bg-surface py-1" aria-label="Sections">
            {info.sections.map((s) => {
              const active = s.section === section;
              return (
                <button
                  key={s.section}
                  aria-current={active ? "true" : undefined}
                  onClick={() => open(s.section)}
                  // Sections without differences are dimmed by colour, not opacity, so they stay readable.
                  className={`flex w-full items-center gap-2 border-l-2 px-3 py-1.5 text-left text-[12px] hover:bg-subtle ${
                    active ? "border-fg bg-subtle font-medium" : "border-transparent"
                  } ${s.count === 0 && !active ? "text-muted" : ""}`}
                >
                  <span className="flex-1 truncate">{s.label}</span>
                  <span className="tabular-nums">{formatNumber(s.count)}</span>
                </button>
              );
            })}
            {info.sections.some((s) => s.section === "uncheckedIssues") && (
              <p className="m-0 px-3 py-2 text-[11px] text-muted" data-testid="unchecked-note">
                Issues on URLs, links or images that the newer crawl did not check (not crawled, or left out by its
                scope or depth) are not counted as resolved: they are listed under “Not Checked in the Newer Crawl”.
              </p>
            )}
          </nav>
          <div className="min-w-0 flex-1 overflow-auto bg-surface" tabIndex={0} aria-label="Differences">
            {section === null ? (
              <EmptyState title="Pick a section on the left." />
            ) : !pageShown ? (
              <div className="p-3 text-[12px] text-muted">Loading…</div>
            ) : pageShown.rows.length === 0 ? (
              <EmptyState title="No differences in this section." />
            ) : (
              <SectionTable page={pageShown} ruleNames={ruleNames} />
            )}
          </div>
        </div>
      )}
    </div>
  );
}

function SectionTable({ page, ruleNames }: { page: SectionPage; ruleNames: ReadonlyMap<string, string> }) {
  return (
    <div className="text-[11px]">
      <table className="w-full table-fixed border-collapse">
        <thead className="table-head text-fg/80">
          <tr>
            {page.columns.map((c, i) => (
              <th key={i} className="px-3 py-1 text-left font-semibold">
                {c}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {page.rows.map((row, r) => (
            <tr key={r} className={r % 2 === 1 ? "bg-subtle/50" : undefined}>
              {row.map((cell, c) => {
                const text = compareCellText(page.columns[c] ?? "", cell, ruleNames);
                return (
                  <td key={c} className="selectable truncate px-3 py-1" title={cell === null ? undefined : text}>
                    {cell === null ? <span className="text-muted">—</span> : text}
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
      {page.total > page.rows.length && (
        <div className="px-3 py-2 text-muted">
          Showing the first {formatNumber(page.rows.length)} of {formatNumber(page.total)}.
        </div>
      )}
    </div>
  );
}
