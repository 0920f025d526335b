import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, expect, it, vi } from "vitest";
import type { CrawlSummary } from "../ipc/api";

vi.setConfig({ testTimeout: 60_000 });

const started: string[] = [];
let refuse: string | null = null;
vi.mock("../ipc/api", async (original) => ({
  ...(await original<typeof import("../ipc/api")>()),
  api: {
    startCrawl: async (handle: string) => {
      if (refuse !== null) throw new Error(refuse);
      started.push(handle);
      return null;
    },
  },
}));
const { useApp, initialState } = await import("../store/app");
const { InterruptedNotice } = await import("./InterruptedNotice");

const summary = (status: string) => ({ status }) as unknown as CrawlSummary;

beforeEach(() => {
  started.length = 0;
  refuse = null;
  useApp.setState({ ...initialState, handle: "crawl-1", path: "/tmp/a.crawl", screen: "workspace", runState: "finished" });
});

it("tells of an interrupted crawl and resumes it", async () => {
  const user = userEvent.setup();
  render(<InterruptedNotice />);
  expect(screen.queryByTestId("interrupted-notice")).not.toBeInTheDocument();

  act(() => useApp.setState({ summary: summary("interrupted") }));
  expect(screen.getByRole("status")).toHaveTextContent("This crawl was interrupted before it finished.");
  await user.click(screen.getByRole("button", { name: "Resume crawl" }));
  expect(started).toEqual(["crawl-1"]);
  // The run goes on: the notice gives way to the top bar's progress.
  expect(useApp.getState().runState).toBe("running");
  expect(screen.queryByTestId("interrupted-notice")).not.toBeInTheDocument();
});

it("says nothing for a crawl that ended, and reports a refused resume", async () => {
  const user = userEvent.setup();
  useApp.setState({ summary: summary("completed") });
  const { rerender } = render(<InterruptedNotice />);
  expect(screen.queryByTestId("interrupted-notice")).not.toBeInTheDocument();

  act(() => useApp.setState({ summary: summary("interrupted") }));
  rerender(<InterruptedNotice />);
  refuse = "a crawl is already running — stop it before starting another";
  await user.click(screen.getByRole("button", { name: "Resume crawl" }));
  expect(started).toEqual([]);
  expect(useApp.getState().toast).toEqual({ kind: "error", message: refuse });
  expect(useApp.getState().runState).toBe("finished");
});
