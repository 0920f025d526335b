import {
  memo,
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
} from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { api, type Cell, type ColumnDef, type Row, type RowPage, type RowUrl, type Sort, type TabId } from "../ipc/api";
import { platform } from "../ipc/platform";
import { isMacPlatform } from "../ipc/os";
import { useApp, type ReadFigures } from "../store/app";
import { EmptyState, StatusPill, cellText, formatNumber, plural } from "./ui";
import { useMenuKeys } from "./ui/useFocus";
import { EMPTY_KEY_STATE, HEADER, clampActive, gridKey, isModKey, rowsPerScreen, type GridKeyState } from "./DataGridKeys";
import {
  MAX_IN_FLIGHT,
  OVERSCAN,
  PAGE_SIZE,
  drawnOrder,
  frozenWindow,
  hiddenColumns,
  PageCache,
  ROW_HEIGHT,
  SLOTS,
  addressesOf,
  carriedSort,
  clickRow,
  copiedNotice,
  copyLabel,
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
} from "./DataGridModel";

export interface DataGridProps {
  handle: string;
  tab: TabId;
  filter: string | null;
  search: string;
  version: number;
  /**
   * The figures a refresh read with the summary: for the view (as viewKey
   * names it) and version they were read for, the first page and the row
   * count come from them, so the grid counts what the rest of the screen does.
   */
  read?: ReadFigures | null;
  rule: string | null;
  /** The URL the chosen row is about: its id (null when the crawl holds no such URL, or none is chosen) and address. */
  onSelect: (urlId: number | null, address: string | null) => void;
  /** Enter on a row: the workspace shows the detail pane. */
  onOpenDetail?: () => void;
  /** Told the sort and the visible columns whenever either changes: what "Current view" exports. */
  onViewChange?: (view: GridView) => void;
}

export interface GridView {
  sort: Sort | null;
  columns: string[];
}

/** Pixels the columns move sideways per Left/Right key. */
const SCROLL_X_STEP = 120;

export function GridCell({ column, value }: { column: ColumnDef; value: Cell }) {
  if ((column.id === "status_code" || column.id === "final_status_code") && typeof value === "number")
    return <StatusPill code={value} />;
  if (column.type === "bool") {
    if (value === null) return <span className="text-muted">—</span>;
    const yes = value === true || value === 1;
    const tone = column.id === "indexable" ? (yes ? "text-yes" : "text-warn") : "";
    return <span className={tone}>{yes ? "Yes" : "No"}</span>;
  }
  if (value === null) return <span className="text-muted">—</span>;
  const text = cellText(value, column);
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
  id,
  index,
  top,
  row,
  selected,
  active,
  layout,
  offset,
  gapAt,
  frozen,
  width,
  onRow,
}: {
  id: string;
  index: number;
  top: number;
  row: Row | undefined;
  selected: boolean;
  /** The row the keys move, marked while the grid has the focus. */
  active: boolean;
  layout: readonly CellLayout[];
  /** The width of the columns skipped before the drawn cell at `gapAt`. */
  offset: number;
  gapAt: number;
  /** The first cell is the frozen address column. */
  frozen: boolean;
  width: number;
  onRow: RowEvent;
}) {
  const loading = row === undefined;
  return (
    <div
      role="row"
      id={id}
      aria-rowindex={index + 2}
      aria-selected={selected}
      aria-busy={loading || undefined}
      data-index={index}
      className={`grid-row absolute left-0 flex ${index % 2 === 1 ? "odd" : ""} ${active ? "active" : ""}`}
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
            className={`flex shrink-0 items-center overflow-hidden px-2 ${column.type === "number" ? "justify-end tabular-nums" : ""} ${frozen && colIndex === 1 ? "frozen" : ""}`}
            style={{ width: w, marginLeft: i === gapAt ? offset : undefined }}
          >
            <GridCell column={column} value={row[at] ?? null} />
          </div>
        ))}
    </div>
  );
});

