import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";

vi.mock("../src/ipc/transport", () => import("./fakeShell"));
// The grid is drawn and clicked through; a loaded machine needs more than the default 5 s.
vi.setConfig({ testTimeout: 60_000 });

import { answer, calls, resetShell } from "./fakeShell";
import { DataGrid, type DataGridProps } from "../src/components/DataGrid";
import { viewKey } from "../src/components/DataGridModel";
import { initialState, useApp } from "../src/store/app";
import type { ColumnDef, QuerySpec, RowPage } from "../src/ipc/api";

// jsdom lays nothing out: give the scroll area a size and a no-op observer so
// the virtualiser draws the first rows.
const sizes = { offsetHeight: 520, offsetWidth: 1000, clientHeight: 520, clientWidth: 1000 };
const saved: Record<string, PropertyDescriptor | undefined> = {};
beforeAll(() => {
  for (const [k, v] of Object.entries(sizes)) {
    saved[k] = Object.getOwnPropertyDescriptor(HTMLElement.prototype, k);
    Object.defineProperty(HTMLElement.prototype, k, { configurable: true, get: () => v });
  }
  globalThis.ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
});
afterAll(() => {
  for (const [k, d] of Object.entries(saved)) if (d) Object.defineProperty(HTMLElement.prototype, k, d);
});

const columns: ColumnDef[] = [
  { id: "id", label: "ID", type: "number", defaultVisible: false },
  { id: "url", label: "Address", type: "text", defaultVisible: true },
  { id: "title", label: "Title", type: "text", defaultVisible: true },
];

function pageOf(spec: QuerySpec, total: number, tag = ""): RowPage {
  const rows = [];
  const rowUrls = [];
  for (let i = spec.offset; i < Math.min(total, spec.offset + spec.limit); i++) {
    rows.push([i + 1, `https://a.test/${tag}${i}`, `Title ${i}`]);
    rowUrls.push({ id: i + 1, url: `https://a.test/${tag}${i}` });
  }
  return { columns, rows, total, rowUrls };
}

const specs = () => calls.filter((c) => c.cmd === "query_urls").map((c) => c.args?.spec as QuerySpec);

function grid(props: Partial<DataGridProps> = {}) {
  const p: DataGridProps = { handle: "crawl-1", tab: "internal", filter: null, search: "", version: 0, rule: null, onSelect: () => {}, ...props };
  return { p, ...render(<DataGrid {...p} />) };
}

beforeEach(() => {
  resetShell();
  useApp.setState({ ...initialState });
});

