import { describe, expect, it } from "vitest";
import { rovingKey, tabStop } from "./roving";

describe("roving focus", () => {
  it.each([
    { key: "ArrowDown", current: 0, count: 3, want: 1 },
    { key: "ArrowDown", current: 2, count: 3, want: 2 },
    { key: "ArrowUp", current: 1, count: 3, want: 0 },
    { key: "ArrowUp", current: 0, count: 3, want: 0 },
    { key: "ArrowDown", current: -1, count: 3, want: 0 },
    { key: "ArrowUp", current: -1, count: 3, want: 2 },
    { key: "Home", current: 2, count: 3, want: 0 },
    { key: "End", current: 0, count: 3, want: 2 },
    // A list that shrank under the focus (a data tick) moves from its end.
    { key: "ArrowUp", current: 9, count: 3, want: 1 },
    { key: "ArrowLeft", current: 1, count: 3, want: null },
    { key: "Enter", current: 1, count: 3, want: null },
    { key: "ArrowDown", current: 0, count: 0, want: null },
  ])("$key from $current of $count", ({ key, current, count, want }) => {
    expect(rovingKey(key, current, count)).toBe(want);
  });

  it.each([
    { name: "the remembered item", items: ["a", "b"], remembered: "b", want: "b" },
    { name: "the first when the remembered one is gone", items: ["a", "b"], remembered: "c", want: "a" },
    { name: "the first when none is remembered", items: ["a", "b"], remembered: null, want: "a" },
    { name: "none in an empty list", items: [], remembered: "a", want: null },
  ])("tab stop: $name", ({ items, remembered, want }) => {
    expect(tabStop(items, remembered)).toBe(want);
  });
});
