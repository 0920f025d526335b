import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, expect, it, vi } from "vitest";
import type { CrawlGraph, GraphNode } from "../ipc/api";

// Component tests click through whole screens; a loaded machine needs more than the default 5 s.
vi.setConfig({ testTimeout: 60_000 });

const answers: ((g: CrawlGraph) => void)[] = [];
vi.mock("../ipc/api", async (original) => ({
  ...(await original<typeof import("../ipc/api")>()),
  api: { crawlGraph: () => new Promise((resolve) => answers.push(resolve)) },
}));
const { Visualisation, zoomed } = await import("./Visualisation");

const graph = (n: number, total = n): CrawlGraph => ({
  nodes: Array.from(
    { length: n },
    (_, i): GraphNode => ({
      id: i + 1,
      url: `https://site.test/${i === 0 ? "" : `p${i}`}`,
      depth: i === 0 ? 0 : 1,
      parent: i === 0 ? null : Math.max(1, Math.floor(i / 4)),
      statusCode: i === 3 ? 404 : 200,
      indexable: true,
      inlinks: i,
    }),
  ),
  total,
});

beforeEach(() => {
  answers.length = 0;
});

it.each([
  [1, -1, 1.1],
  [1, 1, 1 / 1.1],
  [12, -1, 12],
  [0.1, 1, 0.1],
])("zoom %f by a wheel step of %i gives %f", (k, delta, want) => {
  expect(zoomed(k, delta)).toBeCloseTo(want);
});

it("draws each layout, caps the force layout at 900, and keeps the graph while a refresh is awaited", async () => {
  const user = userEvent.setup();
  const onSelect = vi.fn();
  const { rerender } = render(<Visualisation handle="crawl-1" version={0} onSelect={onSelect} />);
  expect(screen.getByText("Loading crawl graph…")).toBeInTheDocument();
  await act(async () => answers[0]!(graph(1200, 5000)));
  expect(screen.getByTestId("graph-count")).toHaveTextContent("1,200 of 5,000 pages");
  expect(screen.getByTestId("graph")).toHaveAttribute("data-nodes", "1200");

  await user.click(screen.getByRole("button", { name: "Directory tree" }));
  // the origin (the home page's node) and 1199 page nodes
  expect(screen.getByTestId("graph")).toHaveAttribute("data-nodes", "1200");

  await user.click(screen.getByRole("button", { name: "Force-directed" }));
  expect(screen.getByTestId("graph-count")).toHaveTextContent("900 of 5,000 pages (force layout caps at 900)");
  // Without workers the 900-node simulation runs on the test's own thread: seconds of CPU, more on a loaded machine.
  await waitFor(() => expect(screen.getByTestId("graph")).toHaveAttribute("data-nodes", "900"), { timeout: 50_000 });

  // a refresh: the old picture stays until the answer comes
  rerender(<Visualisation handle="crawl-1" version={1} onSelect={onSelect} />);
  expect(screen.getByTestId("graph")).toHaveAttribute("data-nodes", "900");

  // zoom stops at 12; Reset view brings the first view back
  const svg = screen.getByTestId("graph");
  for (let i = 0; i < 40; i++) fireEvent.wheel(svg, { deltaY: -100 });
  expect(svg.getAttribute("data-view")).toBe("0,0,12");
  await user.click(screen.getByRole("button", { name: "Reset view" }));
  expect(svg.getAttribute("data-view")).toBe("0,0,1");
}, 90_000);

it("selects a page when its node is clicked, and says when there are no pages", async () => {
  const onSelect = vi.fn();
  const { container, rerender } = render(<Visualisation handle="crawl-1" version={0} onSelect={onSelect} />);
  await act(async () => answers[0]!(graph(5)));
  const node = container.querySelector('circle[data-key="3"]')!;
  fireEvent.mouseDown(node, { clientX: 5, clientY: 5 });
  fireEvent.mouseUp(node, { clientX: 5, clientY: 5 });
  expect(onSelect).toHaveBeenCalledWith(3);
  fireEvent.mouseMove(node);
  expect(screen.getByText("https://site.test/p2")).toBeInTheDocument();
  expect(screen.getByText("200 · indexable · depth 1 · 2 inlinks")).toBeInTheDocument();

  rerender(<Visualisation handle="crawl-2" version={0} onSelect={onSelect} />);
  await act(async () => answers[1]!({ nodes: [], total: 0 }));
  expect(screen.getByText("No fetched pages yet.")).toBeInTheDocument();
});

it("is reached by Tab and walked by the arrow keys, each page reached selected for the details", async () => {
  const user = userEvent.setup();
  const onSelect = vi.fn();
  render(<Visualisation handle="crawl-1" version={0} onSelect={onSelect} />);
  await act(async () => answers[0]!(graph(9)));
  const canvas = screen.getByTestId("graph-canvas");
  canvas.focus();
  const active = () => screen.getByTestId("graph").getAttribute("data-active");
  await user.keyboard("{ArrowDown}");
  expect(active()).toBe("1");
  expect(onSelect).toHaveBeenLastCalledWith(1);
  // Node 1's children are 2, 3 and 4 (parent 1), then 5.. under 1 as well; Right goes into the first.
  await user.keyboard("{ArrowRight}");
  expect(active()).toBe("2");
  await user.keyboard("{ArrowDown}");
  expect(active()).toBe("3");
  expect(onSelect).toHaveBeenLastCalledWith(3);
  expect(screen.getByTestId("graph-node")).toHaveTextContent("https://site.test/p2");
  await user.keyboard("{ArrowLeft}");
  expect(active()).toBe("1");
  await user.keyboard("+");
  expect(screen.getByTestId("graph").getAttribute("data-view")).toBe("0,0,1.1");
  await user.keyboard("0");
  expect(screen.getByTestId("graph").getAttribute("data-view")).toBe("0,0,1");
});
