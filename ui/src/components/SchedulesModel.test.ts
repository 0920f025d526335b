import { describe as group, expect, it } from "vitest";
import {
  canSave,
  describe,
  editFrequency,
  jobToSave,
  keepLastFrom,
  keepLastProblem,
  startNew,
  timingProblem,
  withAllIssues,
  type Frequency,
  type FrequencyChange,
  type Job,
} from "./SchedulesModel";

group("describe", () => {
  it.each<[Frequency, string]>([
    [{ kind: "hourly", minute: 5 }, "hourly at :05"],
    [{ kind: "daily", hour: 3, minute: 0 }, "daily at 03:00"],
    [{ kind: "daily", hour: 23, minute: 59 }, "daily at 23:59"],
    [{ kind: "weekly", weekday: 1, hour: 9, minute: 30 }, "every Monday at 09:30"],
    [{ kind: "weekly", weekday: 0, hour: 0, minute: 0 }, "every Sunday at 00:00"],
    [{ kind: "weekly", weekday: 7, hour: 1, minute: 2 }, "every ? at 01:02"],
  ])("%o reads %s", (f, want) => {
    expect(describe(f)).toBe(want);
  });
});

group("editFrequency", () => {
  const daily330: Frequency = { kind: "daily", hour: 3, minute: 30 };
  it.each<[string, Frequency, FrequencyChange, Frequency]>([
    ["daily to hourly keeps the minute", daily330, { kind: "hourly" }, { kind: "hourly", minute: 30 }],
    ["hourly back to daily gives hour 0", { kind: "hourly", minute: 30 }, { kind: "daily" }, { kind: "daily", hour: 0, minute: 30 }],
    ["daily to weekly gives Monday", daily330, { kind: "weekly" }, { kind: "weekly", weekday: 1, hour: 3, minute: 30 }],
    ["weekly to daily drops the day", { kind: "weekly", weekday: 5, hour: 8, minute: 1 }, { kind: "daily" }, { kind: "daily", hour: 8, minute: 1 }],
    ["weekly keeps its day when the hour changes", { kind: "weekly", weekday: 5, hour: 8, minute: 1 }, { hour: 9 }, { kind: "weekly", weekday: 5, hour: 9, minute: 1 }],
    ["editing the minute of an hourly timing", { kind: "hourly", minute: 0 }, { minute: 45 }, { kind: "hourly", minute: 45 }],
    ["an hour sent to an hourly timing is dropped", { kind: "hourly", minute: 7 }, { hour: 5 }, { kind: "hourly", minute: 7 }],
    ["choosing the day", { kind: "weekly", weekday: 1, hour: 3, minute: 0 }, { weekday: 6 }, { kind: "weekly", weekday: 6, hour: 3, minute: 0 }],
  ])("%s", (_, from, change, want) => {
    expect(editFrequency(from, change)).toEqual(want);
  });
});

group("range checks", () => {
  it.each<[Frequency, boolean]>([
    [{ kind: "daily", hour: 0, minute: 0 }, true],
    [{ kind: "daily", hour: 23, minute: 59 }, true],
    [{ kind: "daily", hour: 24, minute: 0 }, false],
    [{ kind: "daily", hour: -1, minute: 0 }, false],
    [{ kind: "daily", hour: 1.5, minute: 0 }, false],
    [{ kind: "daily", hour: NaN, minute: 0 }, false],
    [{ kind: "hourly", minute: 60 }, false],
    [{ kind: "hourly", minute: 59 }, true],
    [{ kind: "weekly", weekday: 7, hour: 1, minute: 1 }, false],
    [{ kind: "weekly", weekday: 6, hour: 1, minute: 1 }, true],
  ])("%o valid: %s", (f, ok) => {
    expect(timingProblem(f) === null).toBe(ok);
  });

  it.each<[string, number, boolean]>([
    ["", 0, true],
    ["  ", 0, true],
    ["7", 7, true],
    ["-1", -1, false],
    ["2.5", 2.5, false],
    ["4294967296", 4294967296, false],
  ])("keep last %j is %d (valid: %s)", (text, value, ok) => {
    expect(keepLastFrom(text)).toBe(value);
    expect(keepLastProblem(keepLastFrom(text)) === null).toBe(ok);
  });
});

group("jobs", () => {
  const config = { start_urls: ["https://shop.test/", "https://other.test/"], max_depth: 3 };

  it("starts a new job daily at 03:00 with all issues, keeping 10, from the default's first URL", () => {
    const job = startNew(config);
    expect(job).toEqual({
      id: "",
      name: "",
      config: { start_urls: ["https://shop.test/"], max_depth: 3 },
      outDir: "",
      frequency: { kind: "daily", hour: 3, minute: 0 },
      exports: ["all_issues"],
      keepLast: 10,
      lastRun: null,
      lastError: null,
    });
    expect(describe(job.frequency)).toBe("daily at 03:00");
    expect(config.start_urls).toHaveLength(2); // the default is copied, not changed
    expect(startNew({ start_urls: [] }).config.start_urls).toEqual([""]);
  });

  it.each<[string, Partial<Job>, boolean]>([
    ["complete", {}, true],
    ["no name", { name: " " }, false],
    ["no folder", { outDir: "" }, false],
    ["no start URL", { config: { start_urls: [""] } }, false],
    ["minute out of range", { frequency: { kind: "hourly", minute: 75 } }, false],
    ["keep last negative", { keepLast: -2 }, false],
  ])("can save when %s: %s", (_, change, ok) => {
    const job = { ...startNew(config), name: "Shop", outDir: "/tmp/out", ...change };
    expect(canSave(job)).toBe(ok);
  });

  it.each<[boolean[], string[], string[]]>([
    [[false], ["all_issues"], []],
    [[true, true], [], ["all_issues"]],
    [[false], ["all_issues", "redirects"], ["redirects"]],
    [[true], ["redirects"], ["redirects", "all_issues"]],
  ])("ticking %j on %j gives %j", (ticks, from, want) => {
    let exports = from;
    for (const t of ticks) exports = withAllIssues(exports, t);
    expect(exports).toEqual(want);
  });

  it("saves an edited job with the outcome the file holds now, not the one it was opened with", () => {
    const listed: Job = { ...startNew(config), id: "shop", name: "Shop", outDir: "/o", lastRun: "20260101-0300", lastError: "old failure" };
    const edited = { ...listed, name: "Shop 2" };
    const now = [{ ...listed, lastRun: "20260102-0300", lastError: null }];
    expect(jobToSave(edited, now)).toMatchObject({ name: "Shop 2", lastRun: "20260102-0300", lastError: null });
    expect(jobToSave(edited, [])).toMatchObject({ lastRun: null, lastError: null });
    expect(jobToSave({ ...edited, id: "" }, now)).toMatchObject({ lastRun: null, lastError: null });
  });
});
