import { describe, expect, it } from "vitest";
import { EMPTY_KEY_STATE, clampActive, gridKey, rowsPerScreen, type GridKey, type GridKeyState } from "./DataGridKeys";
import { menuButtonKey, menuKey, trapTab } from "./ui/menuKeys";

const at = (active: number | null, rows: number[] = active === null || active < 0 ? [] : [active], anchor: number | null = active): GridKeyState => ({
  active,
  column: 2,
  selection: { rows, anchor },
});

interface Case {
  name: string;
  from: GridKeyState;
  key: GridKey;
  total?: number;
  screen?: number;
  columns?: number;
  column?: number;
  active: number | null;
  rows: number[];
  anchor?: number | null;
  effect: string;
  handled?: boolean;
}

// A grid of 1,000 rows showing 20 at a time unless a case says otherwise.
const cases: Case[] = [
  { name: "first arrow reaches the first row", from: EMPTY_KEY_STATE, key: { key: "ArrowDown" }, active: 0, rows: [0], effect: "moved:0" },
  { name: "first End reaches the last row", from: EMPTY_KEY_STATE, key: { key: "End" }, active: 999, rows: [999], effect: "moved:4" },
  { name: "down moves and selects the row alone", from: at(3, [1, 2, 3], 1), key: { key: "ArrowDown" }, active: 4, rows: [4], effect: "moved:0" },
  { name: "up from the first row reaches the header", from: at(0), key: { key: "ArrowUp" }, active: -1, rows: [0], column: 2, effect: "column:2" },
  { name: "up stops at the first row of a grid without columns", from: at(0), key: { key: "ArrowUp" }, columns: 0, active: 0, rows: [0], effect: "moved:0" },
  { name: "right in the header moves to the next column", from: at(-1, [3], 3), key: { key: "ArrowRight" }, active: -1, rows: [3], column: 3, effect: "column:3" },
  { name: "right stops at the last column", from: { ...at(-1), column: 4 }, key: { key: "ArrowRight" }, active: -1, rows: [], column: 4, effect: "column:4" },
  { name: "home in the header reaches the first column", from: at(-1), key: { key: "Home" }, active: -1, rows: [], column: 0, effect: "column:0" },
  { name: "enter in the header sorts its column", from: at(-1), key: { key: "Enter" }, active: -1, rows: [], column: 2, effect: "sort:2" },
  { name: "space in the header sorts too", from: at(-1), key: { key: " " }, active: -1, rows: [], effect: "sort:2" },
  { name: "down from the header reaches the first row", from: at(-1, [7], 7), key: { key: "ArrowDown" }, active: 0, rows: [0], column: 2, effect: "moved:0" },
  { name: "up in the header stays", from: at(-1), key: { key: "ArrowUp" }, active: -1, rows: [], effect: "none" },
  { name: "shift+down in the header moves nothing", from: at(-1), key: { key: "ArrowDown", shift: true }, active: -1, rows: [], effect: "none" },
  { name: "the context-menu key in the header opens the first row's menu", from: at(-1), key: { key: "ContextMenu" }, active: 0, rows: [0], effect: "menu" },
  { name: "down stops at the last row", from: at(999), key: { key: "ArrowDown" }, active: 999, rows: [999], effect: "moved:4" },
  { name: "shift+down extends from the anchor", from: at(5), key: { key: "ArrowDown", shift: true }, active: 6, rows: [5, 6], anchor: 5, effect: "moved:0" },
  { name: "shift+up past the anchor turns the range", from: at(6, [5, 6], 5), key: { key: "ArrowUp", shift: true }, active: 5, rows: [5], anchor: 5, effect: "moved:0" },
  { name: "shift+up from the anchor selects upwards", from: at(5), key: { key: "ArrowUp", shift: true }, active: 4, rows: [4, 5], anchor: 5, effect: "moved:0" },
  { name: "shift+End selects to the end", from: at(996), key: { key: "End", shift: true }, active: 999, rows: [996, 997, 998, 999], anchor: 996, effect: "moved:4" },
  { name: "shift+Home selects to the start", from: at(2), key: { key: "Home", shift: true }, active: 0, rows: [0, 1, 2], anchor: 2, effect: "moved:0" },
  { name: "ctrl+End goes to the end as End does", from: at(2), key: { key: "End", mod: true }, active: 999, rows: [999], effect: "moved:4" },
  { name: "page down moves a screen less one row", from: at(0), key: { key: "PageDown" }, active: 19, rows: [19], effect: "moved:0" },
  { name: "page down into another page asks for it", from: at(190), key: { key: "PageDown" }, active: 209, rows: [209], effect: "moved:1" },
  { name: "page up stops at the first row", from: at(7), key: { key: "PageUp" }, active: 0, rows: [0], effect: "moved:0" },
  { name: "page down with a one-row screen moves one row", from: at(7), key: { key: "PageDown" }, screen: 1, active: 8, rows: [8], effect: "moved:0" },
  { name: "space adds the active row", from: at(4, [1], 1), key: { key: " " }, active: 4, rows: [1, 4], anchor: 4, effect: "none" },
  { name: "space removes a selected row", from: at(4, [1, 4], 4), key: { key: " " }, active: 4, rows: [1], anchor: 4, effect: "none" },
  { name: "space before any row toggles the first", from: EMPTY_KEY_STATE, key: { key: " " }, active: 0, rows: [0], anchor: 0, effect: "moved:0" },
  { name: "ctrl+c copies a selection", from: at(4, [1, 4], 4), key: { key: "c", mod: true }, active: 4, rows: [1, 4], anchor: 4, effect: "copy" },
  { name: "ctrl+C (caps) copies too", from: at(4), key: { key: "C", mod: true }, active: 4, rows: [4], effect: "copy" },
  { name: "ctrl+c with nothing selected is the browser's", from: at(null), key: { key: "c", mod: true }, active: null, rows: [], effect: "none", handled: false },
  { name: "context-menu key opens the menu on the selection", from: at(4, [1, 4], 4), key: { key: "ContextMenu" }, active: 4, rows: [1, 4], anchor: 4, effect: "menu" },
  { name: "shift+F10 selects an unselected active row first", from: at(4, [1], 1), key: { key: "F10", shift: true }, active: 4, rows: [4], anchor: 4, effect: "menu" },
  { name: "F10 alone is not the menu", from: at(4), key: { key: "F10" }, active: 4, rows: [4], effect: "none", handled: false },
  { name: "enter opens the detail pane", from: at(4), key: { key: "Enter" }, active: 4, rows: [4], effect: "openDetail" },
  { name: "enter before any row does nothing", from: EMPTY_KEY_STATE, key: { key: "Enter" }, active: null, rows: [], effect: "none" },
  { name: "right scrolls the columns", from: at(4), key: { key: "ArrowRight" }, active: 4, rows: [4], effect: "scrollX:1" },
  { name: "left scrolls the columns back", from: at(4), key: { key: "ArrowLeft" }, active: 4, rows: [4], effect: "scrollX:-1" },
  { name: "an empty grid takes arrows and moves nothing", from: EMPTY_KEY_STATE, key: { key: "ArrowDown" }, total: 0, active: null, rows: [], effect: "none" },
  { name: "an active row past a shrunk total moves from the last row", from: at(50), key: { key: "ArrowUp" }, total: 10, active: 8, rows: [8], effect: "moved:0" },
  { name: "alt+arrow is left to the browser", from: at(4), key: { key: "ArrowDown", alt: true }, active: 4, rows: [4], effect: "none", handled: false },
  { name: "ctrl+down is left to the browser", from: at(4), key: { key: "ArrowDown", mod: true }, active: 4, rows: [4], effect: "none", handled: false },
  { name: "a letter is left to the browser", from: at(4), key: { key: "a" }, active: 4, rows: [4], effect: "none", handled: false },
];

