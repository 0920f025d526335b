import { describe, expect, it } from "vitest";
import {
  PAGE_SIZE,
  PageCache,
  addressesOf,
  clickRow,
  columnWindow,
  copiedNotice,
  copyLabel,
  drawnOrder,
  frozenWindow,
  hiddenColumns,
  pagesFor,
  placeholderBars,
  resized,
  searchParam,
  toggleSort,
  urlIdOf,
  viewKey,
  widthFor,
  type Selection,
} from "../src/components/DataGridModel";
import type { ColumnDef, RowUrl } from "../src/ipc/api";

const col = (id: string, type: ColumnDef["type"] = "text", defaultVisible = true): ColumnDef => ({ id, label: id, type, defaultVisible });

describe("page cache", () => {
  it("requests a page once while it is in flight or cached", () => {
    const c = new PageCache("k1");
    expect(c.begin(3)).toBe(true);
    expect(c.begin(3)).toBe(false);
    expect(c.fill("k1", 3, [[1]])).toBe(true);
    expect(c.begin(3)).toBe(false);
    expect(c.row(600)).toEqual([1]);
  });

  it("refuses answers of an older key", () => {
    const c = new PageCache("k1");
    c.begin(0);
    c.reset("k2");
    expect(c.fill("k1", 0, [["old"]])).toBe(false);
    expect(c.row(0)).toBeUndefined();
    expect(c.begin(0)).toBe(true);
  });

  it("a failed page is asked for again", () => {
    const c = new PageCache("k");
    c.begin(1);
    expect(c.fail("k", 1)).toBe(true);
    expect(c.begin(1)).toBe(true);
  });

  it("a data tick keeps the old rows readable until the fresh page replaces them", () => {
    const c = new PageCache("v|1");
    c.begin(0);
    c.fill("v|1", 0, [["a"], ["b"]]);
    c.refresh("v|2");
    expect(c.row(1)).toEqual(["b"]);
    expect(c.has(0)).toBe(false);
    expect(c.begin(0)).toBe(true);
    expect(c.fill("v|1", 0, [["late"]])).toBe(false);
    c.fill("v|2", 0, [["a2"], ["b2"]]);
    expect(c.row(1)).toEqual(["b2"]);
  });

  const ranges = [
    { first: 0, last: 45, pages: [0] },
    { first: 180, last: 230, pages: [0, 1] },
    { first: 99_950, last: 99_999, pages: [499] },
    { first: 0, last: -1, pages: [] },
  ];
  it.each(ranges)("rows $first..$last fall into pages $pages", ({ first, last, pages }) => expect(pagesFor(first, last)).toEqual(pages));
});

describe("sorting", () => {
  it("cycles asc, desc, none; another column starts ascending", () => {
    const a = toggleSort(null, "url");
    expect(a).toEqual({ column: "url", dir: "asc" });
    const b = toggleSort(a, "url");
    expect(b).toEqual({ column: "url", dir: "desc" });
    expect(toggleSort(b, "url")).toBeNull();
    expect(toggleSort(b, "title")).toEqual({ column: "title", dir: "asc" });
  });
  it("the view key names handle, tab, filter, search, rule and sort", () => {
    expect(viewKey({ handle: "crawl-1", tab: "internal", filter: null, search: " a ", rule: null, sort: { column: "url", dir: "desc" } })).toBe(
      "crawl-1|internal|| a ||url|desc",
    );
  });
});

