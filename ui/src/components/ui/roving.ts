// One Tab stop for a list of items, the arrows moving inside it (WAI-ARIA
// roving tabindex), without a DOM.

/**
 * The item a key moves the focus to among `count` items from `current`, or
 * null when the key is not the list's: Up and Down one item (stopping at the
 * ends), Home and End the first and the last.
 */
export function rovingKey(key: string, current: number, count: number): number | null {
  if (count <= 0) return null;
  const at = Math.max(0, Math.min(count - 1, current));
  switch (key) {
    case "ArrowDown":
      return current < 0 ? 0 : Math.min(count - 1, at + 1);
    case "ArrowUp":
      return current < 0 ? count - 1 : Math.max(0, at - 1);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

/** The item that holds the list's one Tab stop: the remembered one while listed, else the first. */
export function tabStop<K>(items: readonly K[], remembered: K | null): K | null {
  if (remembered !== null && items.includes(remembered)) return remembered;
  return items[0] ?? null;
}
