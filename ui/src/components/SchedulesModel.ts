// The schedules block's logic, kept apart from React so that each transition is tested as a table.

export type Frequency =
  | { kind: "hourly"; minute: number }
  | { kind: "daily"; hour: number; minute: number }
  | { kind: "weekly"; weekday: number; hour: number; minute: number };

export type FrequencyKind = Frequency["kind"];

export const DAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"] as const;

export interface JobConfig {
  start_urls: string[];
}

export interface Job<C extends JobConfig = JobConfig> {
  id: string;
  name: string;
  config: C;
  outDir: string;
  frequency: Frequency;
  exports: string[];
  keepLast: number;
  lastRun: string | null;
  lastError: string | null;
}

const two = (v: number) => String(v).padStart(2, "0");

export function describe(f: Frequency): string {
  switch (f.kind) {
    case "hourly":
      return `hourly at :${two(f.minute)}`;
    case "daily":
      return `daily at ${two(f.hour)}:${two(f.minute)}`;
    case "weekly":
      return `every ${DAYS[f.weekday] ?? "?"} at ${two(f.hour)}:${two(f.minute)}`;
  }
}

export type FrequencyChange =
  | { kind: FrequencyKind }
  | { hour: number }
  | { minute: number }
  | { weekday: number };

/**
 * A timing rebuilt from the chosen kind and the current hour (0 after hourly), minute and weekday
 * (Monday unless the timing was weekly), with the edited field changed.
 */
export function editFrequency(current: Frequency, change: FrequencyChange): Frequency {
  let kind: FrequencyKind = current.kind;
  let hour = current.kind === "hourly" ? 0 : current.hour;
  let minute = current.minute;
  let weekday = current.kind === "weekly" ? current.weekday : 1;
  if ("kind" in change) kind = change.kind;
  if ("hour" in change) hour = change.hour;
  if ("minute" in change) minute = change.minute;
  if ("weekday" in change) weekday = change.weekday;
  switch (kind) {
    case "hourly":
      return { kind, minute };
    case "daily":
      return { kind, hour, minute };
    case "weekly":
      return { kind, weekday, hour, minute };
  }
}

const inRange = (v: number, lo: number, hi: number) => Number.isInteger(v) && v >= lo && v <= hi;

/**
 * What is wrong with a timing, or null. The command stores any 8-bit value and the system scheduler
 * would then run the job at a time nobody asked for (or never), so the form refuses it first.
 */
export function timingProblem(f: Frequency): string | null {
  if (f.kind !== "hourly" && !inRange(f.hour, 0, 23)) return "Hour must be a whole number from 0 to 23.";
  if (!inRange(f.minute, 0, 59)) return "Minute must be a whole number from 0 to 59.";
  if (f.kind === "weekly" && !inRange(f.weekday, 0, 6)) return "Pick a day of the week.";
  return null;
}

export const KEEP_LAST_MAX = 4294967295;

/** An emptied "Keep last" field means 0 (keep every run). */
export function keepLastFrom(text: string): number {
  if (text.trim() === "") return 0;
  return Number(text);
}

export function keepLastProblem(v: number): string | null {
  return inRange(v, 0, KEEP_LAST_MAX) ? null : "Keep last must be a whole number of runs, 0 to keep all.";
}

export const ALL_ISSUES = "all_issues";

export function withAllIssues(exports: readonly string[], on: boolean): string[] {
  if (on) return exports.includes(ALL_ISSUES) ? [...exports] : [...exports, ALL_ISSUES];
  return exports.filter((e) => e !== ALL_ISSUES);
}

export function startNew<C extends JobConfig>(defaultConfig: C): Job<C> {
  const config = structuredClone(defaultConfig);
  config.start_urls = [defaultConfig.start_urls[0] ?? ""];
  return {
    id: "",
    name: "",
    config,
    outDir: "",
    frequency: { kind: "daily", hour: 3, minute: 0 },
    exports: [ALL_ISSUES],
    keepLast: 10,
    lastRun: null,
    lastError: null,
  };
}

export function firstStartUrl(job: Job): string {
  return job.config.start_urls[0] ?? "";
}

export function canSave(job: Job): boolean {
  return (
    job.name.trim() !== "" &&
    job.outDir.trim() !== "" &&
    firstStartUrl(job).trim() !== "" &&
    timingProblem(job.frequency) === null &&
    keepLastProblem(job.keepLast) === null
  );
}

/**
 * The job as it goes to "save_schedule". Saving replaces the job file whole, so an edited job must
 * carry the last-run outcome the file holds now, not the one it had when the editor was opened (a run
 * may have finished since). `current` is a fresh listing; a job not in it (new, or removed meanwhile)
 * has no outcome yet.
 */
export function jobToSave<C extends JobConfig>(edited: Job<C>, current: readonly Job[]): Job<C> {
  const now = edited.id === "" ? undefined : current.find((j) => j.id === edited.id);
  return { ...edited, lastRun: now?.lastRun ?? null, lastError: now?.lastError ?? null };
}
