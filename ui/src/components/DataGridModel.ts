// The data grid's logic without a DOM: the page cache, sorting, selection,
// the addresses to copy and the column widths.
import type { ColumnDef, Row, RowUrl, Sort } from "../ipc/api";

export const PAGE_SIZE = 200;
export const ROW_HEIGHT = 26;
export const DEFAULT_WIDTH = 180;
// Rows drawn beyond the screen each way; every one of them is laid out again
// on each frame of a fast scroll, so only a few.
export const OVERSCAN = 6;
/** Row elements reused as the view scrolls: more than a tall screen's rows plus the overscan. */
export const SLOTS = 256;
/** Pages asked for at once while scrolling; an answer asks for what is on screen then. */
export const MAX_IN_FLIGHT = 2;
export const MIN_WIDTH = 60;

/** A search of blanks only is no search. */
export function searchParam(search: string): string | null {
  const t = search.trim();
  return t === "" ? null : t;
}

/**
 * The view key names what the grid shows; the data version is kept apart so
 * that a tick refetches the cached pages in place instead of starting over.
 */
export function viewKey(parts: {
  handle: string;
  tab: string;
  filter: string | null;
  search: string;
  rule: string | null;
  sort: Sort | null;
}): string {
  return [parts.handle, parts.tab, parts.filter ?? "", parts.search, parts.rule ?? "", parts.sort?.column ?? "", parts.sort?.dir ?? ""].join("|");
}

export function queryKey(view: string, version: number): string {
  return `${view}|${version}`;
}

export function pageOf(index: number): number {
  return Math.floor(index / PAGE_SIZE);
}

/** Page indexes that rows first..last (inclusive) fall into. */
export function pagesFor(first: number, last: number): number[] {
  if (last < first) return [];
  const out: number[] = [];
  for (let p = pageOf(first); p <= pageOf(last); p++) out.push(p);
  return out;
}

/**
 * Pages of one query. Answers carry the key they were asked under; one for a
 * key that is no longer current is refused. After a data-version tick the old
 * pages stay readable as stale until their fresh copy arrives, so rows do not
 * blink while a crawl runs.
 */
export class PageCache {
  private key_: string;
  private readonly pages = new Map<number, Row[]>();
  private stale = new Map<number, Row[]>();
  /** Each page's row URLs, kept with its rows (fresh or stale). */
  private readonly urls = new Map<number, readonly RowUrl[]>();
  private readonly inFlight = new Set<number>();

  constructor(key: string) {
    this.key_ = key;
  }

  get key(): string {
    return this.key_;
  }

  /** A new query: everything goes. */
  reset(key: string) {
    this.key_ = key;
    this.pages.clear();
    this.stale.clear();
    this.urls.clear();
    this.inFlight.clear();
  }

  /** Same view, fresh data: cached pages become stale and are asked for again. */
  refresh(key: string) {
    this.key_ = key;
    for (const [p, rows] of this.pages) this.stale.set(p, rows);
    this.pages.clear();
    this.inFlight.clear();
  }

  /** Marks the page in flight and answers true when it must be requested. */
  begin(page: number): boolean {
    if (this.pages.has(page) || this.inFlight.has(page)) return false;
    this.inFlight.add(page);
    return true;
  }

  fill(key: string, page: number, rows: Row[], urls: readonly RowUrl[] = []): boolean {
    if (key !== this.key_) return false;
    this.inFlight.delete(page);
    this.pages.set(page, rows);
    this.urls.set(page, urls);
    this.stale.delete(page);
    return true;
  }

  fail(key: string, page: number): boolean {
    if (key !== this.key_) return false;
    this.inFlight.delete(page);
    return true;
  }

  has(page: number): boolean {
    return this.pages.has(page);
  }

  inFlightCount(): number {
    return this.inFlight.size;
  }

  isInFlight(page: number): boolean {
    return this.inFlight.has(page);
  }

