import { useCallback, useEffect, useId, useRef, useState } from "react";
import { api, type CrawlConfig, type ScheduledJob } from "../ipc/api";
import { useApp } from "../store/app";
import {
  DAYS,
  canSave,
  describe,
  editFrequency,
  firstStartUrl,
  jobToSave,
  keepLastFrom,
  keepLastProblem,
  startNew,
  timingProblem,
  withAllIssues,
  ALL_ISSUES,
  type Frequency,
  type FrequencyChange,
  type FrequencyKind,
} from "./SchedulesModel";
import { FolderField, formatRunStamp } from "./ui";

export interface SchedulesProps {
  defaultConfig: CrawlConfig;
}

export const EMPTY_TEXT =
  "No scheduled crawls. Jobs run through the system scheduler even when the app is closed: on Linux each job is a line in your user crontab (the cron service must be running), on macOS a launchd agent. The computer only needs to be on and awake at the scheduled time.";

export function Schedules({ defaultConfig }: SchedulesProps) {
  const reportError = useApp((s) => s.reportError);
  const notify = useApp((s) => s.notify);
  const [jobs, setJobs] = useState<ScheduledJob[]>([]);
  const [editing, setEditing] = useState<ScheduledJob | null>(null);
  const [saving, setSaving] = useState(false);
  /** The job whose removal waits for a second press. */
  const [confirming, setConfirming] = useState<string | null>(null);

  // The control the editor was opened from, drawn again once it closes: the focus goes back there.
  const closeEditor = () => {
    const from = editing && editing.id !== "" ? `[data-edit="${CSS.escape(editing.id)}"]` : '[data-focus-id="add-schedule"]';
    setEditing(null);
    requestAnimationFrame(() => document.querySelector<HTMLElement>(from)?.focus());
  };

  const reload = useCallback(async () => {
    try {
      setJobs(await api.schedules());
    } catch (e) {
      reportError(e);
    }
  }, [reportError]);

  useEffect(() => {
    void reload();
  }, [reload]);

  const save = async () => {
    if (!editing || !canSave(editing)) return;
    setSaving(true);
    try {
      // Saving replaces the job file whole: carry the outcome it holds now, not the one listed when
      // the editor opened, or a run that finished meanwhile would be written back as never run.
      const current = editing.id === "" ? [] : await api.schedules();
      const answer = await api.saveSchedule(jobToSave(editing, current));
      notify("info", `Scheduled: ${answer}`);
      closeEditor();
      await reload();
    } catch (e) {
      reportError(e);
    } finally {
      setSaving(false);
    }
  };

  const runNow = async (id: string) => {
    try {
      await api.runScheduleNow(id);
      notify("info", "Running in the background; the crawl file appears in the job's folder when done.");
    } catch (e) {
      reportError(e);
    }
  };

  // Cancelling gives the focus back to the job's "✕", drawn again in the next frame.
  const keep = (id: string) => {
    setConfirming(null);
    requestAnimationFrame(() => document.querySelector<HTMLElement>(`[data-remove="${CSS.escape(id)}"]`)?.focus());
  };

  const remove = async (id: string) => {
    setConfirming(null);
    // The job's card goes: the focus goes on to the button that adds one.
    requestAnimationFrame(() => document.querySelector<HTMLElement>('[data-focus-id="add-schedule"]')?.focus());
    try {
      await api.removeSchedule(id);
    } catch (e) {
      reportError(e);
    }
    await reload();
  };

  return (
    <div className="space-y-2" data-testid="schedules">
      {jobs.length === 0 && !editing && <p className="m-0 text-[12px] text-muted">{EMPTY_TEXT}</p>}
      {jobs.map((job) => (
        <div key={job.id} className="card flex items-start gap-3 p-3" data-testid="schedule-card">
          <div className="min-w-0 flex-1">
            <div className="text-[13px] font-medium">{job.name}</div>
            <div className="truncate text-[12px] text-muted">
              {[firstStartUrl(job), describe(job.frequency), job.outDir].join(" · ")}
            </div>
            <div className="text-[12px] text-muted">
              Last run: {formatRunStamp(job.lastRun)}
              {job.lastError && <span className="selectable text-danger"> — {job.lastError}</span>}
            </div>
          </div>
          {confirming === job.id ? (
            <ConfirmRemove onRemove={() => void remove(job.id)} onCancel={() => keep(job.id)} />
          ) : (
            <>
              <button className="btn btn-ghost" onClick={() => runNow(job.id)}>
                Run now
              </button>
              <button className="btn btn-ghost" data-edit={job.id} onClick={() => setEditing(structuredClone(job))}>
                Edit
              </button>
              <button
                className="btn btn-quiet text-muted hover:text-danger"
                title="Remove"
                aria-label={`Remove ${job.name}`}
                data-remove={job.id}
                onClick={() => setConfirming(job.id)}
              >
                ✕
              </button>
            </>
          )}
        </div>
      ))}
      {editing ? (
        <Editor job={editing} onChange={setEditing} onSave={save} saving={saving} onCancel={closeEditor} />
      ) : (
        <button className="btn btn-ghost" data-focus-id="add-schedule" onClick={() => setEditing(startNew(defaultConfig))}>
          Add scheduled crawl
        </button>
      )}
    </div>
  );
}

/**
 * The second step of removing a job: one press of "✕" removed a job and its
 * scheduler entry with no way back. The focus starts on "Cancel"; Escape cancels.
 */
function ConfirmRemove({ onRemove, onCancel }: { onRemove: () => void; onCancel: () => void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  return (
    <div
      className="flex items-center gap-2"
      role="group"
      aria-label="Confirm removal"
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          onCancel();
        }
      }}
    >
      <span className="text-[12px] text-muted">Remove this scheduled crawl?</span>
      <button className="btn btn-ghost text-danger" onClick={onRemove}>
        Remove
      </button>
      <button ref={cancel} className="btn btn-ghost" onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}

