import { describe, expect, it } from "vitest";
import { graphKey, viewShowing, zoomKey, type NavNode } from "./graphKeys";

// root ─┬─ a ─┬─ a1
//       │     └─ a2
//       └─ b
// (c: its parent "gone" is not drawn, so it counts among the roots)
const list: NavNode[] = [
  { key: "root", parentKey: null, children: ["a", "b"] },
  { key: "a", parentKey: "root", children: ["a1", "a2"] },
  { key: "b", parentKey: "root", children: ["hidden"] },
  { key: "a1", parentKey: "a", children: [] },
  { key: "a2", parentKey: "a", children: [] },
  { key: "c", parentKey: "gone", children: [] },
];
const drawn = new Map(list.map((n) => [n.key, n]));

describe("graph keys", () => {
  it.each([
    { name: "the first key reaches the root", active: null, key: "ArrowDown", want: "root" },
    { name: "End before any reaches the last", active: null, key: "End", want: "c" },
    { name: "Right goes into the first child", active: "root", key: "ArrowRight", want: "a" },
    { name: "Right on a leaf stays", active: "a1", key: "ArrowRight", want: "a1" },
    { name: "Right skips children not drawn", active: "b", key: "ArrowRight", want: "b" },
    { name: "Left goes up to the parent", active: "a2", key: "ArrowLeft", want: "a" },
    { name: "Left on the root stays", active: "root", key: "ArrowLeft", want: "root" },
    { name: "Down goes to the next sibling", active: "a1", key: "ArrowDown", want: "a2" },
    { name: "Down on the last sibling stays", active: "a2", key: "ArrowDown", want: "a2" },
    { name: "Up goes to the previous sibling", active: "b", key: "ArrowUp", want: "a" },
    { name: "roots are siblings of each other", active: "root", key: "ArrowDown", want: "c" },
    { name: "Home reaches the root", active: "a2", key: "Home", want: "root" },
    { name: "an active node gone starts again at the root", active: "zz", key: "ArrowUp", want: "root" },
    { name: "other keys are not the graph's", active: "a", key: "Enter", want: undefined },
  ])("$name", ({ active, key, want }) => {
    expect(graphKey(active, key, list, drawn)).toBe(want);
  });

  it("has nothing to reach without nodes", () => {
    expect(graphKey(null, "ArrowDown", [], new Map())).toBeUndefined();
  });

  it.each([
    { key: "+", k: 1, want: 1.1 },
    { key: "=", k: 12, want: 12 },
    { key: "-", k: 1.1, want: 1 },
    { key: "-", k: 0.1, want: 0.1 },
    { key: "x", k: 1, want: null },
  ])("zoom key $key from $k", ({ key, k, want }) => {
    const z = zoomKey(key, k, 1.1, 0.1, 12);
    if (want === null) expect(z).toBeNull();
    else expect(z).toBeCloseTo(want);
  });

  const size = { width: 800, height: 600 };
  const origin = { x: 400, y: 300 };
  it.each([
    { name: "a point in view keeps the view", view: { x: 0, y: 0, k: 1 }, point: { x: 100, y: 50 }, want: { x: 0, y: 0, k: 1 } },
    { name: "a point off to the right is centred", view: { x: 0, y: 0, k: 2 }, point: { x: 300, y: 0 }, want: { x: -600, y: 0, k: 2 } },
    { name: "a point within the margin is centred", view: { x: 0, y: 0, k: 1 }, point: { x: 0, y: 290 }, want: { x: 0, y: -290, k: 1 } },
  ])("$name", ({ view, point, want }) => {
    expect(viewShowing(view, point, size, origin, 20)).toEqual(want);
  });
});
