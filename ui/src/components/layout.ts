// Layouts of the crawl visualisation: plain functions over the graph answer, no DOM, no layout library.
// The input comes from a crawl file that may be damaged or foreign, so every walk is iterative and
// guarded against cycles: nothing here recurses over the tree or can leave a node without a place.

import type { GraphNode } from "../ipc/api";

// A node as the crawl-graph command answers it.
export type GraphInputNode = GraphNode;

export interface LayoutNode {
  key: string;
  label: string;
  urlId: number | null;
  depth: number;
  parentKey: string | null;
  statusCode: number | null;
  indexable: boolean;
  inlinks: number;
  x: number;
  y: number;
  children: string[];
}

export type LayoutMode = "crawl" | "directory" | "force";

export const LIMIT = 3000;
export const FORCE_LIMIT = 900;
export const RING = 70;

export function colour(n: Pick<LayoutNode, "urlId" | "statusCode" | "indexable">): string {
  if (n.urlId === null) return "#cbd5e1";
  const s = n.statusCode;
  if (s === null || s === 0 || s >= 400) return "#dc2626";
  if (s >= 300 && s <= 399) return "#f59e0b";
  return n.indexable ? "#16a34a" : "#94a3b8";
}

export function radius(n: Pick<LayoutNode, "urlId" | "inlinks">): number {
  if (n.urlId === null) return 2.5;
  return 2.5 + Math.min(6, Math.log2(1 + Math.max(0, n.inlinks)));
}

function pageNode(g: GraphInputNode, key: string, depth: number, parentKey: string | null): LayoutNode {
  return {
    key,
    label: g.url,
    urlId: g.id,
    depth,
    parentKey,
    statusCode: g.statusCode,
    indexable: g.indexable,
    inlinks: g.inlinks,
    x: 0,
    y: 0,
    children: [],
  };
}

/** Fills every node's children list from the parent keys, in list order. */
function linkChildren(nodes: LayoutNode[]): void {
  const byKey = new Map<string, LayoutNode>();
  for (const n of nodes) {
    n.children = [];
    byKey.set(n.key, n);
  }
  for (const n of nodes) {
    if (n.parentKey !== null) byKey.get(n.parentKey)?.children.push(n.key);
  }
}

/**
 * Each page under the page it was discovered from; the first page is the root. A missing, unknown or
 * self parent hangs the page under the root. A cycle among the parents (which no real crawl writes,
 * but a damaged file can) is cut by hanging its first member in list order under the root.
 */
export function crawlTree(graph: readonly GraphInputNode[]): LayoutNode[] {
  const index = new Map<number, number>();
  const input: GraphInputNode[] = [];
  for (const g of graph) {
    if (index.has(g.id)) continue; // ids are unique in a sound file; keep the first of any repeat
    index.set(g.id, input.length);
    input.push(g);
  }
  const n = input.length;
  if (n === 0) return [];
  const parent = new Int32Array(n).fill(-1);
  for (let i = 1; i < n; i++) {
    const g = input[i]!;
    const p = g.parent === null ? undefined : index.get(g.parent);
    parent[i] = p === undefined || p === i ? 0 : p;
  }
  breakCycles(parent);
  const nodes = input.map((g, i) =>
    pageNode(g, String(g.id), g.depth, i === 0 ? null : String(input[parent[i]!]!.id)),
  );
  linkChildren(nodes);
  return nodes;
}

/** Re-hangs under node 0 one member of every parent cycle not reaching node 0. Linear overall. */
function breakCycles(parent: Int32Array): void {
  const n = parent.length;
  // 0 unknown, 1 on the current walk, 2 known to reach the root
  const state = new Uint8Array(n);
  state[0] = 2;
  const walk: number[] = [];
  for (let start = 1; start < n; start++) {
    if (state[start] === 2) continue;
    walk.length = 0;
    let v = start;
    while (state[v] === 0) {
      state[v] = 1;
      walk.push(v);
      v = parent[v]!;
    }
    if (state[v] === 1) {
      // v closes a cycle: its members are the walk from v on; cut at the earliest in list order
      const from = walk.indexOf(v);
      let cut = v;
      for (let k = from; k < walk.length; k++) cut = Math.min(cut, walk[k]!);
      parent[cut] = 0;
    }
    for (const w of walk) state[w] = 2;
  }
}

