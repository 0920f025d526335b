import { beforeAll, describe, expect, it } from "vitest";
import {
  cellText,
  formatBytes,
  formatDuration,
  formatRatio,
  formatRunStamp,
  parseRunStamp,
  plural,
  resetFormats,
} from "../src/components/ui/format";
import { carriedSort } from "../src/components/DataGridModel";
import { summaryLine, progressText, exportNotice } from "../src/components/TopBar";
import { currentView } from "../src/app/Workspace";
import { exportDefaultPath, newCrawlDefaultPath, withFormat } from "../src/ipc/platform";
import type { RecentCrawl } from "../src/ipc/api";

beforeAll(() => resetFormats("en-US"));

describe("cells read alike on every screen", () => {
  it.each([
    { name: "no value", v: null, id: "title", t: "text", s: "—" },
    { name: "empty text", v: "", id: "title", t: "text", s: "—" },
    { name: "boolean 1", v: 1, id: "indexable", t: "bool", s: "Yes" },
    { name: "boolean 0", v: 0, id: "indexable", t: "bool", s: "No" },
    { name: "boolean true", v: true, id: "rendered", t: "bool", s: "Yes" },
    { name: "count grouped", v: 12345, id: "word_count", t: "number", s: "12,345" },
    { name: "fraction rounded", v: 1234.5678, id: "response_ms", t: "number", s: "1,234.57" },
    { name: "ratio as percent", v: 0.31411530815109345, id: "text_ratio", t: "number", s: "31.4%" },
    { name: "percent column", v: 42.456, id: "mobile_small_text_pct", t: "number", s: "42.5%" },
    { name: "bytes", v: 12345, id: "content_length", t: "number", s: "12.1 KB" },
    { name: "few bytes", v: 512, id: "content_length", t: "number", s: "512 B" },
    { name: "HTTP date", v: "Wed, 16 Dec 2026 13:44:00 GMT", id: "last_modified", t: "text", s: "not raw" },
    { name: "text kept", v: "x,y", id: "title", t: "text", s: "x,y" },
  ] as const)("$name", ({ v, id, t, s }) => {
    const shown = cellText(v, { id, type: t });
    if (s === "not raw") {
      expect(shown).not.toContain("GMT");
      expect(shown).toContain("2026");
    } else expect(shown).toBe(s);
  });
});

describe("sizes, times and counts", () => {
  it.each([
    [0, "0 B"],
    [1023, "1,023 B"],
    [1024, "1 KB"],
    [5 * 1024 * 1024 + 200_000, "5.2 MB"],
  ])("%d bytes", (n, s) => expect(formatBytes(n)).toBe(s));
  it.each([
    [0, "0s"],
    [59_999, "59s"],
    [61_000, "1m 1s"],
    [2 * 3600_000 + 5 * 60_000, "2h 5m"],
  ])("%d ms", (n, s) => expect(formatDuration(n)).toBe(s));
  it.each([
    [1, "error", "1 error"],
    [2, "error", "2 errors"],
    [0, "issue", "0 issues"],
    [1500, "URL", "1,500 URLs"],
  ] as const)("%d %s", (n, one, s) => expect(plural(n, one)).toBe(s));
  it("a ratio of nothing", () => expect(formatRatio(0)).toBe("0%"));
});

describe("a scheduled run's stamp", () => {
  it("reads as a date and time, in UTC as the runs name their files", () => {
    expect(parseRunStamp("20261216-1344")?.toISOString()).toBe("2026-12-16T13:44:00.000Z");
    expect(formatRunStamp("20261216-1344")).not.toContain("20261216");
  });
  it.each(["20261316-1344", "20261216-2544", "yesterday", ""])("%s is kept as it stands", (stamp) => {
    expect(parseRunStamp(stamp)).toBeNull();
    expect(formatRunStamp(stamp)).toBe(stamp);
  });
  it("never run", () => expect(formatRunStamp(null)).toBe("never"));
});