describe("DataGrid", () => {
  it("asks for 200-row pages, trims the search, and shows the command's count", async () => {
    answer("query_urls", (a) => pageOf(a?.spec as QuerySpec, 1000));
    grid({ search: "   " });
    await screen.findByText("1,000 rows");
    expect(specs()[0]).toEqual({ tab: "internal", filter: null, search: null, sort: null, offset: 0, limit: 200 });
    expect(screen.getByText("https://a.test/0")).toBeInTheDocument();
    // The hidden-by-default id column is not drawn.
    expect(screen.queryByRole("columnheader", { name: "ID" })).toBeNull();
    expect(screen.getByRole("button", { name: "Columns (2/3)" })).toBeInTheDocument();
  });

  it("a data-version tick refetches in place and keeps the selection and the hidden columns", async () => {
    answer("query_urls", (a) => pageOf(a?.spec as QuerySpec, 50));
    const { p, rerender } = grid();
    await screen.findByText("50 rows");
    fireEvent.click(screen.getByRole("button", { name: "Columns (2/3)" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Title" }));
    fireEvent.click(screen.getByText("https://a.test/3"));
    await screen.findByText("50 rows · 1 selected");
    answer("query_urls", (a) => pageOf(a?.spec as QuerySpec, 60, "v"));
    rerender(<DataGrid {...p} version={1} />);
    await screen.findByText("60 rows · 1 selected");
    await screen.findByText("https://a.test/v3");
    expect(screen.queryByRole("columnheader", { name: "Title" })).toBeNull();
    expect(specs()).toHaveLength(2);
  });

  it("a new view drops the selection and tells the pane so; a tick keeps both", async () => {
    answer("query_urls", (a) => pageOf(a?.spec as QuerySpec, 50));
    const chosen: [number | null, string | null][] = [];
    const { p, rerender } = grid({ onSelect: (id, address) => chosen.push([id, address]) });
    await screen.findByText("50 rows");
    fireEvent.click(screen.getByText("https://a.test/3"));
    await screen.findByText("50 rows · 1 selected");
    expect(chosen).toEqual([[4, "https://a.test/3"]]);
    rerender(<DataGrid {...p} onSelect={(id, address) => chosen.push([id, address])} version={1} />);
    await screen.findByText("50 rows · 1 selected");
    rerender(<DataGrid {...p} onSelect={(id, address) => chosen.push([id, address])} version={1} search="page" />);
    await screen.findByText("50 rows");
    expect(chosen).toEqual([[4, "https://a.test/3"], [null, null]]);
  });

  it("a tick with the refresh's figures of its view takes the first page and the count from them, no others", async () => {
    answer("query_urls", (a) => pageOf(a?.spec as QuerySpec, 50));
    const { p, rerender } = grid();
    await screen.findByText("50 rows");
    const view = viewKey({ handle: "crawl-1", tab: "internal", filter: null, search: "", rule: null, sort: null });
    const spec = { tab: "internal", filter: null, search: null, sort: null, offset: 0, limit: 200 } as QuerySpec;
    const read = { version: 1, view, figures: { tab: "internal" as const, filters: [], page: pageOf(spec, 64, "r") } };
    // Read later than the refresh, a page asked for now would count more rows.
    answer("query_urls", (a) => pageOf(a?.spec as QuerySpec, 70, "late"));
    rerender(<DataGrid {...p} version={1} read={read} />);
    await screen.findByText("64 rows");
    await screen.findByText("https://a.test/r3");
    expect(specs()).toHaveLength(1);
    // Figures of another view, or of another version, are not this grid's.
    rerender(<DataGrid {...p} version={2} read={{ ...read, version: 2, view: view.replace("internal", "external") }} />);
    await screen.findByText("70 rows");
    expect(specs()).toHaveLength(2);
  });

  it("keeps the columns and the sort chosen for each tab when the grid is drawn anew, the address column frozen first", async () => {
    answer("query_urls", (a) => pageOf(a?.spec as QuerySpec, 50));
    const first = grid();
    await screen.findByText("50 rows");
    fireEvent.click(screen.getByRole("button", { name: "Columns (2/3)" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Title" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "ID" }));
    fireEvent.click(screen.getByRole("button", { name: "Address" }));
    await waitFor(() => expect(specs().at(-1)?.sort).toEqual({ column: "url", dir: "asc" }));
    first.unmount();

    // As after the visualisation and back: a fresh grid of the same tab, its sort asked for from the first request.
    const asked = specs().length;
    const again = grid();
    await screen.findByText("Columns (2/3)");
    const heads = () => screen.getAllByRole("columnheader").map((h) => h.textContent);
    expect(heads()).toEqual(["Address ↑", "ID"]);
    expect(specs().slice(asked).map((s) => s.sort)).toEqual([{ column: "url", dir: "asc" }]);
    expect(screen.getAllByRole("columnheader")[0]).toHaveClass("frozen");
    // Another tab keeps its own defaults.
    again.rerender(<DataGrid {...again.p} tab="external" />);
    await waitFor(() => expect(heads()).toEqual(["Address", "Title"]));
  });

  it("a new view starts over and drops an answer that belongs to the old one", async () => {
    let release!: () => void;
    answer("query_urls", (a) => {
      const spec = a?.spec as QuerySpec;
      if (spec.tab === "internal") return new Promise((r) => (release = () => r(pageOf(spec, 999, "old"))));
      return pageOf(spec, 7, "ext");
    });
    const { p, rerender } = grid();
    rerender(<DataGrid {...p} tab="external" />);
    await screen.findByText("7 rows");
    await act(async () => release());
    expect(screen.getByText("7 rows")).toBeInTheDocument();
    expect(screen.queryByText("https://a.test/old0")).toBeNull();
  });

  it("drops a sort the new tab lacks before it asks, and keeps one a known tab has", async () => {
    answer("query_urls", (a) => {
      const spec = a?.spec as QuerySpec;
      if (spec.tab === "links" && spec.sort?.column === "title") throw { code: "invalid", message: "unknown sort column 'title'" };
      return pageOf(spec, 5);
    });
    const { p, rerender } = grid();
    await screen.findByText("5 rows");
    fireEvent.click(screen.getByRole("button", { name: "Title" }));
    await waitFor(() => expect(specs().at(-1)?.sort).toEqual({ column: "title", dir: "asc" }));
    rerender(<DataGrid {...p} tab="links" />);
    await waitFor(() => expect(specs().at(-1)).toMatchObject({ tab: "links", sort: null }));
    await screen.findByText("5 rows");
    // Never asked with the sort the links tab was not known to have.
    expect(specs().filter((s) => s.tab === "links" && s.sort !== null)).toEqual([]);
    expect(useApp.getState().toast).toBeNull();
    // Back on a tab whose columns are known, a new sort is asked for as chosen.
    fireEvent.click(screen.getByRole("button", { name: "Address" }));
    await waitFor(() => expect(specs().at(-1)).toMatchObject({ tab: "links", sort: { column: "url", dir: "asc" } }));
    rerender(<DataGrid {...p} tab="internal" />);
    await waitFor(() => expect(specs().at(-1)).toMatchObject({ tab: "internal", sort: { column: "url", dir: "asc" } }));
  });

  it("a rule's view sorts by its headers like any tab", async () => {
    answer("query_issue_urls", () => ({ columns, rows: [[9, "https://a.test/x", "t"]], total: 1, rowUrls: [{ id: 9, url: "https://a.test/x" }] }));
    grid({ rule: "missing_title" });
    await screen.findByText("1 row");
    fireEvent.click(screen.getByRole("button", { name: "Address" }));
    await waitFor(() => expect(calls.at(-1)?.args).toMatchObject({ rule: "missing_title", sort: { column: "url", dir: "asc" } }));
    expect(await screen.findByRole("columnheader", { name: "Address ↑" })).toHaveAttribute("aria-sort", "ascending");
  });

  it("shows the empty state with the hint that fits", async () => {
    answer("query_urls", (a) => pageOf(a?.spec as QuerySpec, 0));
    const { p, rerender } = grid();
    await screen.findByText("No rows match this filter.");
    rerender(<DataGrid {...p} search="zzz" />);
    await screen.findByText("No rows match that search. Clear it to see everything on this tab.");
  });
});