// Crawled addresses are already normalised, so most need no full URL parse (which costs more than
// the rest of the layout in a browser); anything unusual goes through the URL parser.
const PLAIN_URL = /^(https?):\/\/([a-z0-9.-]+)(:\d+)?(\/[A-Za-z0-9\-._~!$&'()*+,;=:@%/]*)?(?:[?#]|$)/;

/** The origin and path of an absolute address, or null when it cannot be parsed or has no origin. */
export function originAndPath(address: string): { origin: string; pathname: string } | null {
  const m = PLAIN_URL.exec(address);
  const port = m?.[3];
  const path = m?.[4] ?? "/";
  const defaultPort = port !== undefined && ((m?.[1] === "http" && port === ":80") || (m?.[1] === "https" && port === ":443"));
  if (m && !defaultPort && !path.includes("/.") && !/:0\d/.test(port ?? "")) {
    return { origin: `${m[1]}://${m[2]}${port ?? ""}`, pathname: path };
  }
  try {
    const url = new URL(address);
    // An opaque origin ("null") would merge unrelated addresses; such URLs have no folders to show.
    return url.origin === "null" ? null : { origin: url.origin, pathname: url.pathname };
  } catch {
    return null;
  }
}

/** Pages under the folders of their addresses, one tree per origin. */
export function directoryTree(graph: readonly GraphInputNode[]): LayoutNode[] {
  const made: LayoutNode[] = [];
  const byKey = new Map<string, LayoutNode>();
  const make = (node: LayoutNode): LayoutNode => {
    made.push(node);
    byKey.set(node.key, node);
    return node;
  };
  const folder = (key: string, label: string, depth: number, parentKey: string | null): LayoutNode =>
    byKey.get(key) ??
    make({
      key,
      label,
      urlId: null,
      depth,
      parentKey,
      statusCode: null,
      indexable: false,
      inlinks: 0,
      x: 0,
      y: 0,
      children: [],
    });
  const putPage = (target: LayoutNode, g: GraphInputNode) => {
    target.urlId = g.id;
    target.statusCode = g.statusCode;
    target.indexable = g.indexable;
    target.inlinks = g.inlinks;
  };

  for (const g of graph) {
    const url = originAndPath(g.url);
    if (url === null) continue;
    const parts = url.pathname.split("/").filter((p) => p !== "");
    const origin = folder(url.origin, url.origin, 0, null);
    const endsInSlash = url.pathname.endsWith("/");
    const isFile = parts.length > 0 && !endsInSlash;
    const folderParts = isFile ? parts.slice(0, -1) : parts;
    let last = origin;
    let address = url.origin;
    folderParts.forEach((part, i) => {
      address += "/" + part;
      last = folder(address, address + "/", i + 1, last.key);
    });
    if (parts.length === 0) {
      // the origin's own page; a later one replaces an earlier one, the label stays the origin
      putPage(origin, g);
      continue;
    }
    if (!isFile && last.urlId === null) {
      putPage(last, g);
      last.label = g.url;
      continue;
    }
    const key = "p" + String(g.id);
    if (byKey.has(key)) continue;
    make(pageNode(g, key, folderParts.length + 1, last.key));
  }
  // by level, creation order within a level (a bucket per level: linear, and stable)
  const levels: LayoutNode[][] = [];
  for (const node of made) (levels[node.depth] ??= []).push(node);
  const ordered = levels.flat();
  linkChildren(ordered);
  return ordered;
}

/**
 * Radial placement: each subtree takes an angular span in proportion to its leaves, each level a ring
 * further out. A single root sits at the centre; several roots share the first ring. Nodes that no
 * root reaches (only possible in a cyclic input) are placed as roots of their own.
 */
export function radial(nodes: LayoutNode[]): LayoutNode[] {
  const byKey = new Map<string, number>();
  nodes.forEach((n, i) => byKey.set(n.key, i));
  const kids: number[][] = nodes.map((n) =>
    n.children.map((k) => byKey.get(k)).filter((i): i is number => i !== undefined),
  );
  const isRoot = nodes.map((n) => n.parentKey === null || !byKey.has(n.parentKey));

  // Spanning forest from the roots, each node owned by the first parent that reaches it.
  const seen = new Uint8Array(nodes.length);
  const owned: number[][] = nodes.map(() => []);
  const order: number[] = []; // pre-order, parents before children
  const roots: number[] = [];
  const grow = (root: number) => {
    seen[root] = 1;
    roots.push(root);
    const stack = [root];
    while (stack.length > 0) {
      const v = stack.pop()!;
      order.push(v);
      for (const c of kids[v]!) {
        if (seen[c]) continue;
        seen[c] = 1;
        owned[v]!.push(c);
        stack.push(c);
      }
    }
  };
  nodes.forEach((_, i) => {
    if (isRoot[i]) grow(i);
  });
  nodes.forEach((_, i) => {
    if (!seen[i]) grow(i);
  });
  // Children of a node must keep list order: the stack above visits them reversed but `owned` keeps order.

  const leaves = new Float64Array(nodes.length);
  for (let k = order.length - 1; k >= 0; k--) {
    const v = order[k]!;
    const own = owned[v]!;
    if (own.length === 0) leaves[v] = 1;
    else {
      let s = 0;
      for (const c of own) s += leaves[c]!;
      leaves[v] = s;
    }
  }
  let total = 0;
  for (const r of roots) total += leaves[r]!;
  if (total === 0) total = 1;

  const a0 = new Float64Array(nodes.length);
  const a1 = new Float64Array(nodes.length);
  const level = new Int32Array(nodes.length);
  let angle = 0;
  for (const r of roots) {
    const span = (2 * Math.PI * leaves[r]!) / total;
    a0[r] = angle;
    a1[r] = angle + span;
    level[r] = roots.length === 1 ? 0 : 1;
    angle += span;
  }
  for (const v of order) {
    const mid = (a0[v]! + a1[v]!) / 2;
    const r = level[v]! * RING;
    const node = nodes[v]!;
    node.x = Math.cos(mid) * r;
    node.y = Math.sin(mid) * r;
    let from = a0[v]!;
    const width = a1[v]! - a0[v]!;
    for (const c of owned[v]!) {
      const span = (width * leaves[c]!) / leaves[v]!;
      a0[c] = from;
      a1[c] = from + span;
      level[c] = level[v]! + 1;
      from += span;
    }
  }
  return nodes;
}

/** The picture of one mode before any force simulation: the tree placed radially. */
export function treeLayout(graph: readonly GraphInputNode[], mode: LayoutMode): LayoutNode[] {
  return radial(mode === "directory" ? directoryTree(graph) : crawlTree(graph));
}

export function hash(s: string): number {
  let h = 2166136261;
  for (let i = 0; i < s.length; i++) h = Math.imul(h ^ s.charCodeAt(i), 16777619);
  return h >>> 0;
}

/** A cheap identity of a graph answer: a refresh that brings the same nodes needs no new layout. */
export function graphSignature(graph: readonly GraphInputNode[]): string {
  let h = 2166136261;
  const mix = (v: number) => {
    h = Math.imul(h ^ (v & 0xffffffff), 16777619);
  };
  for (const g of graph) {
    mix(g.id);
    mix(g.parent ?? -1);
    mix(g.statusCode ?? -1);
    mix(g.indexable ? 1 : 0);
    mix(g.inlinks);
    mix(g.depth);
    mix(hash(g.url));
  }
  return `${graph.length}:${h >>> 0}`;
}