describe("selection", () => {
  const none: Selection = { rows: [], anchor: null };
  const cases = [
    { name: "plain click", sel: { rows: [1, 2], anchor: 1 }, index: 5, mods: { shift: false, toggle: false }, rows: [5], anchor: 5 },
    { name: "shift without anchor", sel: none, index: 4, mods: { shift: true, toggle: false }, rows: [4], anchor: 4 },
    { name: "shift range upwards", sel: { rows: [6], anchor: 6 }, index: 3, mods: { shift: true, toggle: false }, rows: [3, 4, 5, 6], anchor: 6 },
    { name: "toggle adds", sel: { rows: [1], anchor: 1 }, index: 4, mods: { shift: false, toggle: true }, rows: [1, 4], anchor: 4 },
    { name: "toggle removes", sel: { rows: [1, 4], anchor: 4 }, index: 1, mods: { shift: false, toggle: true }, rows: [4], anchor: 1 },
  ];
  it.each(cases)("$name", ({ sel, index, mods, rows, anchor }) => expect(clickRow(sel, index, mods)).toEqual({ rows, anchor }));
});

describe("addresses to copy", () => {
  const urls: RowUrl[] = [
    { id: 1, url: "https://a.test/" },
    { id: 2, url: "https://a.test/b" },
    { id: null, url: null },
  ];
  const at = (i: number) => urls[i];
  it("takes each row's URL in selection order, skipping rows without one or not loaded", () => {
    expect(addressesOf([1, 0, 2, 7], at)).toEqual(["https://a.test/b", "https://a.test/"]);
  });
  it("names the count", () => {
    expect([copyLabel(0), copyLabel(1), copyLabel(3)]).toEqual(["Copy 0 URLs", "Copy URL", "Copy 3 URLs"]);
    expect([copiedNotice(1), copiedNotice(2)]).toEqual(["Copied 1 URL.", "Copied 2 URLs."]);
  });
  it("the URL id is the row URL's, whatever the columns", () => {
    expect(urlIdOf({ id: 7, url: "u" })).toBe(7);
    expect(urlIdOf({ id: null, url: "https://a.test/sitemap.xml" })).toBeNull();
    expect(urlIdOf(undefined)).toBeNull();
  });
  it("a page's row URLs stay with its rows through a refresh", () => {
    const c = new PageCache("v|1");
    c.begin(0);
    c.fill("v|1", 0, [["a"]], [{ id: 5, url: "https://a.test/a" }]);
    c.refresh("v|2");
    expect(c.rowUrl(0)).toEqual({ id: 5, url: "https://a.test/a" });
    c.fill("v|2", 0, [["b"]], [{ id: 6, url: "https://a.test/b" }]);
    expect(c.rowUrl(0)?.id).toBe(6);
    expect(c.rowUrl(PAGE_SIZE)).toBeUndefined();
  });
});

describe("columns and cells", () => {
  const widths = [
    { c: col("url"), w: 420 },
    { c: col("destination"), w: 420 },
    { c: col("meta_description"), w: 320 },
    { c: col("depth", "number"), w: 110 },
    { c: col("nofollow", "bool"), w: 100 },
    { c: col("canonical"), w: 180 },
  ];
  it.each(widths)("width of $c.id", ({ c, w }) => expect(widthFor(c)).toBe(w));
  it("a column is never narrower than 60 px", () => {
    expect(resized(100, -80)).toBe(60);
    expect(resized(100, 25)).toBe(125);
  });
  it("a search of blanks is no search", () => {
    expect(searchParam("   ")).toBeNull();
    expect(searchParam(" x ")).toBe("x");
  });
});

describe("placeholder bars", () => {
  // One bar per visible column, three quarters of the cell's inner width (the
  // cell less 8 px padding each side), on the side the column's text stands.
  it.each([
    { name: "text then number", layout: [{ width: 420, type: "text" }, { width: 110, type: "number" }], sizes: ["303px 26px", "71px 26px"], positions: ["8px 0", "451px 0"] },
    { name: "a cell narrower than its padding", layout: [{ width: 10, type: "bool" }, { width: 180, type: "text" }], sizes: ["0px 26px", "123px 26px"], positions: ["8px 0", "18px 0"] },
    { name: "no columns", layout: [], sizes: [], positions: [] },
  ] as const)("$name", ({ layout, sizes, positions }) => {
    const bars = placeholderBars(layout.map((l) => ({ width: l.width, column: { type: l.type } })));
    expect(bars.backgroundSize).toBe(sizes.join(", "));
    expect(bars.backgroundPosition).toBe(positions.join(", "));
    expect(bars.backgroundImage.split("linear-gradient").length - 1).toBe(layout.length);
    expect(bars.backgroundRepeat).toBe("repeat-y");
  });
});

