import { useEffect, useState } from "react";
import { api, type LinkRow, type UrlDetail } from "../ipc/api";
import { useApp } from "../store/app";
import { EmptyState, RuleExplanation, StatusPill, cellText, formatNumber, useLatest } from "./ui";
import { HtmlText } from "./DetailPaneHtml";

export interface DetailPaneProps {
  handle: string;
  urlId: number | null;
  /** The chosen row's address when the crawl holds no URL of it (a sitemap nothing linked to). */
  address?: string | null;
  onClose: () => void;
}

type InnerTab = "overview" | "inlinks" | "outlinks" | "images" | "redirects" | "issues" | "html";

export const TABS: readonly { id: InnerTab; label: string; count: (d: UrlDetail) => number | null }[] = [
  { id: "overview", label: "Overview", count: () => null },
  { id: "inlinks", label: "Inlinks", count: (d) => d.inlinksTotal },
  { id: "outlinks", label: "Outlinks", count: (d) => d.outlinksTotal },
  { id: "images", label: "Images", count: (d) => d.images.length },
  { id: "redirects", label: "Redirect Chain", count: (d) => d.redirectChain.length },
  { id: "issues", label: "Issues", count: (d) => d.issues.length },
  { id: "html", label: "Raw HTML", count: () => null },
];

export function DetailPane({ handle, urlId, address = null, onClose }: DetailPaneProps) {
  const reportError = useApp((s) => s.reportError);
  const [tab, setTab] = useState<InnerTab>("overview");
  const key = urlId === null ? null : `${handle}|${urlId}`;
  // Each answer carries the selection it was asked for: one for an older selection never shows.
  const [failed, setFailed] = useState<string | null>(null);
  const answer = useLatest(
    key,
    () => api.urlDetail(handle, urlId!).then((detail) => ({ key, detail })),
    (e) => {
      setFailed(key);
      reportError(e);
    },
  );
  const loading = key !== null && answer?.key !== key && failed !== key;
  // A failure keeps what was shown before, as every pane does.
  const detail = answer?.detail ?? null;

  // The stored HTML is fetched once per selected URL, the first time its tab is opened.
  const [htmlFor, setHtmlFor] = useState<string | null>(null);
  useEffect(() => {
    if (tab === "html" && key !== null && htmlFor !== key) setHtmlFor(key);
  }, [tab, key, htmlFor]);
  const htmlKey = htmlFor !== null && htmlFor === key ? key : null;
  const html = useLatest(
    htmlKey,
    () => api.storedHtml(handle, urlId!).then((text) => ({ key: htmlKey, text })),
    reportError,
  );

  if (urlId === null) {
    return (
      <div className="flex h-full items-center justify-center bg-surface px-4 text-center text-[12px] text-muted" data-testid="detail-pane">
        {address === null ? "Select a row to see its details." : `${address} is not among this crawl's URLs: the row holds all there is about it.`}
      </div>
    );
  }

  return (
    <div className="flex h-full min-h-0 flex-col bg-surface" data-testid="detail-pane">
      <div className="flex h-8 shrink-0 items-stretch border-b border-line px-2">
        <div
          className="flex items-stretch"
          role="tablist"
          aria-label="URL details"
          onKeyDown={(e) => {
            // Tabs pattern: one Tab stop, the arrows (and Home/End) choose the tab.
            const at = TABS.findIndex((t) => t.id === tab);
            const next = e.key === "ArrowRight" ? at + 1 : e.key === "ArrowLeft" ? at - 1 : e.key === "Home" ? 0 : e.key === "End" ? TABS.length - 1 : null;
            if (next === null) return;
            e.preventDefault();
            const t = TABS[(next + TABS.length) % TABS.length];
            if (!t) return;
            setTab(t.id);
            e.currentTarget.querySelector<HTMLElement>(`[data-tab="${t.id}"]`)?.focus();
          }}
        >
        {TABS.map((t) => {
          const count = detail && !loading ? t.count(detail) : null;
          const active = t.id === tab;
          return (
            <button
              key={t.id}
              role="tab"
              data-tab={t.id}
              aria-selected={active}
              tabIndex={active ? 0 : -1}
              onClick={() => setTab(t.id)}
              className={`-mb-px border-b-2 px-2 text-[11px] font-medium ${
                active ? "border-fg text-fg" : "border-transparent text-muted hover:text-fg"
              }`}
            >
              {t.label}
              {count !== null && count > 0 && <span className="ml-1 tabular-nums">{formatNumber(count)}</span>}
            </button>
          );
        })}
        </div>
        <div className="flex-1" />
        <button className="btn btn-quiet my-auto h-6 px-2" title="Collapse" aria-label="Collapse" onClick={onClose}>
          ✕
        </button>
      </div>
      <div className="min-h-0 flex-1 overflow-auto" role="tabpanel" tabIndex={0}>
        {loading ? (
          <Loading />
        ) : !detail ? null : (
          <Content tab={tab} detail={detail} html={html?.key === key ? html.text : undefined} />
        )}
      </div>
    </div>
  );
}

function Loading() {
  return <div className="p-3 text-[12px] text-muted">Loading…</div>;
}

