import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { api, type Cell, type ColumnDef, type Row, type Sort, type TabId } from "../ipc/api";
import { platform } from "../ipc/platform";
import { useApp } from "../store/app";
import { EmptyState, StatusPill, formatNumber } from "./ui";
import {
  MAX_IN_FLIGHT,
  OVERSCAN,
  PAGE_SIZE,
  columnWindow,
  PageCache,
  ROW_HEIGHT,
  SLOTS,
  addressesOf,
  clickRow,
  copiedNotice,
  copyLabel,
  hiddenByDefault,
  isUnknownSort,
  pageOf,
  pagesFor,
  placeholderBars,
  queryKey,
  resized,
  searchParam,
  toggleSort,
  urlIdOf,
  viewKey,
  widthFor,
  type Selection,
} from "./DataGridModel";

export interface DataGridProps {
  handle: string;
  tab: TabId;
  filter: string | null;
  search: string;
  version: number;
  rule: string | null;
  onSelect: (urlId: number | null) => void;
}

const NO_SELECTION: Selection = { rows: [], anchor: null };

export function GridCell({ column, value }: { column: ColumnDef; value: Cell }) {
  if (column.id === "status_code" && typeof value === "number") return <StatusPill code={value} />;
  if (column.type === "bool") {
    if (value === null) return <span className="text-muted">—</span>;
    const yes = value === true || value === 1;
    const tone = column.id === "indexable" ? (yes ? "text-yes" : "text-warn") : "";
    return <span className={tone}>{yes ? "Yes" : "No"}</span>;
  }
  if (value === null) return <span className="text-muted">—</span>;
  const text = column.type === "number" && typeof value === "number" ? formatNumber(value) : String(value);
  return (
    <span className="selectable block truncate" title={text.length > 40 ? text : undefined}>
      {text}
    </span>
  );
}

interface CellLayout {
  column: ColumnDef;
  /** The column's place in the answer's rows. */
  at: number;
  width: number;
  /** Its place among the visible columns, from 1. */
  colIndex: number;
}

type RowEvent = (index: number, e: ReactMouseEvent, menu: boolean) => void;

// Memoised: while scrolling, only rows that moved into view or whose page
// arrived are drawn again.
const GridRow = memo(function GridRow({
  index,
  top,
  row,
  selected,
  layout,
  offset,
  width,
  onRow,
}: {
  index: number;
  top: number;
  row: Row | undefined;
  selected: boolean;
  layout: readonly CellLayout[];
  /** The width of the columns left of the first drawn one. */
  offset: number;
  width: number;
  onRow: RowEvent;
}) {
  const loading = row === undefined;
  return (
    <div
      role="row"
      aria-rowindex={index + 2}
      aria-selected={selected}
      aria-busy={loading || undefined}
      data-index={index}
      className={`grid-row absolute left-0 flex ${index % 2 === 1 ? "odd" : ""}`}
      // Each row is laid out on its own: a row drawn or moved never makes the
      // browser lay out its neighbours or the whole grid again.
      style={{ top, height: ROW_HEIGHT, width, minWidth: "100%", contain: "strict" }}
      onClick={(e) => onRow(index, e, false)}
      onContextMenu={(e) => onRow(index, e, true)}
    >
      {row &&
        layout.map(({ column, at, width: w, colIndex }, i) => (
          <div
            key={column.id}
            role="gridcell"
            aria-colindex={colIndex}
            className={`flex shrink-0 items-center overflow-hidden px-2 ${column.type === "number" ? "justify-end tabular-nums" : ""}`}
            style={{ width: w, marginLeft: i === 0 ? offset : undefined }}
          >
            <GridCell column={column} value={row[at] ?? null} />
          </div>
        ))}
    </div>
  );
});

