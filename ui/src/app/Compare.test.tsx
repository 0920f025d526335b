import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, expect, it, vi } from "vitest";
import type { ComparisonInfo, SectionPage } from "../ipc/api";

// Component tests click through whole screens; a loaded machine needs more than the default 5 s.
vi.setConfig({ testTimeout: 60_000 });

const pending: { name: string; args: unknown[]; resolve: (v: unknown) => void }[] = [];
const later =
  (name: string) =>
  (...args: unknown[]) =>
    new Promise((resolve) => pending.push({ name, args, resolve }));
vi.mock("../ipc/api", async (original) => ({
  ...(await original<typeof import("../ipc/api")>()),
  api: { compareCrawls: later("compare"), queryComparison: later("query"), rules: async () => [] },
}));
const picks: string[] = [];
vi.mock("../ipc/platform", () => ({ platform: { pickCrawlFile: async () => picks.shift() ?? null } }));

const { Compare } = await import("./Compare");
const { useApp } = await import("../store/app");

const info = (handle: string, counts: number[]): ComparisonInfo => ({
  handle,
  sections: [
    { section: "newUrls", label: "New URLs", count: counts[0]! },
    { section: "removedUrls", label: "Removed URLs", count: counts[1]! },
  ],
});
const sectionPage = (section: "newUrls" | "removedUrls", n: number, total: number): SectionPage => ({
  section,
  columns: ["Address", "Status Code", "Indexability"],
  rows: Array.from({ length: n }, (_, i) => [`https://site.test/${section}/${i}`, 200, null]),
  total,
});
const settle = async (i: number, v: unknown) => act(async () => pending[i]!.resolve(v));

beforeEach(() => {
  pending.length = 0;
  useApp.setState({ path: "/crawls/after.crawl", toast: null });
});

it("compares only with both files, drops a late answer for a section left, and starts afresh on a new comparison", async () => {
  const user = userEvent.setup();
  render(<Compare />);
  const button = screen.getByRole("button", { name: "Compare" });
  expect(screen.getByTitle("/crawls/after.crawl")).toHaveTextContent("after.crawl");
  expect(button).toBeDisabled();
  picks.push("/crawls/before.crawl");
  await user.click(screen.getByRole("button", { name: /Before/ }));
  expect(button).toBeEnabled();

  await user.click(button);
  expect(screen.getByRole("button", { name: "Comparing…" })).toBeDisabled();
  expect(pending[0]!.args).toEqual(["/crawls/before.crawl", "/crawls/after.crawl"]);
  await settle(0, info("cmp-3", [1200, 0]));
  expect(screen.getByText("Pick a section on the left.")).toBeInTheDocument();
  expect(screen.getByRole("button", { name: /Removed URLs/ })).toHaveClass("text-muted");
  expect(screen.getByRole("button", { name: /New URLs/ })).not.toHaveClass("text-muted");

  await user.click(screen.getByRole("button", { name: /New URLs/ }));
  await user.click(screen.getByRole("button", { name: /Removed URLs/ }));
  expect(pending[1]!.args).toEqual(["cmp-3", "newUrls", 0, 500]);
  await settle(2, sectionPage("removedUrls", 0, 0));
  await settle(1, sectionPage("newUrls", 500, 1200));
  expect(screen.getByText("No differences in this section.")).toBeInTheDocument();

  await user.click(screen.getByRole("button", { name: /New URLs/ }));
  await settle(3, sectionPage("newUrls", 500, 1200));
  expect(screen.getByText("Showing the first 500 of 1,200.")).toBeInTheDocument();

  // a new comparison: the old section goes, and a late page of the old comparison never shows
  await user.click(screen.getByRole("button", { name: /Removed URLs/ }));
  await user.click(screen.getByRole("button", { name: "Compare" }));
  await settle(5, info("cmp-4", [0, 0]));
  await settle(4, sectionPage("removedUrls", 3, 3));
  expect(screen.getByText("Pick a section on the left.")).toBeInTheDocument();
  expect(screen.queryByText(/removedUrls\/0/)).not.toBeInTheDocument();
});

it("says that issues the newer crawl did not check are listed apart, not resolved", async () => {
  const user = userEvent.setup();
  render(<Compare />);
  picks.push("/crawls/before.crawl");
  await user.click(screen.getByRole("button", { name: /Before/ }));
  await user.click(screen.getByRole("button", { name: "Compare" }));
  await settle(0, {
    handle: "cmp-1",
    sections: [
      { section: "resolvedIssues", label: "Resolved Issues", count: 2 },
      { section: "uncheckedIssues", label: "Not Checked in the Newer Crawl", count: 181 },
    ],
  });
  expect(screen.getByRole("button", { name: /Not Checked in the Newer Crawl/ })).toHaveTextContent("181");
  expect(screen.getByTestId("unchecked-note")).toHaveTextContent(/not counted as resolved/);
});
