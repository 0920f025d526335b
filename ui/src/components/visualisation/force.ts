// The force-directed layout of the crawl visualisation. It must spread any graph a crawl can give:
// a home page with hundreds of children, a chain hundreds of pages long, clusters joined by one link
// or not at all. Each node moves at most a "temperature" per tick, which cools, so the simulation
// cannot blow up whatever the seeds; repulsion between all pairs is approximated on a quadtree
// (Barnes-Hut), so 3,000 nodes take a fraction of a second. Everything is deterministic for the
// same input, so a refresh draws the same picture.

import { FORCE_LIMIT, hash, type LayoutNode } from "../layout";

export interface ForceInput {
  /** Seed positions, x0 y0 x1 y1 … */
  xy: Float64Array;
  /** Index of each node's parent among the n nodes, or -1. */
  parent: Int32Array;
  /** 1 for a node whose position is kept from an earlier layout: it pushes and pulls but does not move. */
  pinned?: Uint8Array;
  seed?: number;
}

/** The spring's rest length, in layout units: the distance a lone parent and child settle at. */
export const EDGE = 30;
const THETA2 = 1.21; // Barnes-Hut opening criterion (cell width over distance), squared
const MAX_DEPTH = 32; // quadtree depth; points closer than this resolves share a cell

export function forceTicks(n: number): number {
  return n > 1500 ? 150 : 300;
}