interface EditorProps {
  job: ScheduledJob;
  onChange: (job: ScheduledJob) => void;
  onSave: () => void;
  onCancel: () => void;
  saving: boolean;
}

function Editor({ job, onChange, onSave, onCancel, saving }: EditorProps) {
  const id = useId();
  const set = (patch: Partial<ScheduledJob>) => onChange({ ...job, ...patch });
  const keepProblem = keepLastProblem(job.keepLast);
  // Opened, the editor takes the focus on its first field; Escape cancels it.
  const name = useRef<HTMLInputElement>(null);
  useEffect(() => name.current?.focus(), []);
  return (
    <div
      className="card space-y-3 p-3"
      data-testid="schedule-editor"
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          onCancel();
        }
      }}
    >
      <div>
        <label className="label" htmlFor={`${id}-name`}>
          Name
        </label>
        <input
          ref={name}
          id={`${id}-name`}
          className="field"
          placeholder="Weekly shop crawl"
          value={job.name}
          onChange={(e) => set({ name: e.target.value })}
        />
      </div>
      <div>
        <label className="label" htmlFor={`${id}-url`}>
          Start URL
        </label>
        <input
          id={`${id}-url`}
          className="field"
          placeholder="https://www.example.com/"
          value={firstStartUrl(job)}
          onChange={(e) => set({ config: { ...job.config, start_urls: [e.target.value] } })}
        />
      </div>
      <FrequencyEditor value={job.frequency} onChange={(frequency) => set({ frequency })} />
      <FolderField
        label="Output folder"
        placeholder="/home/you/Crawls/shop"
        pickTitle="Folder for scheduled crawls"
        value={job.outDir}
        onChange={(outDir) => set({ outDir })}
      />
      <div>
        <label className="label" htmlFor={`${id}-keep`}>
          Keep last
        </label>
        <input
          id={`${id}-keep`}
          type="number"
          min={0}
          step={1}
          className="field w-28"
          value={Number.isNaN(job.keepLast) ? "" : job.keepLast}
          aria-invalid={keepProblem !== null}
          onChange={(e) => set({ keepLast: keepLastFrom(e.target.value) })}
        />
        {keepProblem && <p className="mt-1 mb-0 text-[11px] text-danger">{keepProblem}</p>}
      </div>
      <label className="flex items-center gap-2 text-[12px]">
        <input
          type="checkbox"
          checked={job.exports.includes(ALL_ISSUES)}
          onChange={(e) => set({ exports: withAllIssues(job.exports, e.target.checked) })}
        />
        Export all issues as CSV after each run
      </label>
      <p className="m-0 text-[11px] text-muted">
        The job uses your default crawl configuration (rendering, extraction, AI and the rest) with the URL above.
      </p>
      <div className="flex gap-2">
        <button className="btn btn-primary" disabled={!canSave(job) || saving} onClick={onSave}>
          Save &amp; schedule
        </button>
        <button className="btn btn-ghost" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

const KINDS: readonly { kind: FrequencyKind; label: string }[] = [
  { kind: "hourly", label: "Hourly" },
  { kind: "daily", label: "Daily" },
  { kind: "weekly", label: "Weekly" },
];

const typed = (text: string) => (text.trim() === "" ? NaN : Number(text));
const shownNumber = (v: number) => (Number.isNaN(v) ? "" : v);

export function FrequencyEditor({ value, onChange }: { value: Frequency; onChange: (f: Frequency) => void }) {
  const id = useId();
  const change = (c: FrequencyChange) => onChange(editFrequency(value, c));
  const problem = timingProblem(value);
  return (
    <div>
      <div className="flex items-end gap-3">
        <div>
          <label className="label" htmlFor={`${id}-kind`}>
            Frequency
          </label>
          <select
            id={`${id}-kind`}
            className="field w-28"
            value={value.kind}
            onChange={(e) => change({ kind: e.target.value as FrequencyKind })}
          >
            {KINDS.map((k) => (
              <option key={k.kind} value={k.kind}>
                {k.label}
              </option>
            ))}
          </select>
        </div>
        {value.kind === "weekly" && (
          <div>
            <label className="label" htmlFor={`${id}-day`}>
              Day
            </label>
            <select
              id={`${id}-day`}
              className="field w-32"
              value={value.weekday}
              onChange={(e) => change({ weekday: Number(e.target.value) })}
            >
              {DAYS.map((d, i) => (
                <option key={d} value={i}>
                  {d}
                </option>
              ))}
            </select>
          </div>
        )}
        {value.kind !== "hourly" && (
          <div>
            <label className="label" htmlFor={`${id}-hour`}>
              Hour
            </label>
            <input
              id={`${id}-hour`}
              type="number"
              min={0}
              max={23}
              step={1}
              className="field w-20"
              value={shownNumber(value.hour)}
              aria-invalid={problem !== null && problem.startsWith("Hour")}
              onChange={(e) => change({ hour: typed(e.target.value) })}
            />
          </div>
        )}
        <div>
          <label className="label" htmlFor={`${id}-minute`}>
            Minute
          </label>
          <input
            id={`${id}-minute`}
            type="number"
            min={0}
            max={59}
            step={1}
            className="field w-20"
            value={shownNumber(value.minute)}
            aria-invalid={problem !== null && problem.startsWith("Minute")}
            onChange={(e) => change({ minute: typed(e.target.value) })}
          />
        </div>
      </div>
      {problem && (
        <p className="mt-1 mb-0 text-[11px] text-danger" role="alert">
          {problem}
        </p>
      )}
    </div>
  );
}