describe("top bar texts", () => {
  it.each([
    { name: "all fetched", c: { crawledUrls: 2000, unfetchedUrls: 0 }, s: "2,000 internal URLs · 1 issue" },
    { name: "stopped", c: { crawledUrls: 450, unfetchedUrls: 1652 }, s: "450 URLs crawled · 1,652 not fetched · 1 issue" },
    { name: "list of one", c: { crawledUrls: 1, unfetchedUrls: 78 }, s: "1 URL crawled · 78 not fetched · 1 issue" },
  ])("$name", ({ c, s }) => expect(summaryLine(c.crawledUrls + c.unfetchedUrls, 1, null, c)).toBe(s));
  it.each([
    {
      name: "stopped, audited",
      c: { crawledUrls: 987, unfetchedUrls: 1127, partial: { reason: "stopped", urlsLeft: 1127 }, auditedUrls: 987 },
      s: "Stopped: 987 URLs crawled · 1,127 left · 2 issues · health 89/100 over 987 of 2,114 URLs",
    },
    {
      name: "at the URL limit",
      c: { crawledUrls: 987, unfetchedUrls: 1127, partial: { reason: "urlLimit", urlsLeft: 1127 }, auditedUrls: 987 },
      s: "URL limit reached: 987 URLs crawled · 1,127 left · 2 issues · health 89/100 over 987 of 2,114 URLs",
    },
    {
      name: "resumed, pages since the audit",
      c: { crawledUrls: 1018, unfetchedUrls: 1096, partial: null, auditedUrls: 623 },
      s: "1,018 URLs crawled · 1,096 not fetched · 2 issues (audit of 623 URLs) · health 89/100 over 623 of 2,114 URLs",
    },
    { name: "whole", c: { crawledUrls: 2114, unfetchedUrls: 0, partial: null, auditedUrls: 2114 }, s: "2,114 internal URLs · 2 issues · health 89/100" },
    {
      name: "pages left unrendered",
      c: { crawledUrls: 2114, unfetchedUrls: 0, partial: null, auditedUrls: 2114, unrenderedPages: 3 },
      s: "2,114 internal URLs · 2 issues · health 89/100 · 3 pages not rendered",
    },
  ])("$name", ({ c, s }) => expect(summaryLine(2114, 2, 89, c)).toBe(s));
  it("one error is one error", () => {
    expect(progressText({ handle: "h", crawled: 3, queued: 0, errors: 1, requestsPerSecond: 1, elapsedMs: 3000 })).toBe("3/3 · 1/s · 3s · 1 error");
  });
  it("an export names the file written", () => expect(exportNotice(1, "/home/u/Documents/a.csv")).toBe("Exported 1 row to /home/u/Documents/a.csv."));
});

describe("what Current view exports", () => {
  const grid = { sort: { column: "url", dir: "desc" as const }, columns: ["url", "indexable"] };
  it("one rule's URLs, sorted, its visible columns", () => {
    expect(currentView("internal", "html", "abc", "title.duplicate", grid)).toEqual({
      kind: "issue",
      rule: "title.duplicate",
      sort: grid.sort,
      columns: ["url", "indexable"],
    });
  });
  it("a tab with filter, search and sort", () => {
    expect(currentView("pageTitles", "missing", " x ", null, grid)).toEqual({
      kind: "tab",
      spec: { tab: "pageTitles", filter: "missing", search: "x", sort: grid.sort, offset: 0, limit: 500 },
      columns: ["url", "indexable"],
    });
  });
  it("columns not known yet: every column", () => {
    expect(currentView("internal", null, "", null, { sort: null, columns: [] })).not.toHaveProperty("columns");
  });
});

describe("a sort carried into another view", () => {
  const sort = { column: "title", dir: "asc" as const };
  it.each([
    { name: "view known to have it", columns: new Set(["url", "title"]), kept: true },
    { name: "view known to lack it", columns: new Set(["url"]), kept: false },
    { name: "view not seen yet", columns: undefined, kept: false },
  ])("$name", ({ columns, kept }) => expect(carriedSort(sort, columns)).toEqual(kept ? sort : null));
});

describe("proposed paths", () => {
  const recent = (path: string, domain: string): RecentCrawl => ({ path, domain, finishedAt: 1, urlCount: 1, issueCount: 0 });
  const now = new Date(2026, 11, 16, 13, 44);
  it.each([
    { name: "first crawl of a site", recent: [], path: "/home/u/Documents/www-example-com.crawl" },
    { name: "second crawl: dated", recent: [recent("/old/www-example-com.crawl", "www.example.com")], path: "/home/u/Documents/www-example-com-2026-12-16.crawl" },
    {
      name: "again the same day: timed",
      recent: [recent("/home/u/Documents/www-example-com-2026-12-16.crawl", "www.example.com")],
      path: "/home/u/Documents/www-example-com-2026-12-16-1344.crawl",
    },
    { name: "other sites only", recent: [recent("/x/other.crawl", "other.test")], path: "/home/u/Documents/www-example-com.crawl" },
  ])("$name", ({ recent: r, path }) => expect(newCrawlDefaultPath("https://www.example.com/a", "/home/u/Documents", r, now)).toBe(path));
  it("exports are named from the site and the view, with the format's extension", () => {
    expect(exportDefaultPath("/home/u/Documents", "http://127.0.0.1:8080/", "title.duplicate", "csv")).toBe("/home/u/Documents/127-0-0-1-title-duplicate.csv");
    expect(withFormat("/home/u/a.b/x.csv", "xlsx")).toBe("/home/u/a.b/x.xlsx");
    expect(withFormat("/home/u/a.b/x", "csv")).toBe("/home/u/a.b/x.csv");
  });
});
