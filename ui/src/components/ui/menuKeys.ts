// The keys of menus and dialogs, without a DOM (WAI-ARIA menu button and
// modal dialog patterns). The hooks in useFocus.ts wire them to events.

export type MenuAction =
  | { kind: "none" }
  | { kind: "focus"; index: number }
  /** Close the menu and give focus back to where it came from; `handled` false lets the key go on (Tab). */
  | { kind: "close"; handled: boolean };

function step(from: number, by: 1 | -1, enabled: readonly boolean[]): number {
  const n = enabled.length;
  for (let k = 1; k <= n; k++) {
    const i = (((from + by * k) % n) + n) % n;
    if (enabled[i]) return i;
  }
  return from;
}

function firstEnabled(enabled: readonly boolean[], fromEnd: boolean): number {
  const n = enabled.length;
  for (let k = 0; k < n; k++) {
    const i = fromEnd ? n - 1 - k : k;
    if (enabled[i]) return i;
  }
  return -1;
}

/**
 * A key pressed inside an open menu whose items are `enabled` (in order),
 * `current` the focused item or -1. Arrows wrap round and skip disabled items.
 */
export function menuKey(key: string, current: number, enabled: readonly boolean[]): MenuAction {
  switch (key) {
    case "Escape":
      return { kind: "close", handled: true };
    case "Tab":
      return { kind: "close", handled: false };
    case "ArrowDown": {
      const i = current < 0 ? firstEnabled(enabled, false) : step(current, 1, enabled);
      return i < 0 ? { kind: "none" } : { kind: "focus", index: i };
    }
    case "ArrowUp": {
      const i = current < 0 ? firstEnabled(enabled, true) : step(current, -1, enabled);
      return i < 0 ? { kind: "none" } : { kind: "focus", index: i };
    }
    case "Home":
    case "End": {
      const i = firstEnabled(enabled, key === "End");
      return i < 0 ? { kind: "none" } : { kind: "focus", index: i };
    }
    default:
      return { kind: "none" };
  }
}

/** Keys on a menu button: which item an opening key focuses, or null when the key does not open the menu. */
export function menuButtonKey(key: string): "first" | "last" | null {
  if (key === "ArrowDown" || key === "Enter" || key === " ") return "first";
  if (key === "ArrowUp") return "last";
  return null;
}

/**
 * Tab inside a modal dialog: the index of the element that takes the focus
 * next among `count` focusable ones, wrapping round at both ends. `current`
 * is -1 when the focus is outside them.
 */
export function trapTab(current: number, count: number, shift: boolean): number {
  if (count <= 0) return -1;
  if (current < 0) return shift ? count - 1 : 0;
  return shift ? (current - 1 + count) % count : (current + 1) % count;
}
