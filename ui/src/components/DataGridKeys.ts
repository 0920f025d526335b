// The data grid's keyboard, without a DOM: one focusable grid whose active
// row the arrow keys move (WAI-ARIA grid pattern, row by row). The component
// wires keydown events to gridKey and carries out the effect it answers.
import { pageOf, type Selection } from "./DataGridModel";

/** The header row's place in `active`: above the first row. */
export const HEADER = -1;

export interface GridKeyState {
  /** The row the keys move (HEADER for the header row); null before any row was reached. */
  active: number | null;
  /** The header cell the keys move while the header row is active, from 0. */
  column: number;
  selection: Selection;
}

export interface GridKey {
  key: string;
  shift?: boolean;
  /** Control, or Command on macOS. */
  mod?: boolean;
  alt?: boolean;
}

export type GridEffect =
  | { kind: "none" }
  /** The active row moved: scroll it into view, show it in the detail pane, ask for its page. */
  | { kind: "moved"; page: number }
  | { kind: "copy" }
  | { kind: "menu" }
  | { kind: "openDetail" }
  /** Scroll the columns sideways by this many steps. */
  | { kind: "scrollX"; by: number }
  /** The active header cell moved: scroll it into view. */
  | { kind: "column"; index: number }
  | { kind: "sort"; index: number };

export interface GridKeyResult {
  state: GridKeyState;
  effect: GridEffect;
  /** The key is the grid's: the browser's own action (scrolling, text copy) is suppressed. */
  handled: boolean;
}

export const EMPTY_KEY_STATE: GridKeyState = { active: null, column: 0, selection: { rows: [], anchor: null } };

function range(from: number, to: number): number[] {
  const lo = Math.min(from, to);
  const hi = Math.max(from, to);
  const out: number[] = [];
  for (let i = lo; i <= hi; i++) out.push(i);
  return out;
}

function clamp(i: number, total: number): number {
  return Math.max(0, Math.min(total - 1, i));
}

/**
 * The row a movement key reaches from `from`, or null when the key moves
 * nothing. A screen is `pageRows` rows; Page Down lands on the last row of
 * the next screen, as lists do.
 */
function target(key: string, from: number | null, total: number, pageRows: number): number | null {
  const screen = Math.max(1, pageRows - 1);
  // Before any row was reached, every movement starts at the first row.
  if (from === null) return key === "End" ? total - 1 : 0;
  switch (key) {
    case "ArrowDown":
      return clamp(from + 1, total);
    case "ArrowUp":
      return clamp(from - 1, total);
    case "PageDown":
      return clamp(from + screen, total);
    case "PageUp":
      return clamp(from - screen, total);
    case "Home":
      return 0;
    case "End":
      return total - 1;
    default:
      return null;
  }
}

const MOVES = new Set(["ArrowDown", "ArrowUp", "PageDown", "PageUp", "Home", "End"]);
const NOTHING: GridEffect = { kind: "none" };

/** Keys on the header row: Left/Right/Home/End move among its cells, Enter and Space sort, Down leaves it. */
function headerKey(state: GridKeyState, key: string, mod: boolean, shift: boolean, total: number, columns: number): GridKeyResult | null {
  if (mod || shift) return null;
  const col = Math.max(0, Math.min(columns - 1, state.column));
  const to = (index: number): GridKeyResult => ({ state: { ...state, column: index }, effect: { kind: "column", index }, handled: true });
  switch (key) {
    case "ArrowLeft":
      return to(Math.max(0, col - 1));
    case "ArrowRight":
      return to(Math.min(columns - 1, col + 1));
    case "Home":
      return to(0);
    case "End":
      return to(columns - 1);
    case "Enter":
    case " ":
      return { state, effect: { kind: "sort", index: col }, handled: true };
    case "ArrowUp":
      return { state, effect: NOTHING, handled: true };
    case "ArrowDown":
    case "PageDown":
      if (total <= 0) return { state, effect: NOTHING, handled: true };
      return { state: { ...state, active: 0, selection: { rows: [0], anchor: 0 } }, effect: { kind: "moved", page: 0 }, handled: true };
    default:
      return null;
  }
}