function Content({ tab, detail, html }: { tab: InnerTab; detail: UrlDetail; html: string | null | undefined }) {
  switch (tab) {
    case "overview":
      return <Overview detail={detail} />;
    case "inlinks":
      // An image's inlinks are the pages embedding it: their alt texts tell more than anchors.
      return <LinkTable rows={detail.inlinks} total={detail.inlinksTotal} text={detail.inlinksKind === "image" ? "alt" : "anchor"} />;
    case "outlinks":
      return <LinkTable rows={detail.outlinks} total={detail.outlinksTotal} text="anchor" />;
    case "images":
      return <LinkTable rows={detail.images} total={detail.images.length} text="alt" />;
    case "redirects":
      return <Redirects detail={detail} />;
    case "issues":
      return <Issues detail={detail} />;
    case "html":
      if (!detail.hasStoredHtml)
        return (
          <EmptyState
            title="No stored HTML"
            hint="Turn on “Store HTML” in the crawl configuration to keep response bodies in the crawl file."
          />
        );
      if (html === undefined) return <Loading />;
      if (html === null)
        return (
          <EmptyState
            title="No stored HTML"
            hint="Turn on “Store HTML” in the crawl configuration to keep response bodies in the crawl file."
          />
        );
      return <HtmlText text={html} />;
  }
}

function Overview({ detail }: { detail: UrlDetail }) {
  const row = detail.row;
  if (row === null) return <EmptyState title="No data for this URL." />;
  const entries = detail.columns
    .map((c, i) => [c.label, row[i], c] as const)
    .filter(([, v]) => v !== null && v !== undefined && v !== "")
    .map(([label, v, c]) => [label, cellText(v, c)] as const);
  return (
    <dl className="grid grid-cols-[minmax(140px,max-content)_minmax(0,1fr)] gap-x-4 gap-y-0.5 p-3 text-[12px]">
      {entries.map(([label, value], i) => (
        <div key={i} className="contents">
          <dt className="text-muted">{label}</dt>
          <dd className="selectable m-0 truncate" title={value}>
            {value}
          </dd>
        </div>
      ))}
    </dl>
  );
}

export function LinkTable({ rows, total, text }: { rows: readonly LinkRow[]; total: number; text: "anchor" | "alt" }) {
  if (rows.length === 0) return <EmptyState title="None." />;
  return (
    <div className="text-[11px]">
      {total > rows.length && (
        <div className="px-3 py-1.5 text-muted">
          Showing the first {formatNumber(rows.length)} of {formatNumber(total)}.
        </div>
      )}
      <table className="w-full table-fixed border-collapse">
        <thead className="table-head text-fg/80">
          <tr>
            <th className="px-3 py-1 text-left font-medium">Address</th>
            <th className="px-3 py-1 text-left font-medium">{text === "anchor" ? "Anchor Text" : "Alt Text"}</th>
            <th className="w-20 px-3 py-1 text-left font-medium">Status</th>
            <th className="w-24 px-3 py-1 text-left font-medium">Position</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={i} className="border-b border-line">
              <td className="selectable truncate px-3 py-1" title={r.url}>
                {r.url}
              </td>
              <td className="selectable truncate px-3 py-1">
                {text === "anchor" ? (
                  r.anchorText ? (
                    r.anchorText
                  ) : (
                    <span className="italic text-muted">{r.altText ? `alt: ${r.altText}` : "empty"}</span>
                  )
                ) : r.altText ? (
                  r.altText
                ) : (
                  <span className="italic text-warn">missing</span>
                )}
              </td>
              <td className="px-3 py-1">
                <StatusPill code={r.statusCode} />
              </td>
              <td className="truncate px-3 py-1 text-muted">
                {r.nofollow ? "nofollow · " : ""}
                {r.position ?? "—"}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function Redirects({ detail }: { detail: UrlDetail }) {
  if (detail.redirectChain.length === 0) return <EmptyState title="This URL does not redirect." />;
  // Where the chain ended: the status the last hop's URL answered, absent
  // after a loop, a chain too long or a failed hop.
  const at = detail.columns.findIndex((c) => c.id === "final_status_code");
  const final = at >= 0 && detail.row ? detail.row[at] : null;
  return (
    <ol className="m-0 list-none space-y-1 p-3 text-[12px]">
      {detail.redirectChain.map((h, i) => (
        <li key={i} className="flex items-center gap-2">
          <span className="w-6 text-right tabular-nums text-muted">{h.hop}.</span>
          <StatusPill code={h.statusCode} />
          <span className="selectable truncate">{h.url}</span>
        </li>
      ))}
      <li className="flex items-center gap-2">
        <span className="w-6" />
        <span className="text-muted">Final status</span>
        {typeof final === "number" ? <StatusPill code={final} /> : <span className="text-muted">none</span>}
      </li>
    </ol>
  );
}

function Issues({ detail }: { detail: UrlDetail }) {
  if (detail.issues.length === 0) return <EmptyState title="No issues on this URL." />;
  return (
    <ul className="m-0 list-none space-y-3 p-3 text-[12px]">
      {detail.issues.map((issue, i) => (
        <li key={i}>
          <RuleExplanation
            severity={issue.severity}
            name={issue.name}
            detail={issue.detailText}
            description={issue.description}
            howToFix={issue.howToFix}
          />
        </li>
      ))}
    </ul>
  );
}