  /** The row at an index, fresh or stale, or undefined while its page is missing. */
  row(index: number): Row | undefined {
    const p = pageOf(index);
    const rows = this.pages.get(p) ?? this.stale.get(p);
    return rows?.[index - p * PAGE_SIZE];
  }

  /** The URL the row at an index is about, or undefined while its page is missing. */
  rowUrl(index: number): RowUrl | undefined {
    const p = pageOf(index);
    return this.urls.get(p)?.[index - p * PAGE_SIZE];
  }
}

/**
 * The sort a view starts with when another view's sort comes along: kept
 * only when the view is known to have its column (its columns from an
 * earlier answer); otherwise dropped, so no request asks for a column the
 * view may lack.
 */
export function carriedSort(sort: Sort | null, columns: ReadonlySet<string> | undefined): Sort | null {
  if (sort === null || columns === undefined) return null;
  return columns.has(sort.column) ? sort : null;
}

/** asc → desc → none on the sorted column; any other column starts ascending. */
export function toggleSort(sort: Sort | null, column: string): Sort | null {
  if (!sort || sort.column !== column) return { column, dir: "asc" };
  if (sort.dir === "asc") return { column, dir: "desc" };
  return null;
}

export interface Selection {
  /** Selected row indexes in the order they were added. */
  rows: number[];
  anchor: number | null;
}

export function clickRow(sel: Selection, index: number, mods: { shift: boolean; toggle: boolean }): Selection {
  if (mods.shift && sel.anchor !== null) {
    const lo = Math.min(sel.anchor, index);
    const hi = Math.max(sel.anchor, index);
    const rows: number[] = [];
    for (let i = lo; i <= hi; i++) rows.push(i);
    return { rows, anchor: sel.anchor };
  }
  if (mods.toggle) {
    const rows = sel.rows.includes(index) ? sel.rows.filter((r) => r !== index) : [...sel.rows, index];
    return { rows, anchor: index };
  }
  return { rows: [index], anchor: index };
}

/** The column a row shows its address in: the first "url" or "source" (a link's source). */
export function addressColumn(columns: readonly Pick<ColumnDef, "id">[]): number {
  return columns.findIndex((c) => c.id === "url" || c.id === "source");
}

/** The addresses the selected rows are about, in selection order. */
export function addressesOf(selection: readonly number[], urlAt: (i: number) => RowUrl | undefined): string[] {
  const out: string[] = [];
  for (const i of selection) {
    const url = urlAt(i)?.url;
    if (typeof url === "string") out.push(url);
  }
  return out;
}

export function copyLabel(n: number): string {
  return n === 1 ? "Copy URL" : `Copy ${n} URLs`;
}

export function copiedNotice(n: number): string {
  return `Copied ${n} URL${n === 1 ? "" : "s"}.`;
}

/** The id of the URL a row is about; null while its page is missing or when the crawl holds no such URL. */
export function urlIdOf(url: RowUrl | undefined): number | null {
  return typeof url?.id === "number" ? url.id : null;
}

export function widthFor(col: ColumnDef): number {
  if (col.id === "url" || col.id === "source" || col.id === "destination") return 420;
  if (col.id === "title" || col.id === "meta_description") return 320;
  if (col.type === "number") return 110;
  if (col.type === "bool") return 100;
  return DEFAULT_WIDTH;
}

const CELL_PADDING = 8;
const BAR_TOP = 8;
const BAR_HEIGHT = 10;

/**
 * The placeholder bars beneath the rows, as backgrounds of one layer: in each
 * visible column a bar three quarters of the cell's inner width, repeated
 * once per row height.
 */
