// The workspace's window-wide keys, without a DOM: which command a key press
// is, if any. The workspace and the export menu wire them to events.

export type Shortcut = "search" | "export" | "nextRegion" | "previousRegion";

export interface KeyPress {
  key: string;
  ctrl?: boolean;
  meta?: boolean;
  shift?: boolean;
  alt?: boolean;
}

/**
 * The shortcut a key press names: Control (Command on macOS; either is taken
 * for the search, as before) with F searches and with E opens the export
 * menu; F6 and Shift+F6 go round the workspace's regions. A modal prompt
 * keeps every key to itself (`modal`).
 */
export function shortcutFor(k: KeyPress, mac: boolean, modal = false): Shortcut | null {
  const ctrl = k.ctrl === true;
  const meta = k.meta === true;
  const alt = k.alt === true;
  const shift = k.shift === true;
  const key = k.key.toLowerCase();
  if (modal) return null;
  if (key === "f" && (ctrl || meta) && !alt) return "search";
  if (key === "e" && (mac ? meta && !ctrl : ctrl && !meta) && !alt && !shift) return "export";
  if (k.key === "F6" && !ctrl && !meta && !alt) return shift ? "previousRegion" : "nextRegion";
  return null;
}

/** The export menu's key as the platform names it in a tooltip and in aria-keyshortcuts. */
export function exportKeys(mac: boolean): { text: string; aria: string } {
  return mac ? { text: "⌘E", aria: "Meta+E" } : { text: "Ctrl+E", aria: "Control+E" };
}

/** A keyboard event as `shortcutFor` reads it. */
export function pressOf(e: { key: string; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; altKey: boolean }): KeyPress {
  return { key: e.key, ctrl: e.ctrlKey, meta: e.metaKey, shift: e.shiftKey, alt: e.altKey };
}

/** A modal prompt is open: it keeps the keys and the focus to itself. */
export function modalOpen(): boolean {
  return document.querySelector('[aria-modal="true"]') !== null;
}