function effectText(e: ReturnType<typeof gridKey>["effect"]): string {
  if (e.kind === "moved") return `moved:${e.page}`;
  if (e.kind === "scrollX") return `scrollX:${e.by}`;
  if (e.kind === "column" || e.kind === "sort") return `${e.kind}:${e.index}`;
  return e.kind;
}

describe("grid keys", () => {
  it.each(cases)("$name", (c) => {
    const r = gridKey(c.from, c.key, c.total ?? 1000, c.screen ?? 20, c.columns ?? 5);
    expect(r.state.active).toBe(c.active);
    if (c.column !== undefined) expect(r.state.column).toBe(c.column);
    expect(r.state.selection.rows).toEqual(c.rows);
    if (c.anchor !== undefined) expect(r.state.selection.anchor).toBe(c.anchor);
    expect(effectText(r.effect)).toBe(c.effect);
    expect(r.handled).toBe(c.handled ?? true);
  });

  it("keeps the active row within a total that shrank, and drops it for an empty one", () => {
    expect(clampActive(at(50), 10).active).toBe(9);
    expect(clampActive(at(5), 10)).toEqual(at(5));
    expect(clampActive(at(5), 0)).toEqual({ ...EMPTY_KEY_STATE, column: 2 });
    expect(clampActive(at(-1), 0).active).toBe(-1);
  });

  it("counts whole rows of a screen below the header", () => {
    expect(rowsPerScreen(26 * 11, 26, 26)).toBe(10);
    expect(rowsPerScreen(26 * 11 + 25, 26, 26)).toBe(10);
    expect(rowsPerScreen(10, 26, 26)).toBe(1);
  });
});

describe("menu keys", () => {
  const all = [true, true, true];
  it.each([
    { key: "ArrowDown", current: 0, enabled: all, want: { kind: "focus", index: 1 } },
    { key: "ArrowDown", current: 2, enabled: all, want: { kind: "focus", index: 0 } },
    { key: "ArrowUp", current: 0, enabled: all, want: { kind: "focus", index: 2 } },
    { key: "ArrowDown", current: 0, enabled: [true, false, true], want: { kind: "focus", index: 2 } },
    { key: "ArrowUp", current: -1, enabled: [true, true, false], want: { kind: "focus", index: 1 } },
    { key: "Home", current: 2, enabled: [false, true, true], want: { kind: "focus", index: 1 } },
    { key: "End", current: 0, enabled: all, want: { kind: "focus", index: 2 } },
    { key: "ArrowDown", current: -1, enabled: [false, false], want: { kind: "none" } },
    { key: "Escape", current: 1, enabled: all, want: { kind: "close", handled: true } },
    { key: "Tab", current: 1, enabled: all, want: { kind: "close", handled: false } },
    { key: "x", current: 1, enabled: all, want: { kind: "none" } },
  ])("$key from $current", ({ key, current, enabled, want }) => {
    expect(menuKey(key, current, enabled)).toEqual(want);
  });

  it("opens from its button with Enter, Space and the arrows only", () => {
    expect(["Enter", " ", "ArrowDown", "ArrowUp", "Escape", "a"].map(menuButtonKey)).toEqual(["first", "first", "first", "last", null, null]);
  });

  it("keeps Tab inside a dialog, wrapping at both ends", () => {
    expect([trapTab(0, 3, false), trapTab(2, 3, false), trapTab(0, 3, true), trapTab(-1, 3, false), trapTab(-1, 3, true), trapTab(-1, 0, false)]).toEqual([1, 0, 2, 0, 2, -1]);
  });
});