export function placeholderBars(layout: readonly { width: number; column: Pick<ColumnDef, "type"> }[]) {
  const bar = `linear-gradient(transparent ${BAR_TOP}px, rgb(var(--c-line)) ${BAR_TOP}px, rgb(var(--c-line)) ${BAR_TOP + BAR_HEIGHT}px, transparent ${BAR_TOP + BAR_HEIGHT}px)`;
  const images: string[] = [];
  const sizes: string[] = [];
  const positions: string[] = [];
  let left = 0;
  for (const { width, column } of layout) {
    const size = Math.round(Math.max(0, width - 2 * CELL_PADDING) * 0.75);
    // On the side the cell's text will stand: numbers are set flush right.
    const x = column.type === "number" ? left + width - CELL_PADDING - size : left + CELL_PADDING;
    images.push(bar);
    sizes.push(`${size}px ${ROW_HEIGHT}px`);
    positions.push(`${x}px 0`);
    left += width;
  }
  return {
    backgroundImage: images.join(", "),
    backgroundSize: sizes.join(", "),
    backgroundPosition: positions.join(", "),
    backgroundRepeat: "repeat-y",
  };
}

/** Pixels of columns drawn beyond each side of the view. */
export const COLUMN_OVERSCAN = 240;

/**
 * The columns a row draws: those that reach into the view, widened by the
 * overscan, and the space left of the first of them. A view of no width
 * (not measured yet) draws them all.
 */
export function columnWindow(widths: readonly number[], scrollLeft: number, viewWidth: number): { first: number; last: number; offset: number } {
  if (widths.length === 0) return { first: 0, last: -1, offset: 0 };
  if (viewWidth <= 0) return { first: 0, last: widths.length - 1, offset: 0 };
  const from = scrollLeft - COLUMN_OVERSCAN;
  const to = scrollLeft + viewWidth + COLUMN_OVERSCAN;
  let first = -1;
  let last = -1;
  let offset = 0;
  let left = 0;
  for (let i = 0; i < widths.length; i++) {
    const right = left + (widths[i] ?? 0);
    if (right > from && left < to) {
      if (first < 0) {
        first = i;
        offset = left;
      }
      last = i;
    }
    left = right;
  }
  // Scrolled past every column (the view is wider than the table): the last one.
  if (first < 0) return { first: widths.length - 1, last: widths.length - 1, offset: left - (widths[widths.length - 1] ?? 0) };
  return { first, last, offset };
}

export function resized(width: number, delta: number): number {
  return Math.max(MIN_WIDTH, width + delta);
}

/**
 * The columns a view hides: those hidden by default, except where the user
 * showed or hid a column of this view by hand (`choice`, by column id).
 */
export function hiddenColumns(columns: readonly ColumnDef[], choice: Readonly<Record<string, boolean>> = {}): Set<string> {
  return new Set(columns.filter((c) => !(choice[c.id] ?? c.defaultVisible)).map((c) => c.id));
}

/**
 * The visible columns in the order drawn: the row's address (the first "url"
 * or "source" column) leads, frozen at the left, so the row keeps saying
 * which URL it is about however far the other columns scroll.
 */
export function drawnOrder<C extends Pick<ColumnDef, "id">>(visible: readonly C[]): { columns: C[]; frozen: boolean } {
  const at = addressColumn(visible);
  if (at < 0) return { columns: [...visible], frozen: false };
  return { columns: [visible[at]!, ...visible.slice(0, at), ...visible.slice(at + 1)], frozen: true };
}

/**
 * The columns a row draws when the first one is frozen: the window of
 * `columnWindow`, and, once that has scrolled past the first column, the
 * first column drawn ahead of it (`lead`); `offset` is then the space between
 * the frozen column and the window's first column.
 */
export function frozenWindow(
  widths: readonly number[],
  scrollLeft: number,
  viewWidth: number,
  frozen: boolean,
): { first: number; last: number; offset: number; lead: boolean } {
  const win = columnWindow(widths, scrollLeft, viewWidth);
  if (!frozen || win.first <= 0) return { ...win, lead: false };
  return { ...win, offset: win.offset - (widths[0] ?? 0), lead: true };
}

/** A refusal of a sort column the new tab does not have. */
export function isUnknownSort(message: string): boolean {
  return message.startsWith("unknown sort column");
}
