import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, expect, it, vi } from "vitest";
import type { CrawlConfig, ScheduledJob } from "../ipc/api";

// Component tests click through whole screens; a loaded machine needs more than the default 5 s.
vi.setConfig({ testTimeout: 60_000 });

let listed: ScheduledJob[] = [];
const saved: ScheduledJob[] = [];
vi.mock("../ipc/api", async (original) => ({
  ...(await original<typeof import("../ipc/api")>()),
  api: {
    schedules: async () => structuredClone(listed),
    saveSchedule: async (job: ScheduledJob) => {
      saved.push(job);
      return "crontab entry for shop (daily at 04:15)";
    },
    removeSchedule: async () => null,
    runScheduleNow: async () => null,
  },
}));
vi.mock("../ipc/platform", () => ({ platform: { pickDirectory: async () => "/home/me/out" } }));

const { Schedules } = await import("./Schedules");
const { useApp } = await import("../store/app");

const config = { start_urls: ["https://shop.test/"] } as unknown as CrawlConfig;
const job: ScheduledJob = {
  id: "shop",
  name: "Shop",
  config,
  outDir: "/home/me/shop",
  frequency: { kind: "weekly", weekday: 1, hour: 9, minute: 30 },
  exports: ["all_issues"],
  keepLast: 5,
  lastRun: "20260101-0930",
  lastError: "fetching robots.txt: timed out",
};

beforeEach(() => {
  listed = [];
  saved.length = 0;
  useApp.setState({ toast: null });
});

it("says how Linux runs jobs when there are none", async () => {
  render(<Schedules defaultConfig={config} />);
  expect(await screen.findByText(/user crontab/)).toBeInTheDocument();
});

it("lists a job with its timing and last outcome", async () => {
  listed = [job];
  render(<Schedules defaultConfig={config} />);
  expect(await screen.findByText("https://shop.test/ · every Monday at 09:30 · /home/me/shop")).toBeInTheDocument();
  expect(screen.getByText(/fetching robots.txt: timed out/)).toHaveClass("text-danger");
});

it("refuses an hour out of range in the form", async () => {
  const user = userEvent.setup();
  render(<Schedules defaultConfig={config} />);
  await user.click(await screen.findByRole("button", { name: "Add scheduled crawl" }));
  await user.type(screen.getByLabelText("Name"), "Shop");
  await user.click(screen.getByRole("button", { name: "Choose…" }));
  const save = screen.getByRole("button", { name: "Save & schedule" });
  expect(save).toBeEnabled();
  const hour = screen.getByLabelText("Hour");
  await user.clear(hour);
  await user.type(hour, "24");
  expect(screen.getByRole("alert")).toHaveTextContent("Hour must be a whole number from 0 to 23.");
  expect(save).toBeDisabled();
  await user.clear(hour);
  await user.type(hour, "4");
  expect(save).toBeEnabled();
  await user.click(save);
  await waitFor(() => expect(saved).toHaveLength(1));
  expect(saved[0]).toMatchObject({ id: "", name: "Shop", outDir: "/home/me/out", frequency: { kind: "daily", hour: 4, minute: 0 }, keepLast: 10 });
  await waitFor(() => expect(useApp.getState().toast?.message).toBe("Scheduled: crontab entry for shop (daily at 04:15)"));
});

it("edit then save sends the outcome the job has now, not the one listed when the editor opened", async () => {
  const user = userEvent.setup();
  listed = [job];
  render(<Schedules defaultConfig={config} />);
  await user.click(await screen.findByRole("button", { name: "Edit" }));
  // a run finishes while the editor is open
  listed = [{ ...job, lastRun: "20260108-0930", lastError: null }];
  await user.clear(screen.getByLabelText("Name"));
  await user.type(screen.getByLabelText("Name"), "Shop weekly");
  await user.click(screen.getByRole("button", { name: "Save & schedule" }));
  await waitFor(() => expect(saved).toHaveLength(1));
  expect(saved[0]).toMatchObject({ id: "shop", name: "Shop weekly", lastRun: "20260108-0930", lastError: null, keepLast: 5 });
});

it("takes the focus into the editor and gives it back to the control that opened it", async () => {
  const user = userEvent.setup();
  listed = [job];
  render(<Schedules defaultConfig={config} />);
  await screen.findByText("Shop");
  await user.click(screen.getByRole("button", { name: "Add scheduled crawl" }));
  expect(screen.getByLabelText("Name")).toHaveFocus();
  await user.click(screen.getByRole("button", { name: "Cancel" }));
  await waitFor(() => expect(screen.getByRole("button", { name: "Add scheduled crawl" })).toHaveFocus());

  await user.click(screen.getByRole("button", { name: "Edit" }));
  expect(screen.getByLabelText("Name")).toHaveFocus();
  await user.keyboard("{Escape}");
  expect(screen.queryByTestId("schedule-editor")).toBeNull();
  await waitFor(() => expect(screen.getByRole("button", { name: "Edit" })).toHaveFocus());
});
