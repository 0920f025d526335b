import { afterEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { StatusPill, Toast, formatDate, formatDuration } from "../src/components/ui";
import { exportFormat, progressCounts, progressPercent, progressText, sitemapNotice, stateLabel, summaryLine } from "../src/components/TopBar";
import { isFilterSelected } from "../src/components/TabRail";
import { clampDetailHeight } from "../src/app/Workspace";

describe("formats", () => {
  const durations = [
    { ms: 0, s: "0s" },
    { ms: 59_999, s: "59s" },
    { ms: 61_000, s: "1m 1s" },
    { ms: 3_723_000, s: "1h 2m" },
  ];
  it.each(durations)("$ms ms", ({ ms, s }) => expect(formatDuration(ms)).toBe(s));
  it("dates: null and 0 are a dash", () => {
    expect(formatDate(null)).toBe("—");
    expect(formatDate(0)).toBe("—");
    expect(formatDate(1_700_000_000)).not.toBe("—");
  });
});

describe("StatusPill", () => {
  const cases = [
    { code: 200, cls: "text-ok" },
    { code: 301, cls: "text-info" },
    { code: 404, cls: "text-warn" },
    { code: 503, cls: "text-danger" },
    { code: null, cls: "text-muted" },
  ];
  it.each(cases)("$code", ({ code, cls }) => {
    const { container } = render(<StatusPill code={code} />);
    expect(container.firstElementChild).toHaveClass(cls);
    expect(container.textContent).toBe(code === null ? "—" : String(code));
  });
});

describe("Toast", () => {
  afterEach(() => vi.useRealTimers());
  it("an info notice closes 4000 ms after the last change of text; an error stays", () => {
    vi.useFakeTimers();
    const dismiss = vi.fn();
    const { rerender } = render(<Toast kind="info" message="one" onDismiss={dismiss} />);
    act(() => vi.advanceTimersByTime(3000));
    rerender(<Toast kind="info" message="two" onDismiss={dismiss} />);
    act(() => vi.advanceTimersByTime(3000));
    expect(dismiss).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1000));
    expect(dismiss).toHaveBeenCalledTimes(1);
    rerender(<Toast kind="error" message="bad" onDismiss={dismiss} />);
    act(() => vi.advanceTimersByTime(60_000));
    expect(dismiss).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("status")).toHaveTextContent("bad");
  });

  it("gives the focus back to where it came from when dismissed", () => {
    function Frame({ shown }: { shown: boolean }) {
      return (
        <>
          <button>grid</button>
          {shown && <Toast kind="error" message="bad" onDismiss={() => {}} />}
        </>
      );
    }
    const { rerender } = render(<Frame shown />);
    screen.getByRole("button", { name: "grid" }).focus();
    screen.getByRole("button", { name: "Dismiss" }).focus();
    rerender(<Frame shown={false} />);
    expect(screen.getByRole("button", { name: "grid" })).toHaveFocus();
  });
});

describe("top bar texts", () => {
  const pct = [
    { c: 0, q: 0, p: 0 },
    { c: 150, q: 50, p: 75 },
    { c: 10, q: -20, p: 0 },
    { c: 2, q: 1, p: 67 },
  ];
  it.each(pct)("$c crawled, $q queued", ({ c, q, p }) => expect(progressPercent(c, q)).toBe(p));
  it("never passes 100%", () => expect(progressPercent(5, -1)).toBe(100));

  const labels = [
    { run: "running", stage: "rules", reason: null, label: "Running rules" },
    { run: "running", stage: "weird", reason: null, label: "Running" },
    { run: "running", stage: null, reason: null, label: "Running" },
    { run: "paused", stage: "crawling", reason: null, label: "Paused" },
    { run: "finished", stage: null, reason: "urlLimit", label: "Stopped at the URL limit" },
    { run: "finished", stage: null, reason: "other", label: "Finished" },
    { run: "finished", stage: null, reason: null, label: "Ready" },
  ] as const;
  it.each(labels)("$run/$stage/$reason", ({ run, stage, reason, label }) => expect(stateLabel(run, stage, reason)).toBe(label));

  it("the progress counts are the file's once a summary is read, the run's own before", () => {
    const live = { handle: "h", crawled: 40, queued: 20, errors: 1, requestsPerSecond: 3, elapsedMs: 12_000 };
    expect(progressCounts(live, null)).toEqual({ crawled: 40, queued: 20 });
    const counts = progressCounts(live, { crawledUrls: 34, queuedUrls: 26 });
    expect(counts).toEqual({ crawled: 34, queued: 26 });
    expect(progressText(live, counts)).toBe("34/60 · 3/s · 12s · 1 error");
  });

  it("progress line", () => {
    expect(progressText({ handle: "h", crawled: 150, queued: 50, errors: 0, requestsPerSecond: 12.6, elapsedMs: 61_000 })).toBe("150/200 · 13/s · 1m 1s");
    expect(progressText({ handle: "h", crawled: 1, queued: 0, errors: 2, requestsPerSecond: 0.4, elapsedMs: 500 })).toBe("1/1 · 0/s · 0s · 2 errors");
  });
  it("summary line, with and without a health score", () => {
    expect(summaryLine(1200, 3, 87.5)).toBe("1,200 internal URLs · 3 issues · health 87.5/100");
    expect(summaryLine(2, 0, null)).toBe("2 internal URLs · 0 issues");
  });
  it("export format and sitemap notice", () => {
    expect(exportFormat("/x/a.XLSX")).toBe("xlsx");
    expect(exportFormat("/x/a.xlsx.csv")).toBe("csv");
    expect(exportFormat("/x/noext")).toBe("csv");
    expect(sitemapNotice(1, 1)).toBe("Wrote 1 URL to 1 sitemap file.");
    expect(sitemapNotice(60_000, 2)).toBe("Wrote 60,000 URLs to 2 sitemap files.");
    expect(sitemapNotice(3, 1, "/out", 1)).toBe(
      "Wrote 3 URLs to 1 sitemap file in /out. Left out 1 URL longer than 2,048 characters, which sitemaps cannot list.",
    );
  });
  it("filter selection and detail height", () => {
    expect(isFilterSelected({ id: "all", label: "All", count: 1 }, null)).toBe(true);
    expect(isFilterSelected({ id: "all", label: "All", count: 1 }, "html")).toBe(false);
    expect(isFilterSelected({ id: "html", label: "HTML", count: 1 }, "html")).toBe(true);
    expect([clampDetailHeight(50), clampDetailHeight(300), clampDetailHeight(900)]).toEqual([120, 300, 600]);
  });
});