/** Small deterministic generator, so a layout is the same every time for the same input. */
function mulberry32(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** A quadtree over the current positions, rebuilt each tick, in flat typed arrays. */
class QuadTree {
  cx = new Float64Array(0);
  cy = new Float64Array(0);
  half = new Float64Array(0);
  mass = new Float64Array(0);
  sx = new Float64Array(0);
  sy = new Float64Array(0);
  child = new Int32Array(0); // first of four children, or -1
  body = new Int32Array(0); // -1 empty, -2 several (inner cell or full-depth leaf), else the one body
  size = 0;

  private grow(need: number): void {
    if (need <= this.cx.length) return;
    const cap = Math.max(need, this.cx.length * 2, 64);
    const f = (a: Float64Array) => {
      const b = new Float64Array(cap);
      b.set(a);
      return b;
    };
    const i = (a: Int32Array) => {
      const b = new Int32Array(cap);
      b.set(a);
      return b;
    };
    this.cx = f(this.cx);
    this.cy = f(this.cy);
    this.half = f(this.half);
    this.mass = f(this.mass);
    this.sx = f(this.sx);
    this.sy = f(this.sy);
    this.child = i(this.child);
    this.body = i(this.body);
  }

  private cell(x: number, y: number, h: number): number {
    this.grow(this.size + 1);
    const c = this.size++;
    this.cx[c] = x;
    this.cy[c] = y;
    this.half[c] = h;
    this.mass[c] = 0;
    this.sx[c] = 0;
    this.sy[c] = 0;
    this.child[c] = -1;
    this.body[c] = -1;
    return c;
  }

  private quadrant(c: number, x: number, y: number): number {
    return this.child[c]! + (x >= this.cx[c]! ? 1 : 0) + (y >= this.cy[c]! ? 2 : 0);
  }

  private split(c: number): void {
    const h = this.half[c]! / 2;
    const x = this.cx[c]!;
    const y = this.cy[c]!;
    const first = this.cell(x - h, y - h, h);
    this.cell(x + h, y - h, h);
    this.cell(x - h, y + h, h);
    this.cell(x + h, y + h, h);
    this.child[c] = first;
  }

  build(pos: Float64Array, n: number): void {
    this.size = 0;
    let minX = Infinity;
    let minY = Infinity;
    let maxX = -Infinity;
    let maxY = -Infinity;
    for (let i = 0; i < n; i++) {
      const x = pos[2 * i]!;
      const y = pos[2 * i + 1]!;
      if (x < minX) minX = x;
      if (x > maxX) maxX = x;
      if (y < minY) minY = y;
      if (y > maxY) maxY = y;
    }
    const h = Math.max(maxX - minX, maxY - minY, 1) / 2 + 1;
    this.grow(4 * n + 1);
    this.cell((minX + maxX) / 2, (minY + maxY) / 2, h);
    for (let i = 0; i < n; i++) this.insert(i, pos[2 * i]!, pos[2 * i + 1]!, pos);
  }

  private add(c: number, x: number, y: number): void {
    this.mass[c] = this.mass[c]! + 1;
    this.sx[c] = this.sx[c]! + x;
    this.sy[c] = this.sy[c]! + y;
  }

  private insert(i: number, x: number, y: number, pos: Float64Array): void {
    let c = 0;
    for (let depth = 0; ; depth++) {
      this.add(c, x, y);
      if (this.child[c]! < 0) {
        const held = this.body[c]!;
        if (held === -1) {
          this.body[c] = i;
          return;
        }
        if (held === -2 || depth >= MAX_DEPTH) {
          this.body[c] = -2;
          return;
        }
        // a second body: the cell splits and its first body moves one level down
        this.body[c] = -2;
        this.split(c);
        const ox = pos[2 * held]!;
        const oy = pos[2 * held + 1]!;
        const oc = this.quadrant(c, ox, oy);
        this.add(oc, ox, oy);
        this.body[oc] = held;
      }
      c = this.quadrant(c, x, y);
    }
  }

  /** Adds to out[i] the repulsion on body i at (x, y): k2 × mass / distance, away from each mass. */
  repel(i: number, x: number, y: number, k2: number, out: Float64Array, stack: Int32Array, rand: () => number): void {
    const { mass, sx, sy, child, body, half } = this;
    let fx = 0;
    let fy = 0;
    let top = 0;
    stack[top++] = 0;
    while (top > 0) {
      const c = stack[--top]!;
      const m = mass[c]!;
      if (m === 0 || body[c] === i) continue;
      let dx = x - sx[c]! / m;
      let dy = y - sy[c]! / m;
      let d2 = dx * dx + dy * dy;
      const first = child[c]!;
      if (first >= 0) {
        const w = 2 * half[c]!;
        if (w * w >= THETA2 * d2) {
          if (mass[first]! > 0) stack[top++] = first;
          if (mass[first + 1]! > 0) stack[top++] = first + 1;
          if (mass[first + 2]! > 0) stack[top++] = first + 2;
          if (mass[first + 3]! > 0) stack[top++] = first + 3;
          continue;
        }
      }
      let share = m;
      if (d2 < 1e-6) {
        // A full-depth leaf may hold body i itself: its own share does not push it.
        if (first < 0 && body[c] === -2) share -= 1;
        if (share <= 0) continue;
        // on the same spot: a push in some direction, so the bodies come apart
        const a = rand() * 2 * Math.PI;
        dx = Math.cos(a);
        dy = Math.sin(a);
        d2 = 1;
      }
      const f = (k2 * share) / d2;
      fx += dx * f;
      fy += dy * f;
    }
    out[2 * i] = out[2 * i]! + fx;
    out[2 * i + 1] = out[2 * i + 1]! + fy;
  }
}

/**
 * Spreads seeds that are too large or too small for the simulation (the radial seeds of a chain of
 * 900 span 63,000 units; nodes may all start on one spot) to about the size the forces settle at,
 * around the origin. Only for a layout without pinned nodes: pinned ones keep their frame.
 */
function normaliseSeeds(pos: Float64Array, n: number, rand: () => number): void {
  let mx = 0;
  let my = 0;
  for (let i = 0; i < n; i++) {
    mx += pos[2 * i]!;
    my += pos[2 * i + 1]!;
  }
  mx /= n;
  my /= n;
  let r2 = 0;
  for (let i = 0; i < n; i++) r2 += (pos[2 * i]! - mx) ** 2 + (pos[2 * i + 1]! - my) ** 2;
  const rms = Math.sqrt(r2 / n);
  const target = (EDGE * Math.sqrt(n)) / 2;
  if (rms < EDGE / 10) {
    // no shape to keep: a sunflower spiral, every node on a spot of its own
    for (let i = 0; i < n; i++) {
      const r = target * Math.sqrt((i + 0.5) / n) * 1.4;
      const a = i * 2.399963229728653 + rand() * 0.01;
      pos[2 * i] = Math.cos(a) * r;
      pos[2 * i + 1] = Math.sin(a) * r;
    }
    return;
  }
  const s = target / rms;
  for (let i = 0; i < n; i++) {
    pos[2 * i] = (pos[2 * i]! - mx) * s;
    pos[2 * i + 1] = (pos[2 * i + 1]! - my) * s;
  }
}

/**
 * Force-directed placement (after Fruchterman and Reingold): every pair repels with EDGE² / d, each
 * node and its parent attract with d² / EDGE, a pull to the centre keeps separate clusters together,
 * and no node moves further in a tick than the temperature, which cools from a tenth of the drawing's
 * size. Pinned nodes keep their seed positions; when every node is pinned there is nothing to do.
 */
export function force(input: ForceInput): Float64Array {
  const { parent } = input;
  const n = parent.length;
  const pos = Float64Array.from(input.xy);
  const pinned = input.pinned ?? new Uint8Array(n);
  for (let i = 0; i < 2 * n; i++) if (!Number.isFinite(pos[i]!)) pos[i] = 0;
  let moving = 0;
  for (let i = 0; i < n; i++) if (!pinned[i]) moving++;
  if (moving === 0 || n === 0) return pos;
  const rand = mulberry32(input.seed ?? 1);
  if (moving === n) normaliseSeeds(pos, n, rand);
  // A small shake, so that seeds on one spot or on one line (a ring of 899 children, a chain) part.
  for (let i = 0; i < n; i++) {
    if (pinned[i]) continue;
    pos[2 * i] = pos[2 * i]! + (rand() - 0.5) * EDGE * 0.1;
    pos[2 * i + 1] = pos[2 * i + 1]! + (rand() - 0.5) * EDGE * 0.1;
  }
  const springs: number[] = [];
  for (let i = 0; i < n; i++) {
    const p = parent[i]!;
    if (p >= 0 && p < n && p !== i) springs.push(p, i);
  }
  const k2 = EDGE * EDGE;
  // Pull to the centre, in proportion to the distance: strong enough that clusters that repel each
  // other settle within the drawing, weak enough not to crush the picture.
  const gravity = 0.02;
  const extent = EDGE * Math.sqrt(n);
  const hottest = extent / 10;
  const coolest = EDGE / 20;
  const disp = new Float64Array(2 * n);
  const tree = new QuadTree();
  const stack = new Int32Array(4 * MAX_DEPTH * 4 + 64);
  const T = forceTicks(n);
  for (let t = 0; t < T; t++) {
    const temp = coolest + (hottest - coolest) * (1 - t / T) ** 2;
    disp.fill(0);
    tree.build(pos, n);
    for (let i = 0; i < n; i++) {
      if (!pinned[i]) tree.repel(i, pos[2 * i]!, pos[2 * i + 1]!, k2, disp, stack, rand);
    }
    for (let s = 0; s < springs.length; s += 2) {
      const a = springs[s]!;
      const b = springs[s + 1]!;
      const dx = pos[2 * b]! - pos[2 * a]!;
      const dy = pos[2 * b + 1]! - pos[2 * a + 1]!;
      const d = Math.sqrt(dx * dx + dy * dy);
      if (d === 0) continue;
      const f = d / EDGE; // (d² / EDGE) along the unit vector
      disp[2 * a] = disp[2 * a]! + dx * f;
      disp[2 * a + 1] = disp[2 * a + 1]! + dy * f;
      disp[2 * b] = disp[2 * b]! - dx * f;
      disp[2 * b + 1] = disp[2 * b + 1]! - dy * f;
    }
    for (let i = 0; i < n; i++) {
      if (pinned[i]) continue;
      const x = pos[2 * i]!;
      const y = pos[2 * i + 1]!;
      const dx = disp[2 * i]! - x * gravity * Math.sqrt(n);
      const dy = disp[2 * i + 1]! - y * gravity * Math.sqrt(n);
      const len = Math.sqrt(dx * dx + dy * dy);
      if (!(len > 0) || !Number.isFinite(len)) continue;
      const step = Math.min(len, temp) / len;
      pos[2 * i] = x + dx * step;
      pos[2 * i + 1] = y + dy * step;
    }
  }
  return pos;
}

export interface Fit {
  scale: number;
  /** Added after scaling, so the drawing's centre lands on the view's centre. */
  dx: number;
  dy: number;
}

/**
 * The transform that brings every node of a layout into a view of width × height whose origin sits
 * at (originX, originY) from its top left corner, with `margin` to spare at each side. A small layout
 * is not blown up beyond `maxScale`.
 */
export function fitTransform(
  xy: Float64Array,
  view: { width: number; height: number; originX: number; originY: number },
  margin: number,
  maxScale = 2,
): Fit {
  const n = xy.length / 2;
  if (n === 0) return { scale: 1, dx: 0, dy: 0 };
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (let i = 0; i < n; i++) {
    const x = xy[2 * i]!;
    const y = xy[2 * i + 1]!;
    if (!Number.isFinite(x) || !Number.isFinite(y)) continue;
    minX = Math.min(minX, x);
    maxX = Math.max(maxX, x);
    minY = Math.min(minY, y);
    maxY = Math.max(maxY, y);
  }
  if (!Number.isFinite(minX)) return { scale: 1, dx: 0, dy: 0 };
  const w = Math.max(view.width - 2 * margin, 1);
  const h = Math.max(view.height - 2 * margin, 1);
  const scale = Math.min(maxScale, w / Math.max(maxX - minX, 1e-9), h / Math.max(maxY - minY, 1e-9));
  const centreX = view.width / 2 - view.originX;
  const centreY = view.height / 2 - view.originY;
  return { scale, dx: centreX - ((minX + maxX) / 2) * scale, dy: centreY - ((minY + maxY) / 2) * scale };
}

/**
 * The force mode's input: the first FORCE_LIMIT nodes of the crawl tree, seeded with their radial
 * positions, except those already placed by an earlier layout, which keep their place (pinned) so a
 * refresh during a crawl does not shuffle the picture. New nodes start at their parent's known place.
 */
export function forceInput(
  tree: readonly LayoutNode[],
  known: ReadonlyMap<string, { x: number; y: number }>,
): { nodes: LayoutNode[]; input: ForceInput } {
  const nodes = tree.slice(0, FORCE_LIMIT);
  const n = nodes.length;
  const index = new Map<string, number>();
  nodes.forEach((node, i) => index.set(node.key, i));
  const xy = new Float64Array(2 * n);
  const parent = new Int32Array(n);
  const pinned = new Uint8Array(n);
  nodes.forEach((node, i) => {
    const p = node.parentKey === null ? undefined : index.get(node.parentKey);
    parent[i] = p ?? -1;
    const was = known.get(node.key);
    if (was) {
      xy[2 * i] = was.x;
      xy[2 * i + 1] = was.y;
      pinned[i] = 1;
    } else {
      const pw = node.parentKey === null ? undefined : known.get(node.parentKey);
      // a small offset from the parent, derived from the key, so new siblings do not start stacked
      const h = hash(node.key);
      xy[2 * i] = pw ? pw.x + ((h % 41) - 20) : node.x;
      xy[2 * i + 1] = pw ? pw.y + (((h >>> 8) % 41) - 20) : node.y;
    }
  });
  return { nodes, input: { xy, parent, pinned, seed: n } };
}
