// The crawl graph's keyboard, without a DOM: the drawing is one Tab stop and
// the keys move an active node through the tree (WAI-ARIA tree keys: Right
// into the children, Left up to the parent, Up and Down among the siblings),
// zoom, and keep the active node in view. The component wires them to events.

export interface NavNode {
  key: string;
  parentKey: string | null;
  children: readonly string[];
}

export interface View {
  x: number;
  y: number;
  k: number;
}

/** The siblings of a node among the drawn ones: its parent's children, or the roots. */
function siblings(node: NavNode, nodes: readonly NavNode[], drawn: ReadonlyMap<string, NavNode>): string[] {
  const parent = node.parentKey === null ? undefined : drawn.get(node.parentKey);
  if (parent) return parent.children.filter((k) => drawn.has(k));
  return nodes.filter((n) => n.parentKey === null || !drawn.has(n.parentKey)).map((n) => n.key);
}

/**
 * The node a key makes active, from `active` (null before any), or
 * undefined when the key is not the graph's. Only drawn nodes are reached
 * (the force view draws a part of the tree). Before any node is active,
 * every movement key reaches the first node (the root).
 */
export function graphKey(active: string | null, key: string, nodes: readonly NavNode[], drawn: ReadonlyMap<string, NavNode>): string | undefined {
  const moves = ["ArrowDown", "ArrowUp", "ArrowLeft", "ArrowRight", "Home", "End"];
  if (!moves.includes(key)) return undefined;
  const first = nodes[0];
  if (!first) return undefined;
  const node = active === null ? undefined : drawn.get(active);
  if (!node) return key === "End" ? nodes[nodes.length - 1]!.key : first.key;
  switch (key) {
    case "Home":
      return first.key;
    case "End":
      return nodes[nodes.length - 1]!.key;
    case "ArrowRight":
      return node.children.find((k) => drawn.has(k)) ?? node.key;
    case "ArrowLeft":
      return node.parentKey !== null && drawn.has(node.parentKey) ? node.parentKey : node.key;
    default: {
      const row = siblings(node, nodes, drawn);
      const at = row.indexOf(node.key);
      const next = key === "ArrowDown" ? at + 1 : at - 1;
      return row[Math.max(0, Math.min(row.length - 1, next))] ?? node.key;
    }
  }
}

/** The zoom a key asks for ("+" or "=" in, "-" out), or null; bounded as the wheel's. */
export function zoomKey(key: string, k: number, step: number, min: number, max: number): number | null {
  if (key === "+" || key === "=") return Math.min(max, k * step);
  if (key === "-" || key === "_") return Math.max(min, k / step);
  return null;
}

/**
 * The view that shows a point of the layout (drawn at origin + view + point × k
 * within a drawing of `size`): the same view while the point lies at least
 * `margin` inside the drawing, else one that centres it.
 */
export function viewShowing(
  view: View,
  point: { x: number; y: number },
  size: { width: number; height: number },
  origin: { x: number; y: number },
  margin: number,
): View {
  const sx = origin.x + view.x + point.x * view.k;
  const sy = origin.y + view.y + point.y * view.k;
  const inside = sx >= margin && sx <= size.width - margin && sy >= margin && sy <= size.height - margin;
  if (inside) return view;
  return { k: view.k, x: size.width / 2 - origin.x - point.x * view.k, y: size.height / 2 - origin.y - point.y * view.k };
}
