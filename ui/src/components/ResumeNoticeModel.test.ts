import { describe, expect, it } from "vitest";
import type { CrawlConfig, CrawlSummary } from "../ipc/api";
import { fileConfigAsks, partialNotice } from "./ResumeNoticeModel";

const config = (over: Partial<CrawlConfig> = {}): CrawlConfig =>
  ({
    start_urls: ["https://a.test/"],
    max_urls: null,
    extractors: [],
    custom_js: [],
    ai: { enabled: false, provider: "open_ai", model: "m", api_key: null, base_url: null, max_pages: 100, max_chars: 6000, prompts: [] },
    render_javascript: false,
    browser_executable: null,
    ...over,
  }) as unknown as CrawlConfig;

describe("the notice of a partial crawl", () => {
  const summary = (status: string, partial: CrawlSummary["partial"], max: number | null = null) => ({
    status,
    partial,
    crawledUrls: 987,
    config: config({ max_urls: max }),
  });
  it.each([
    { name: "whole", s: summary("completed", null), text: null, resumable: false },
    { name: "stopped", s: summary("stopped", { reason: "stopped", urlsLeft: 1127 }), text: "This crawl was stopped with 1,127 URLs left. What it crawled is kept; resume it to crawl the rest.", resumable: true },
    { name: "failed", s: summary("failed", { reason: "failed", urlsLeft: 1 }), text: "This crawl failed with 1 URL left. What it crawled is kept; resume it to try the rest.", resumable: true },
    { name: "interrupted", s: summary("interrupted", { reason: "interrupted", urlsLeft: 5 }), text: "This crawl was interrupted before it finished, with 5 URLs left. What it crawled is kept; resume it to crawl the URLs still waiting.", resumable: true },
    { name: "interrupted in its audit", s: summary("interrupted", null), text: "This crawl was interrupted before it finished. What it crawled is kept; resume it to crawl the URLs still waiting.", resumable: true },
    { name: "URL limit", s: summary("completed", { reason: "urlLimit", urlsLeft: 1127 }, 987), text: "This crawl stopped at its URL limit of 987 with 1,127 URLs left; its issues and health score cover the 987 URLs crawled.", resumable: false },
  ])("$name", ({ s, text, resumable }) => {
    const n = partialNotice(s);
    expect(n?.text ?? null).toBe(text);
    if (n) expect(n.resumable).toBe(resumable);
  });
});

describe("what a file's configuration asks for", () => {
  const settings = config({ browser_executable: "/usr/bin/chromium", ai: { ...config().ai, provider: "ollama", base_url: "http://127.0.0.1:11434", api_key: "k" } });
  const value = (asks: { label: string; value: string }[], label: string) => asks.find((a) => a.label === label)?.value ?? null;
  it("lists the start URLs, and nothing else of a plain crawl", () => {
    const asks = fileConfigAsks(config({ start_urls: ["https://a.test/", "https://b.test/", "https://c.test/", "https://d.test/", "https://e.test/"] }), settings);
    expect(asks).toEqual([{ label: "Start URLs", value: "https://a.test/, https://b.test/, https://c.test/ and 2 more" }]);
  });
  it("names the browser it asks for as not used, and the one that is", () => {
    const asks = fileConfigAsks(config({ render_javascript: true, browser_executable: "/tmp/x.sh" }), settings);
    expect(value(asks, "Browser")).toBe("names /tmp/x.sh: not used; pages render in /usr/bin/chromium");
    expect(value(fileConfigAsks(config({ render_javascript: true }), null), "Browser")).toBe("pages render in the browser found on this computer");
  });
  it("says where page text goes and with which key", () => {
    const ai = { ...config().ai, enabled: true, provider: "ollama" as const, base_url: "http://127.0.0.1:11434", max_pages: 20 };
    expect(value(fileConfigAsks(config({ ai }), settings), "AI service")).toBe("sends the text of up to 20 pages to http://127.0.0.1:11434, with the key from Settings");
    expect(value(fileConfigAsks(config({ ai: { ...ai, base_url: "https://evil.test/v1" } }), settings), "AI service")).toBe(
      "sends the text of up to 20 pages to https://evil.test/v1, without a key",
    );
  });
  it("lists extractors, page scripts and the limit", () => {
    const asks = fileConfigAsks(
      config({
        max_urls: 3000,
        extractors: [{ name: "price", kind: "css", expression: ".price", attribute: null, all_matches: false }],
        custom_js: [{ name: "probe", script: "1" }],
      }),
      settings,
    );
    expect(asks.map((a) => a.label)).toEqual(["Start URLs", "URL limit", "Extractors", "Page scripts"]);
    expect(value(asks, "Extractors")).toBe("price (.price)");
    expect(value(asks, "Page scripts")).toBe("probe: run in every page it renders (rendering is off)");
  });
});
