import { describe, expect, it } from "vitest";
import { shortcutFor, type KeyPress } from "./shortcuts";

describe("workspace shortcuts", () => {
  it.each<{ name: string; k: KeyPress; mac?: boolean; modal?: boolean; want: ReturnType<typeof shortcutFor> }>([
    { name: "Ctrl+F searches", k: { key: "f", ctrl: true }, want: "search" },
    { name: "Ctrl+Shift+F (capital) searches", k: { key: "F", ctrl: true, shift: true }, want: "search" },
    { name: "Command+F searches on Linux too", k: { key: "f", meta: true }, want: "search" },
    { name: "Ctrl+E exports", k: { key: "e", ctrl: true }, want: "export" },
    { name: "Command+E exports on macOS", k: { key: "e", meta: true }, mac: true, want: "export" },
    { name: "Ctrl+E on macOS is not the export key", k: { key: "e", ctrl: true }, mac: true, want: null },
    { name: "Ctrl+Shift+E is not", k: { key: "E", ctrl: true, shift: true }, want: null },
    { name: "Ctrl+Alt+E is not", k: { key: "e", ctrl: true, alt: true }, want: null },
    { name: "a plain E is typing", k: { key: "e" }, want: null },
    { name: "F6 goes on", k: { key: "F6" }, want: "nextRegion" },
    { name: "Shift+F6 goes back", k: { key: "F6", shift: true }, want: "previousRegion" },
    { name: "Ctrl+F6 is the platform's", k: { key: "F6", ctrl: true }, want: null },
    { name: "a prompt keeps F6", k: { key: "F6" }, modal: true, want: null },
    { name: "a prompt keeps Ctrl+E", k: { key: "e", ctrl: true }, modal: true, want: null },
  ])("$name", ({ k, mac, modal, want }) => {
    expect(shortcutFor(k, mac ?? false, modal ?? false)).toBe(want);
  });
});