describe("columns drawn", () => {
  // Widths 420, 180, 110, 180, 100 (left edges 0, 420, 600, 710, 890) and an
  // overscan of 240 px each side.
  const widths = [420, 180, 110, 180, 100];
  it.each([
    { name: "not measured yet: all", left: 0, width: 0, want: { first: 0, last: 4, offset: 0 } },
    { name: "at the left edge", left: 0, width: 300, want: { first: 0, last: 1, offset: 0 } },
    { name: "scrolled right", left: 700, width: 200, want: { first: 1, last: 4, offset: 420 } },
    { name: "a column only in the overscan", left: 900, width: 100, want: { first: 2, last: 4, offset: 600 } },
    { name: "past every column", left: 2000, width: 100, want: { first: 4, last: 4, offset: 890 } },
  ])("$name", ({ left, width, want }) => {
    expect(columnWindow(widths, left, width)).toEqual(want);
  });
  it("has nothing to draw without columns", () => {
    expect(columnWindow([], 0, 500)).toEqual({ first: 0, last: -1, offset: 0 });
  });
});

describe("columns chosen by hand", () => {
  const cols = [col("id", "number", false), col("url"), col("title"), col("h1", "text", false)];
  it.each<{ name: string; choice?: Record<string, boolean>; hidden: string[] }>([
    { name: "no choice: the defaults", hidden: ["id", "h1"] },
    { name: "a hidden default shown", choice: { h1: true }, hidden: ["id"] },
    { name: "a shown default hidden", choice: { title: false }, hidden: ["id", "title", "h1"] },
    { name: "a choice for a column this view lacks", choice: { depth: true, url: false }, hidden: ["id", "url", "h1"] },
  ])("$name", ({ choice, hidden }) => {
    expect([...hiddenColumns(cols, choice)]).toEqual(hidden);
  });
});

describe("the frozen address column", () => {
  const ids = (list: { id: string }[]) => list.map((c) => c.id);
  it.each([
    { name: "already first", visible: ["url", "title"], order: ["url", "title"], frozen: true },
    { name: "moved ahead of a shown ID", visible: ["id", "url", "title"], order: ["url", "id", "title"], frozen: true },
    { name: "a link tab's source", visible: ["type", "source", "destination"], order: ["source", "type", "destination"], frozen: true },
    { name: "hidden: nothing frozen", visible: ["title", "status_code"], order: ["title", "status_code"], frozen: false },
  ])("$name", ({ visible, order, frozen }) => {
    const r = drawnOrder(visible.map((id) => col(id)));
    expect(ids(r.columns)).toEqual(order);
    expect(r.frozen).toBe(frozen);
  });

  // Widths 420, 180, 110, 180, 100 (left edges 0, 420, 600, 710, 890), overscan 240.
  const widths = [420, 180, 110, 180, 100];
  it.each([
    { name: "in view: drawn in its place", left: 0, width: 300, frozen: true, want: { first: 0, last: 1, offset: 0, lead: false } },
    { name: "scrolled past: drawn ahead, the gap after it", left: 900, width: 100, frozen: true, want: { first: 2, last: 4, offset: 180, lead: true } },
    { name: "not frozen: the plain window", left: 900, width: 100, frozen: false, want: { first: 2, last: 4, offset: 600, lead: false } },
  ])("$name", ({ left, width, frozen, want }) => {
    expect(frozenWindow(widths, left, width, frozen)).toEqual(want);
  });
});
