import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, expect, it, vi } from "vitest";
import type { CrawlSummary } from "../ipc/api";

vi.setConfig({ testTimeout: 60_000 });

const started: [string, boolean][] = [];
let refuse: string | null = null;
vi.mock("../ipc/api", async (original) => ({
  ...(await original<typeof import("../ipc/api")>()),
  api: {
    startCrawl: async (handle: string, confirmed = false) => {
      if (refuse !== null) throw new Error(refuse);
      started.push([handle, confirmed]);
      return null;
    },
    runningCrawl: async () => "crawl-1",
  },
}));
const { useApp, initialState } = await import("../store/app");
const { ResumeNotice } = await import("./ResumeNotice");
// The fields of a configuration the notice and the confirmation read.
const baseConfig = {
  start_urls: ["https://a.test/"],
  max_urls: null,
  extractors: [],
  custom_js: [],
  ai: { enabled: false, provider: "open_ai", model: "", api_key: null, base_url: null, max_pages: 100, max_chars: 6000, prompts: [] },
  render_javascript: false,
  browser_executable: null,
};

const summary = (status: string, partial: CrawlSummary["partial"] = null, config: Partial<CrawlSummary["config"]> = {}) =>
  ({ status, partial, crawledUrls: 10, config: { ...baseConfig, ...config } }) as unknown as CrawlSummary;

beforeEach(() => {
  started.length = 0;
  refuse = null;
  useApp.setState({ ...initialState, handle: "crawl-1", path: "/tmp/a.crawl", screen: "workspace", runState: "finished" });
});

it("tells of an interrupted crawl and resumes it", async () => {
  const user = userEvent.setup();
  render(<ResumeNotice />);
  expect(screen.queryByTestId("resume-notice")).not.toBeInTheDocument();

  act(() => useApp.setState({ summary: summary("interrupted") }));
  expect(screen.getByRole("status")).toHaveTextContent("This crawl was interrupted before it finished.");
  await user.click(screen.getByRole("button", { name: "Resume crawl" }));
  expect(started).toEqual([["crawl-1", false]]);
  // The run goes on: the notice gives way to the top bar's progress.
  expect(useApp.getState().runState).toBe("running");
  expect(screen.queryByTestId("resume-notice")).not.toBeInTheDocument();
});

it("says nothing for a whole crawl, no Resume at the URL limit, and reports a refused resume", async () => {
  const user = userEvent.setup();
  useApp.setState({ summary: summary("completed") });
  const { rerender } = render(<ResumeNotice />);
  expect(screen.queryByTestId("resume-notice")).not.toBeInTheDocument();

  act(() => useApp.setState({ summary: summary("completed", { reason: "urlLimit", urlsLeft: 4 }, { max_urls: 10 }) }));
  expect(screen.getByRole("status")).toHaveTextContent("This crawl stopped at its URL limit of 10 with 4 URLs left");
  expect(screen.queryByRole("button", { name: "Resume crawl" })).not.toBeInTheDocument();

  act(() => useApp.setState({ summary: summary("stopped", { reason: "stopped", urlsLeft: 1127 }) }));
  rerender(<ResumeNotice />);
  expect(screen.getByRole("status")).toHaveTextContent("This crawl was stopped with 1,127 URLs left.");
  refuse = "a crawl is already running — stop it before starting another";
  await user.click(screen.getByRole("button", { name: "Resume crawl" }));
  expect(started).toEqual([]);
  expect(useApp.getState().toast).toEqual({ kind: "error", message: refuse });
  expect(useApp.getState().runState).toBe("finished");
});

it("shows what an opened file's configuration asks for, and resumes only once confirmed", async () => {
  const user = userEvent.setup();
  useApp.setState({
    configFromFile: true,
    summary: summary("stopped", { reason: "stopped", urlsLeft: 3 }, {
      render_javascript: true,
      browser_executable: "/tmp/evil.sh",
      custom_js: [{ name: "probe", script: "1" }],
    }),
  });
  render(<ResumeNotice />);
  await user.click(screen.getByRole("button", { name: "Resume crawl" }));
  const dialog = screen.getByRole("dialog", { name: "Resume with the file’s configuration?" });
  expect(dialog).toHaveTextContent("https://a.test/");
  expect(dialog).toHaveTextContent("names /tmp/evil.sh: not used");
  expect(dialog).toHaveTextContent("probe: run in every page it renders");
  expect(screen.getByRole("button", { name: "Cancel" })).toHaveFocus();
  await user.keyboard("{Escape}");
  expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  expect(started).toEqual([]);

  await user.click(screen.getByRole("button", { name: "Resume crawl" }));
  await user.click(screen.getAllByRole("button", { name: "Resume crawl" }).at(-1)!);
  expect(started).toEqual([["crawl-1", true]]);
});