export function DataGrid({ handle, tab, filter, search, version, read = null, rule, onSelect, onOpenDetail, onViewChange }: DataGridProps) {
  const reportError = useApp((s) => s.reportError);
  const notify = useApp((s) => s.notify);
  // The columns of the last answered view, with the scope they belong to.
  const [shownColumns, setColumns] = useState<{ scope: string; list: ColumnDef[] }>({ scope: "", list: [] });
  const columns = shownColumns.list;
  const choice = useApp((s) => s.gridColumns[shownColumns.scope]);
  const widths = useApp((s) => s.gridWidths);
  const setColumnShown = useApp((s) => s.setColumnShown);
  const setColumnWidth = useApp((s) => s.setColumnWidth);
  const hidden = useMemo(() => hiddenColumns(columns, choice), [columns, choice]);
  // The sort belongs to the view it was chosen in (a tab, or any rule's view:
  // they share their columns). A sort carried into another view is kept only
  // when that view is known to have its column, and dropped before the
  // first request otherwise.
  const scope = rule !== null ? "rule" : tab;
  const columnsOf = useRef(new Map<string, Set<string>>());
  // A grid drawn anew (after the visualisation, another screen) goes on with the sort it had.
  const [sorted, setSorted] = useState<{ scope: string; sort: Sort | null }>(() => useApp.getState().gridSort ?? { scope, sort: null });
  const setGridSort = useApp((s) => s.setGridSort);
  useEffect(() => setGridSort(sorted), [sorted, setGridSort]);
  if (sorted.scope !== scope) {
    setSorted({ scope, sort: carriedSort(sorted.sort, columnsOf.current.get(scope)) });
  }
  const sort = sorted.scope === scope ? sorted.sort : carriedSort(sorted.sort, columnsOf.current.get(scope));
  const setSort = useCallback((next: (s: Sort | null) => Sort | null) => setSorted((v) => ({ scope: v.scope, sort: next(v.sort) })), []);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(true);
  const [nav, setNav] = useState<GridKeyState>(EMPTY_KEY_STATE);
  const selection = nav.selection;
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const gridId = useId();
  const rowId = (index: number) => `${gridId}-row-${index}`;
  const headId = (index: number) => `${gridId}-col-${index}`;
  const gridEl = useRef<HTMLDivElement>(null);
  const menuEl = useRef<HTMLDivElement>(null);
  /** A row reached by the keys whose page had not arrived: the detail pane follows it once it does. */
  const follow = useRef<number | null>(null);
  /**
   * A new view shows "Loading…" in place of the grid for a moment; a grid
   * that had the focus (a sort from the header row) takes it back when drawn.
   */
  const refocus = useRef(false);
  const gridRef = useCallback((el: HTMLDivElement | null) => {
    gridEl.current = el;
    if (el && refocus.current) {
      refocus.current = false;
      el.focus({ preventScroll: true });
    }
  }, []);
  const [showPicker, setShowPicker] = useState(false);
  const [, setDrawn] = useState(0);
  const redraw = useCallback(() => setDrawn((n) => n + 1), []);

  const view = viewKey({ handle, tab, filter, search, rule, sort });
  const cache = useRef<PageCache>(new PageCache(""));
  const lastView = useRef<string | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const query = useRef({ handle, tab, filter, search, rule, sort });
  query.current = { handle, tab, filter, search, rule, sort };
  // The refresh's page for this view, under the cache key it was read for.
  const readPage = useRef<{ key: string; page: RowPage } | null>(null);
  readPage.current = read && read.view === view ? { key: queryKey(view, read.version), page: read.figures.page } : null;

  // While the view flies past (a fast scroll or a dragged scrollbar), asking
  // for every page it crosses would queue hundreds of requests whose answers
  // are off screen when they arrive. At most MAX_IN_FLIGHT pages are asked for
  // at a time; each answer asks for what is on screen by then.
  const wantVisible = useRef<() => void>(() => {});
  const loadPage = useCallback(
    (page: number, first: boolean, urgent = false) => {
      const c = cache.current;
      if (!first && !urgent && c.inFlightCount() >= MAX_IN_FLIGHT) return;
      if (!c.begin(page)) return;
      const key = c.key;
      const q = query.current;
      const offset = page * PAGE_SIZE;
      const reading = readPage.current?.key === key ? readPage.current.page : null;
      const request =
        page === 0 && reading
          ? Promise.resolve(reading)
          : q.rule
            ? api.queryIssueUrls(q.handle, q.rule, offset, PAGE_SIZE, q.sort)
            : api.queryUrls(q.handle, { tab: q.tab, filter: q.filter, search: searchParam(q.search), sort: q.sort, offset, limit: PAGE_SIZE });
      request.then(
        (answer) => {
          if (!c.fill(key, page, answer.rows, answer.rowUrls)) return;
          if (first) {
            const of = q.rule !== null ? "rule" : q.tab;
            columnsOf.current.set(of, new Set(answer.columns.map((c) => c.id)));
            setColumns({ scope: of, list: answer.columns });
            setLoading(false);
          }
          // Read later than the refresh's page, another page does not change the count.
          if (!reading || answer === reading) setTotal(answer.total);
          const f = follow.current;
          if (f !== null && pageOf(f) === page) {
            follow.current = null;
            onSelectRef.current(urlIdOf(c.rowUrl(f)), c.rowUrl(f)?.url ?? null);
          }
          const r = range.current;
          if (first || (page >= pageOf(r.firstRow) && page <= pageOf(r.lastRow))) redraw();
          wantVisible.current();
        },
        (e: unknown) => {
          if (!c.fail(key, page)) return;
          // A sort this view lacks is dropped quietly (a safety net: one
          // carried from another view is dropped before it is asked for).
          if (q.sort && e instanceof Error && isUnknownSort(e.message)) {
            setSort(() => null);
            return;
          }
          reportError(e);
          if (first) setLoading(false);
        },
      );
    },
    [redraw, reportError, setSort],
  );

  const onSelectRef = useRef(onSelect);
  onSelectRef.current = onSelect;
  const selectUrl = (url: RowUrl | undefined) => onSelect(urlIdOf(url), url?.url ?? null);

  const virtualizer = useVirtualizer({
    count: loading ? 0 : total,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
    paddingStart: ROW_HEIGHT,
    // The sticky header covers the first row's height of the view: a row the keys reach stays below it.
    scrollPaddingStart: ROW_HEIGHT,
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
      // The selection goes with the old view, and so does what the pane shows
      // of it (a grid drawn afresh had none: its workspace cleared the pane).
      if (lastView.current !== null) onSelectRef.current(null, null);
      lastView.current = view;
      cache.current.reset(key);
      refocus.current = gridEl.current !== null && document.activeElement === gridEl.current;
      // The header row stays active, so Enter can go on turning the sort round.
      setNav((n) => ({ ...EMPTY_KEY_STATE, column: n.column, active: n.active === HEADER ? HEADER : null }));
      follow.current = null;
      setMenu(null);
      setLoading(true);
      if (scroller.current) scroller.current.scrollTop = 0;
      loadPage(0, true);
    } else {
      cache.current.refresh(key);
      const r = range.current;
      const pages = pagesFor(r.firstRow, r.lastRow);
      // The first page comes with the refresh's figures, and with it the count.
      if (pages.length === 0 || readPage.current?.key === key) pages.unshift(0);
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

  const { columns: visible, frozen } = useMemo(() => drawnOrder(columns.filter((c) => !hidden.has(c.id))), [columns, hidden]);
  const onView = useRef(onViewChange);
  onView.current = onViewChange;
  useEffect(() => {
    onView.current?.({ sort, columns: visible.map((c) => c.id) });
  }, [sort, visible]);
  const widthOf = (c: ColumnDef) => widths[c.id] ?? widthFor(c);
  const rowWidth = visible.reduce((sum, c) => sum + widthOf(c), 0);
  const selected = useMemo(() => new Set(selection.rows), [selection]);
  const layout = useMemo<CellLayout[]>(
    () => visible.map((c, i) => ({ column: c, at: columns.indexOf(c), width: widths[c.id] ?? widthFor(c), colIndex: i + 1 })),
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
  const win = frozenWindow(
    layout.map((l) => l.width),
    pane.left,
    pane.width,
    frozen,
  );
  const drawn = useMemo(() => {
    const cells = layout.slice(win.first, win.last + 1);
    return win.lead && layout[0] ? [layout[0], ...cells] : cells;
  }, [layout, win.first, win.last, win.lead]);
  const bars = useMemo(() => placeholderBars(layout), [layout]);
  const waiting = items.some((item) => cache.current.row(item.index) === undefined);
  // Named only while drawn: the active row may have scrolled out of the drawn window.
  const activeId =
    nav.active === HEADER ? (visible.length > 0 ? headId(Math.min(nav.column, visible.length - 1)) : undefined)
    : nav.active !== null && items.some((item) => item.index === nav.active) ? rowId(nav.active)
    : undefined;

  // A data tick may shrink the tab under the active row.
  const navShown = clampActive(nav, loading ? 0 : total);
  if (navShown !== nav && !loading) setNav(navShown);

  const onRowClick = (index: number, e: ReactMouseEvent) => {
    setNav((n) => ({ ...n, active: index, selection: clickRow(n.selection, index, { shift: e.shiftKey, toggle: e.metaKey || e.ctrlKey }) }));
    follow.current = null;
    selectUrl(cache.current.rowUrl(index));
  };

  const onContextMenu = (index: number, e: ReactMouseEvent) => {
    e.preventDefault();
    if (!selected.has(index)) onRowClick(index, e);
    setMenu({ x: e.clientX, y: e.clientY });
  };

  const closeMenu = useCallback(() => setMenu(null), []);
  const menuKeys = useMenuKeys(menuEl, menu !== null, "first", closeMenu, () => gridEl.current);

  /** Shows the row the keys reached: in view, its page asked for, in the detail pane. */
  const reach = (index: number, page: number) => {
    virtualizer.scrollToIndex(index, { align: "auto" });
    loadPage(page, false, true);
    const url = cache.current.rowUrl(index);
    follow.current = url === undefined ? index : null;
    selectUrl(url);
  };

  const onGridKey = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    // Keys on the header's own buttons (reached by a click) stay theirs.
    if (e.target !== e.currentTarget) return;
    const el = scroller.current;
    const screen = rowsPerScreen(el?.clientHeight ?? ROW_HEIGHT * 10, ROW_HEIGHT, ROW_HEIGHT);
    const r = gridKey(nav, { key: e.key, shift: e.shiftKey, alt: e.altKey, mod: isModKey(e, isMacPlatform()) }, total, screen, visible.length);
    if (!r.handled) return;
    e.preventDefault();
    setNav(r.state);
    const fx = r.effect;
    switch (fx.kind) {
      case "moved":
        if (r.state.active !== null) reach(r.state.active, fx.page);
        break;
      case "copy":
        void copy(addressesOf(r.state.selection.rows, (i) => cache.current.rowUrl(i)));
        break;
      case "menu": {
        const at = r.state.active ?? 0;
        if (r.state.selection !== nav.selection) selectUrl(cache.current.rowUrl(at));
        virtualizer.scrollToIndex(at, { align: "auto" });
        const box = document.getElementById(rowId(at))?.getBoundingClientRect() ?? el?.getBoundingClientRect();
        setMenu({ x: (box?.left ?? 0) + 24, y: box ? Math.min(box.bottom, window.innerHeight - 80) : 0 });
        break;
      }
      case "openDetail":
        if (r.state.active !== null) selectUrl(cache.current.rowUrl(r.state.active));
        onOpenDetail?.();
        break;
      case "scrollX":
        if (el) el.scrollLeft += fx.by * SCROLL_X_STEP;
        break;
      case "column": {
        const cell = document.getElementById(headId(fx.index));
        // The frozen column is always in view; the others scroll in under it, so their view starts at its right edge.
        if (el && cell && !(frozen && fx.index === 0)) {
          const covered = frozen && visible[0] ? widthOf(visible[0]) : 0;
          const left = cell.offsetLeft;
          if (left - covered < el.scrollLeft) el.scrollLeft = left - covered;
          else if (left + cell.offsetWidth > el.scrollLeft + el.clientWidth) el.scrollLeft = left + cell.offsetWidth - el.clientWidth;
        }
        break;
      }
      case "sort": {
        const c = visible[fx.index];
        if (c) setSort((s) => toggleSort(s, c.id));
        break;
      }
      case "none":
        break;
    }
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
      setColumnWidth(col.id, resized(startWidth, ev.clientX - startX));
    };
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };

  const addresses = menu ? addressesOf(selection.rows, (i) => cache.current.rowUrl(i)) : [];
  const copy = async (list: string[]) => {
    if (list.length === 0) return;
    try {
      await navigator.clipboard.writeText(list.join("\n"));
      notify("info", copiedNotice(list.length));
    } catch {
      // A clipboard that refuses shows nothing.
    }
  };
  const fromMenu = (action: () => Promise<void>) => {
    setMenu(null);
    gridEl.current?.focus();
    void action();
  };
  const openInBrowser = async () => {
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
          ref={gridRef}
          role="grid"
          // One stop for Tab: the keys move the active row inside it (it names the row it is on).
          tabIndex={0}
          aria-label="Rows"
          aria-activedescendant={activeId}
          aria-rowcount={total + 1}
          aria-colcount={visible.length}
          aria-multiselectable="true"
          className="text-grid grid-focus relative outline-none"
          onKeyDown={onGridKey}
          // The context-menu key and Shift+F10 also send a contextmenu event to the grid itself;
          // the grid's own menu answers them, not the platform's.
          onContextMenu={(e) => {
            if (e.target === e.currentTarget) e.preventDefault();
          }}
          style={{ height: virtualizer.getTotalSize(), width: rowWidth, minWidth: "100%" }}
        >
          <div role="row" aria-rowindex={1} className="table-head flex" style={{ height: ROW_HEIGHT, width: rowWidth, minWidth: "100%" }}>
            {visible.map((c, i) => (
              <div
                key={c.id}
                id={headId(i)}
                role="columnheader"
                aria-sort={sort?.column === c.id ? (sort.dir === "asc" ? "ascending" : "descending") : undefined}
                className={`${frozen && i === 0 ? "frozen" : "relative"} flex shrink-0 items-center border-r border-line ${nav.active === HEADER && nav.column === i ? "active" : ""}`}
                style={{ width: widthOf(c) }}
              >
                <button
                  type="button"
                  // Reached by the keys on the header row, not by Tab.
                  tabIndex={-1}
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
              id={rowId(item.index)}
              index={item.index}
              top={item.start}
              row={cache.current.row(item.index)}
              selected={selected.has(item.index)}
              active={item.index === nav.active}
              layout={drawn}
              offset={win.offset}
              gapAt={win.lead ? 1 : 0}
              frozen={frozen}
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
          {plural(total, "row")}{selection.rows.length > 0 ? ` · ${formatNumber(selection.rows.length)} selected` : ""}
        </span>
        <button type="button" className="btn btn-quiet ml-auto h-6" aria-expanded={showPicker} onClick={() => setShowPicker((v) => !v)}>
          Columns ({visible.length}/{columns.length})
        </button>
      </div>
      {showPicker && (
        <div className="grid max-h-40 shrink-0 grid-cols-4 gap-x-4 gap-y-1 overflow-auto border-b border-line px-3 py-2 text-xs" role="group" aria-label="Columns">
          {columns.map((c) => (
            // Only the text is cut short: a label that clipped its overflow cut the box's edges off too.
            <label key={c.id} className="flex min-w-0 items-center gap-1.5">
              <input
                type="checkbox"
                className="m-0 shrink-0"
                checked={!hidden.has(c.id)}
                onChange={() => setColumnShown(shownColumns.scope, c.id, hidden.has(c.id))}
              />
              <span className="truncate">{c.label}</span>
            </label>
          ))}
        </div>
      )}
      {body}
      {menu && (
        <div
          ref={menuEl}
          role="menu"
          aria-label="Row"
          tabIndex={-1}
          className="fixed z-50 min-w-44 rounded border border-line bg-surface py-1 text-xs shadow-lg outline-none"
          style={{ left: menu.x, top: menu.y }}
          onMouseDown={(e) => e.stopPropagation()}
          onClick={(e) => e.stopPropagation()}
          onKeyDown={menuKeys}
        >
          <button
            type="button"
            role="menuitem"
            className="menu-item block w-full px-3 py-1.5 text-left hover:bg-subtle disabled:opacity-40"
            disabled={addresses.length === 0}
            onClick={() => fromMenu(() => copy(addresses))}
          >
            {copyLabel(addresses.length)}
          </button>
          <button
            type="button"
            role="menuitem"
            className="menu-item block w-full px-3 py-1.5 text-left hover:bg-subtle disabled:opacity-40"
            disabled={addresses.length !== 1}
            onClick={() => fromMenu(openInBrowser)}
          >
            Open in browser
          </button>
        </div>
      )}
    </div>
  );
}
