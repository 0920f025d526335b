import { describe, expect, it } from "vitest";
import { crawlTree, FORCE_LIMIT, radial, type GraphInputNode } from "../layout";
import { fitTransform, force, forceInput } from "./force";

const page = (id: number, parent: number | null): GraphInputNode => ({
  id,
  url: `https://a.test/${id}`,
  depth: 0,
  parent,
  statusCode: 200,
  indexable: true,
  inlinks: 0,
});

/** Parent ids for n pages numbered from 1, the first the root (null). */
const shapes: Record<string, (i: number, n: number) => number | null> = {
  star: () => 1,
  chain: (i) => i - 1,
  // two hubs with half the pages each, joined only through the root
  "two clusters": (i, n) => (i <= 3 ? 1 : i <= n / 2 ? 2 : 3),
  tree: (i) => Math.ceil((i - 1) / 4),
};

const graphOf = (shape: string, n: number) =>
  Array.from({ length: n }, (_, k) => page(k + 1, k === 0 ? null : shapes[shape]!(k + 1, n)));

const VIEW = { width: 800, height: 600, originX: 400, originY: 300 };

/** Positions in the drawing at the first view, as Visualisation places them. */
function drawn(xy: Float64Array): { x: number; y: number }[] {
  const fit = fitTransform(xy, VIEW, 16);
  const out = [];
  for (let i = 0; i < xy.length / 2; i++) {
    out.push({ x: VIEW.originX + xy[2 * i]! * fit.scale + fit.dx, y: VIEW.originY + xy[2 * i + 1]! * fit.scale + fit.dy });
  }
  return out;
}

describe("force", () => {
  it.each([
    ["star", 900],
    ["chain", 900],
    ["two clusters", 900],
    ["tree", 900],
    ["tree", 3000],
  ])("spreads a %s of %i nodes over the whole view, without collapse", (shape, n) => {
    // The crawl tree's radial seeds, as the view gives them (for n above FORCE_LIMIT, the bench's input).
    const tree = radial(crawlTree(graphOf(shape, n)));
    const { input } = forceInput(tree, new Map());
    const big = n > FORCE_LIMIT ? { ...input, ...seedsOf(tree) } : input;
    const out = force(big);
    expect(out.every(Number.isFinite)).toBe(true);
    const points = drawn(out);
    const distinct = new Set(points.map((p) => `${Math.round(p.x)},${Math.round(p.y)}`));
    expect(distinct.size).toBeGreaterThanOrEqual(Math.ceil(0.99 * n));
    for (const p of points) {
      expect(p.x).toBeGreaterThanOrEqual(0);
      expect(p.x).toBeLessThanOrEqual(VIEW.width);
      expect(p.y).toBeGreaterThanOrEqual(0);
      expect(p.y).toBeLessThanOrEqual(VIEW.height);
    }
    // and uses it: the picture is not a dot in the middle
    const xs = points.map((p) => p.x);
    const ys = points.map((p) => p.y);
    expect(Math.max(...xs) - Math.min(...xs) > 600 || Math.max(...ys) - Math.min(...ys) > 500).toBe(true);
  }, 60_000);

  it("parts nodes that all start on one spot, and gives the same answer for the same input", () => {
    const input = { xy: new Float64Array(2 * 50), parent: Int32Array.from({ length: 50 }, (_, i) => (i === 0 ? -1 : 0)) };
    const a = force(input);
    expect(Array.from(a)).toEqual(Array.from(force(input)));
    let closest = Infinity;
    for (let i = 0; i < 50; i++)
      for (let j = i + 1; j < 50; j++) closest = Math.min(closest, Math.hypot(a[2 * i]! - a[2 * j]!, a[2 * i + 1]! - a[2 * j + 1]!));
    expect(closest).toBeGreaterThan(3);
  });

  it("stays finite with seeds that are not numbers or far out", () => {
    const xy = Float64Array.from([NaN, 0, Infinity, 1, 1e300, -1e300, 0, 0]);
    expect(Array.from(force({ xy, parent: Int32Array.from([-1, 0, 0, 5]) })).every(Number.isFinite)).toBe(true);
  });

  it("keeps known nodes where they were and starts new ones beside their parent", () => {
    const tree = radial(crawlTree(graphOf("tree", 10)));
    const known = new Map(tree.slice(0, 6).map((n) => [n.key, { x: n.x + 1000, y: n.y }]));
    const { input } = forceInput(tree, known);
    const out = force(input);
    for (let i = 0; i < 6; i++) {
      expect(out[2 * i]).toBe(tree[i]!.x + 1000);
      expect(out[2 * i + 1]).toBe(tree[i]!.y);
    }
    for (let i = 6; i < 10; i++) {
      const p = known.get(tree[i]!.parentKey!)!;
      expect(Math.hypot(input.xy[2 * i]! - p.x, input.xy[2 * i + 1]! - p.y)).toBeLessThan(30);
      expect(out[2 * i]!).toBeGreaterThan(400);
    }
    const all = new Map(tree.map((n) => [n.key, { x: n.x, y: n.y }]));
    const still = forceInput(tree, all).input;
    expect(Array.from(force(still))).toEqual(Array.from(still.xy));
  });

  it("takes at most the first FORCE_LIMIT nodes", () => {
    const { nodes, input } = forceInput(radial(crawlTree(graphOf("chain", FORCE_LIMIT + 300))), new Map());
    expect(nodes).toHaveLength(FORCE_LIMIT);
    expect(Array.from(input.parent).every((p) => p < FORCE_LIMIT)).toBe(true);
  });
});

/** forceInput's seeds and parents for every node of a tree (it stops at FORCE_LIMIT). */
function seedsOf(tree: ReturnType<typeof radial>) {
  const index = new Map(tree.map((n, i) => [n.key, i]));
  const xy = new Float64Array(2 * tree.length);
  const parent = new Int32Array(tree.length);
  tree.forEach((n, i) => {
    xy[2 * i] = n.x;
    xy[2 * i + 1] = n.y;
    parent[i] = n.parentKey === null ? -1 : (index.get(n.parentKey) ?? -1);
  });
  return { xy, parent, pinned: new Uint8Array(tree.length) };
}

describe("fitTransform", () => {
  it.each([
    ["a wide layout", [-1000, 0, 1000, 10], 768 / 2000],
    ["a tall layout", [0, -100, 0, 900], 568 / 1000],
    ["a tiny one is not blown up", [0, 0, 1, 1], 2],
  ])("%s", (_, xy, scale) => {
    const fit = fitTransform(Float64Array.from(xy), VIEW, 16);
    expect(fit.scale).toBeCloseTo(scale);
    const points = drawn(Float64Array.from(xy));
    const cx = (Math.min(...points.map((p) => p.x)) + Math.max(...points.map((p) => p.x))) / 2;
    const cy = (Math.min(...points.map((p) => p.y)) + Math.max(...points.map((p) => p.y))) / 2;
    expect(cx).toBeCloseTo(400);
    expect(cy).toBeCloseTo(300);
  });
});