export function DataGrid({ handle, tab, filter, search, version, rule, onSelect }: DataGridProps) {
  const reportError = useApp((s) => s.reportError);
  const notify = useApp((s) => s.notify);
  const [columns, setColumns] = useState<ColumnDef[]>([]);
  const [hidden, setHidden] = useState<Set<string>>(() => new Set());
  const [widths, setWidths] = useState<Map<string, number>>(() => new Map());
  const [sort, setSort] = useState<Sort | null>(null);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(true);
  const [selection, setSelection] = useState<Selection>(NO_SELECTION);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [showPicker, setShowPicker] = useState(false);
  const [, setDrawn] = useState(0);
  const redraw = useCallback(() => setDrawn((n) => n + 1), []);

  const view = viewKey({ handle, tab, filter, search, rule, sort });
  const cache = useRef<PageCache>(new PageCache(""));
  const lastView = useRef<string | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const query = useRef({ handle, tab, filter, search, rule, sort });
  query.current = { handle, tab, filter, search, rule, sort };

  // While the view flies past (a fast scroll or a dragged scrollbar), asking
  // for every page it crosses would queue hundreds of requests whose answers
  // are off screen when they arrive. At most MAX_IN_FLIGHT pages are asked for
  // at a time; each answer asks for what is on screen by then.
  const wantVisible = useRef<() => void>(() => {});
  const loadPage = useCallback(
    (page: number, first: boolean) => {
      const c = cache.current;
      if (!first && c.inFlightCount() >= MAX_IN_FLIGHT) return;
      if (!c.begin(page)) return;
      const key = c.key;
      const q = query.current;
      const offset = page * PAGE_SIZE;
      const request = q.rule
        ? api.queryIssueUrls(q.handle, q.rule, offset, PAGE_SIZE)
        : api.queryUrls(q.handle, { tab: q.tab, filter: q.filter, search: searchParam(q.search), sort: q.sort, offset, limit: PAGE_SIZE });
      request.then(
        (answer) => {
          if (!c.fill(key, page, answer.rows)) return;
          if (first) {
            setColumns(answer.columns);
            setHidden(hiddenByDefault(answer.columns));
            setLoading(false);
          }
          setTotal(answer.total);
          const r = range.current;
          if (first || (page >= pageOf(r.firstRow) && page <= pageOf(r.lastRow))) redraw();
          wantVisible.current();
        },
        (e: unknown) => {
          if (!c.fail(key, page)) return;
          // A sort kept from another tab that this tab lacks is dropped quietly.
          if (q.sort && !q.rule && e instanceof Error && isUnknownSort(e.message)) {
            setSort(null);
            return;
          }
          reportError(e);
          if (first) setLoading(false);
        },
      );
    },
    [redraw, reportError],
  );

  const virtualizer = useVirtualizer({
    count: loading ? 0 : total,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
    paddingStart: ROW_HEIGHT,
    // Rows are drawn in React's own task after a scroll event instead of
    // being forced inside it, which halves the script time of a scrolled
    // frame; the overscan covers the frame they can trail a wheel by.
    useFlushSync: false,
    // Pages in view are asked for from the scroll event itself, a frame
    // before React draws the rows that show them.
    onChange: (instance) => {
      const shown = instance.getVirtualItems();
      const first = shown[0];
      const last = shown[shown.length - 1];
      if (first && last) for (const p of pagesFor(first.index, last.index)) loadPage(p, false);
    },
  });
  const items = virtualizer.getVirtualItems();
  const firstRow = items[0]?.index ?? 0;
  const lastRow = items[items.length - 1]?.index ?? -1;
  const range = useRef({ firstRow, lastRow });
  range.current = { firstRow, lastRow };

  // A new view starts over; a new data version only refetches in place.
  useLayoutEffect(() => {
    const key = queryKey(view, version);
    if (lastView.current !== view) {
      lastView.current = view;
      cache.current.reset(key);
      setSelection(NO_SELECTION);
      setMenu(null);
      setLoading(true);
      if (scroller.current) scroller.current.scrollTop = 0;
      loadPage(0, true);
    } else {
      cache.current.refresh(key);
      const r = range.current;
      const pages = pagesFor(r.firstRow, r.lastRow);
      if (pages.length === 0) pages.push(0);
      for (const p of pages) loadPage(p, false);
    }
  }, [view, version, loadPage]);

  wantVisible.current = () => {
    if (loading) return;
    const r = range.current;
    for (const p of pagesFor(r.firstRow, r.lastRow)) loadPage(p, false);
  };
  // Before the frame is painted, so a page's request leaves a frame earlier.
  useLayoutEffect(() => {
    wantVisible.current();
  }, [firstRow, lastRow, loading, loadPage]);

  const visible = useMemo(() => columns.filter((c) => !hidden.has(c.id)), [columns, hidden]);
  const widthOf = (c: ColumnDef) => widths.get(c.id) ?? widthFor(c);
  const rowWidth = visible.reduce((sum, c) => sum + widthOf(c), 0);
  const selected = useMemo(() => new Set(selection.rows), [selection]);
  const layout = useMemo<CellLayout[]>(
    () => visible.map((c, i) => ({ column: c, at: columns.indexOf(c), width: widths.get(c.id) ?? widthFor(c), colIndex: i + 1 })),
    [visible, columns, widths],
  );
  // Rows draw only the columns that reach into the view: a page that arrives
  // or a row that scrolls in builds a third of the cells of a wide tab.
  const [pane, setPane] = useState({ left: 0, width: 0 });
  const hasRows = !loading && total > 0;
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!hasRows || !el) return;
    const measure = () => setPane((v) => (v.left === el.scrollLeft && v.width === el.clientWidth ? v : { left: el.scrollLeft, width: el.clientWidth }));
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [hasRows]);
  const onScroll = () => {
    const el = scroller.current;
    if (el && el.scrollLeft !== pane.left) setPane({ left: el.scrollLeft, width: el.clientWidth });
  };
  const win = columnWindow(
    layout.map((l) => l.width),
    pane.left,
    pane.width,
  );
  const drawn = useMemo(() => layout.slice(win.first, win.last + 1), [layout, win.first, win.last]);
  const bars = useMemo(() => placeholderBars(layout), [layout]);
  const waiting = items.some((item) => cache.current.row(item.index) === undefined);

  const onRowClick = (index: number, e: ReactMouseEvent) => {
    setSelection((sel) => clickRow(sel, index, { shift: e.shiftKey, toggle: e.metaKey || e.ctrlKey }));
    onSelect(urlIdOf(cache.current.row(index), columns));
  };

  const onContextMenu = (index: number, e: ReactMouseEvent) => {
    e.preventDefault();
    if (!selected.has(index)) onRowClick(index, e);
    setMenu({ x: e.clientX, y: e.clientY });
  };
  // One stable handler for every row, reading this render's state through a ref.
  const rowEvent = useRef<RowEvent>(() => {});
  rowEvent.current = (index, e, menu) => (menu ? onContextMenu(index, e) : onRowClick(index, e));
  const onRow = useCallback<RowEvent>((index, e, menu) => rowEvent.current(index, e, menu), []);

  const startResize = (col: ColumnDef, e: ReactMouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const startX = e.clientX;
    const startWidth = widthOf(col);
    const move = (ev: MouseEvent) => {
      setWidths((m) => new Map(m).set(col.id, resized(startWidth, ev.clientX - startX)));
    };
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };

  const addresses = menu ? addressesOf(selection.rows, columns, (i) => cache.current.row(i)) : [];
  const copy = async () => {
    setMenu(null);
    try {
      await navigator.clipboard.writeText(addresses.join("\n"));
      notify("info", copiedNotice(addresses.length));
    } catch {
      // A clipboard that refuses shows nothing.
    }
  };
  const openInBrowser = async () => {
    setMenu(null);
    const url = addresses[0];
    if (url === undefined) return;
    try {
      await platform.openExternal(url);
    } catch (e) {
      reportError(e);
    }
  };

  let body;
  if (loading) {
    body = <div className="flex flex-1 items-center justify-center text-muted">Loading…</div>;
  } else if (total === 0) {
    body = (
      <EmptyState
        title="Nothing here"
        hint={search !== "" ? "No rows match that search. Clear it to see everything on this tab." : "No rows match this filter."}
      />
    );
  } else {
    body = (
      <div
        ref={scroller}
        className="min-h-0 flex-1 overflow-auto bg-surface"
        style={{ willChange: "scroll-position" }}
        data-testid="grid-scroller"
        onScroll={onScroll}
      >
        <div
          role="grid"
          aria-rowcount={total + 1}
          aria-colcount={visible.length}
          aria-multiselectable="true"
          className="text-grid relative"
          style={{ height: virtualizer.getTotalSize(), width: rowWidth, minWidth: "100%" }}
        >
          <div role="row" aria-rowindex={1} className="table-head flex" style={{ height: ROW_HEIGHT, width: rowWidth, minWidth: "100%" }}>
            {visible.map((c) => (
              <div
                key={c.id}
                role="columnheader"
                aria-sort={sort?.column === c.id ? (sort.dir === "asc" ? "ascending" : "descending") : undefined}
                className="relative flex shrink-0 items-center border-r border-line"
                style={{ width: widthOf(c) }}
              >
                <button
                  type="button"
                  className={`h-full min-w-0 flex-1 truncate px-2 text-left ${c.type === "number" ? "text-right" : ""}`}
                  title={c.label}
                  onClick={() => setSort((s) => toggleSort(s, c.id))}
                >
                  {c.label}
                  {sort?.column === c.id ? (sort.dir === "asc" ? " ↑" : " ↓") : ""}
                </button>
                <div
                  aria-hidden="true"
                  className="absolute top-0 right-0 h-full w-1 cursor-col-resize hover:bg-accent"
                  onMouseDown={(e) => startResize(c, e)}
                />
              </div>
            ))}
          </div>
          {waiting && items[0] && (
            <div
              aria-hidden="true"
              className="pointer-events-none absolute left-0 animate-pulse"
              style={{ top: items[0].start, height: items.length * ROW_HEIGHT, width: rowWidth, ...bars }}
            />
          )}
          {items.map((item) => (
            <GridRow
              // Keyed by screen slot, not by row: a row scrolled in takes over the
              // elements of one scrolled out instead of building its own.
              key={items.length <= SLOTS ? item.index % SLOTS : item.index}
              index={item.index}
              top={item.start}
              row={cache.current.row(item.index)}
              selected={selected.has(item.index)}
              layout={drawn}
              offset={win.offset}
              width={rowWidth}
              onRow={onRow}
            />
          ))}
        </div>
      </div>
    );
  }

  return (
    <div className="relative flex min-h-0 flex-1 flex-col bg-surface" onMouseDown={() => setMenu(null)}>
      <div className="flex h-7 shrink-0 items-center gap-2 border-b border-line px-3 text-[11px] text-muted">
        <span className="tabular-nums" data-testid="grid-status">
          {formatNumber(total)} rows{selection.rows.length > 0 ? ` · ${formatNumber(selection.rows.length)} selected` : ""}
        </span>
        <button type="button" className="btn btn-quiet ml-auto h-6" aria-expanded={showPicker} onClick={() => setShowPicker((v) => !v)}>
          Columns ({visible.length}/{columns.length})
        </button>
      </div>
      {showPicker && (
        <div className="grid max-h-40 shrink-0 grid-cols-4 gap-x-4 gap-y-1 overflow-auto border-b border-line px-3 py-2 text-xs" aria-label="Columns">
          {columns.map((c) => (
            <label key={c.id} className="flex items-center gap-1.5 truncate">
              <input
                type="checkbox"
                checked={!hidden.has(c.id)}
                onChange={() =>
                  setHidden((h) => {
                    const next = new Set(h);
                    if (next.has(c.id)) next.delete(c.id);
                    else next.add(c.id);
                    return next;
                  })
                }
              />
              <span className="truncate">{c.label}</span>
            </label>
          ))}
        </div>
      )}
      {body}
      {menu && (
        <div
          role="menu"
          className="fixed z-50 min-w-44 rounded border border-line bg-surface py-1 text-xs shadow-lg"
          style={{ left: menu.x, top: menu.y }}
          onMouseDown={(e) => e.stopPropagation()}
          onClick={(e) => e.stopPropagation()}
        >
          <button
            type="button"
            role="menuitem"
            className="block w-full px-3 py-1.5 text-left hover:bg-subtle disabled:opacity-40"
            disabled={addresses.length === 0}
            onClick={() => void copy()}
          >
            {copyLabel(addresses.length)}
          </button>
          <button
            type="button"
            role="menuitem"
            className="block w-full px-3 py-1.5 text-left hover:bg-subtle disabled:opacity-40"
            disabled={addresses.length !== 1}
            onClick={() => void openInBrowser()}
          >
            Open in browser
          </button>
        </div>
      )}
    </div>
  );
}