/** The keys the grid takes, given its row count, the rows a screen shows and its visible column count. */
export function gridKey(state: GridKeyState, k: GridKey, total: number, pageRows: number, columns = 0): GridKeyResult {
  const unhandled = { state, effect: NOTHING, handled: false };
  if (k.alt) return unhandled;
  const key = k.key;
  const mod = k.mod === true;
  const shift = k.shift === true;

  if (state.active === HEADER && columns > 0) {
    const r = headerKey(state, key, mod, shift, total, columns);
    if (r) return r;
    if (MOVES.has(key) || key === " " || key === "Enter") return { state, effect: NOTHING, handled: true };
  }
  // Up from the first row reaches the header, where the columns are sorted.
  if (key === "ArrowUp" && !mod && !shift && state.active === 0 && columns > 0) {
    return { state: { ...state, active: HEADER }, effect: { kind: "column", index: Math.min(state.column, columns - 1) }, handled: true };
  }

  if (MOVES.has(key)) {
    if (mod && key !== "Home" && key !== "End") return unhandled;
    if (total <= 0) return { state, effect: NOTHING, handled: true };
    const from = state.active === null || state.active === HEADER ? null : clamp(state.active, total);
    const to = target(key, from, total, pageRows);
    if (to === null) return unhandled;
    let selection: Selection;
    if (shift) {
      // Extends from the anchor (or from where the keys were) to the row reached.
      const anchor = state.selection.anchor ?? from ?? to;
      selection = { rows: range(anchor, to), anchor };
    } else {
      selection = { rows: [to], anchor: to };
    }
    return { state: { ...state, active: to, selection }, effect: { kind: "moved", page: pageOf(to) }, handled: true };
  }

  if (key === "ArrowLeft" || key === "ArrowRight") {
    if (mod || shift) return unhandled;
    return { state, effect: { kind: "scrollX", by: key === "ArrowLeft" ? -1 : 1 }, handled: true };
  }

  if (key === " " && !mod) {
    if (total <= 0) return { state, effect: NOTHING, handled: true };
    const at = state.active === null || state.active === HEADER ? 0 : clamp(state.active, total);
    const rows = state.selection.rows.includes(at) ? state.selection.rows.filter((r) => r !== at) : [...state.selection.rows, at];
    const moved = state.active !== at;
    return {
      state: { ...state, active: at, selection: { rows, anchor: at } },
      effect: moved ? { kind: "moved", page: pageOf(at) } : NOTHING,
      handled: true,
    };
  }

  if (mod && !shift && key.toLowerCase() === "c") {
    // With nothing selected the browser's own copy (of selected text) goes on.
    if (state.selection.rows.length === 0) return unhandled;
    return { state, effect: { kind: "copy" }, handled: true };
  }

  if ((key === "ContextMenu" && !mod) || (key === "F10" && shift && !mod)) {
    if (total <= 0) return { state, effect: NOTHING, handled: true };
    const at = state.active === null || state.active === HEADER ? 0 : clamp(state.active, total);
    // The menu acts on the selection; a row reached without being selected is selected first.
    const selection = state.selection.rows.includes(at) ? state.selection : { rows: [at], anchor: at };
    return { state: { ...state, active: at, selection }, effect: { kind: "menu" }, handled: true };
  }

  if (key === "Enter" && !mod && !shift) {
    if (total <= 0 || state.active === null) return { state, effect: NOTHING, handled: true };
    return { state, effect: { kind: "openDetail" }, handled: true };
  }

  return unhandled;
}

/** The active row after the row count changed (a crawl tick, a shorter page). */
export function clampActive(state: GridKeyState, total: number): GridKeyState {
  if (state.active === null || state.active === HEADER) return state;
  if (total <= 0) return { ...EMPTY_KEY_STATE, column: state.column };
  if (state.active < total) return state;
  return { ...state, active: total - 1 };
}

/** Rows of a screen for Page Up/Down: whole rows of the view, at least one. */
export function rowsPerScreen(viewHeight: number, rowHeight: number, headerHeight: number): number {
  return Math.max(1, Math.floor((viewHeight - headerHeight) / rowHeight));
}

/** Whether this is the platform's copy/select modifier: Command on macOS, Control elsewhere. */
export function isModKey(e: { metaKey: boolean; ctrlKey: boolean }, mac: boolean): boolean {
  return mac ? e.metaKey : e.ctrlKey;
}
