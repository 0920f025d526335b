// What the workspace says of a crawl that did not reach its end, and what a
// crawl file's configuration asks for before a resume runs it. Pure: tested
// as tables in ResumeNoticeModel.test.ts.
import type { CrawlConfig, CrawlSummary } from "../ipc/api";
import { formatNumber, plural } from "./ui/format";

/** The notice over the grid: its text, and whether the crawl can go on. */
export interface PartialNotice {
  text: string;
  resumable: boolean;
}

/** What the summary of a crawl that is not running calls for; null for a whole crawl. */
export function partialNotice(summary: Pick<CrawlSummary, "status" | "partial" | "crawledUrls" | "config">): PartialNotice | null {
  const p = summary.partial;
  const left = p ? plural(p.urlsLeft, "URL") : "";
  const kept = "What it crawled is kept";
  if (p?.reason === "urlLimit") {
    const limit = summary.config.max_urls;
    return {
      text: `This crawl stopped at its URL limit${limit !== null ? ` of ${formatNumber(limit)}` : ""} with ${left} left; its issues and health score cover the ${plural(summary.crawledUrls, "URL")} crawled.`,
      resumable: false,
    };
  }
  if (p?.reason === "stopped") return { text: `This crawl was stopped with ${left} left. ${kept}; resume it to crawl the rest.`, resumable: true };
  if (p?.reason === "failed") return { text: `This crawl failed with ${left} left. ${kept}; resume it to try the rest.`, resumable: true };
  // A crawl killed during its audit has nothing left to fetch, but its run did not end either.
  if (p?.reason === "interrupted" || summary.status === "interrupted") {
    return {
      text: `This crawl was interrupted before it finished${p ? `, with ${left} left` : ""}. ${kept}; resume it to crawl the URLs still waiting.`,
      resumable: true,
    };
  }
  return null;
}

const PARTIAL_LABELS: Readonly<Record<string, string>> = {
  stopped: "Stopped",
  interrupted: "Interrupted",
  failed: "Failed",
  urlLimit: "URL limit reached",
};

/** How the header and the recent list name a partial crawl: "Stopped", "URL limit reached". */
export function partialLabel(reason: string): string {
  return PARTIAL_LABELS[reason] ?? "Partial";
}

const MAX_LISTED = 3;

function listed(items: readonly string[]): string {
  const shown = items.slice(0, MAX_LISTED).join(", ");
  return items.length > MAX_LISTED ? `${shown} and ${formatNumber(items.length - MAX_LISTED)} more` : shown;
}

/** One line of the confirmation: what the file asks for, and what Pagewick does with it. */
export interface FileAsk {
  label: string;
  value: string;
}

/**
 * What a crawl file's configuration asks a resume to do, as the confirmation
 * lists it: where it crawls, what it extracts, what runs in the pages, where
 * page text is sent, and the browser it names (which is never used: the one
 * of `settings` is, or the one found on this computer).
 */
export function fileConfigAsks(config: CrawlConfig, settings: CrawlConfig | null): FileAsk[] {
  const asks: FileAsk[] = [{ label: "Start URLs", value: listed(config.start_urls) }];
  if (config.max_urls !== null) asks.push({ label: "URL limit", value: formatNumber(config.max_urls) });
  if (config.extractors.length > 0) {
    asks.push({ label: "Extractors", value: listed(config.extractors.map((e) => `${e.name} (${e.expression})`)) });
  }
  if (config.custom_js.length > 0) {
    asks.push({
      label: "Page scripts",
      value: `${listed(config.custom_js.map((j) => j.name))}: run in every page it renders${config.render_javascript ? "" : " (rendering is off)"}`,
    });
  }
  if (config.ai.enabled) {
    const same = settings !== null && settings.ai.provider === config.ai.provider && settings.ai.base_url === config.ai.base_url;
    asks.push({
      label: "AI service",
      value: `sends the text of up to ${plural(config.ai.max_pages, "page")} to ${config.ai.base_url ?? `the ${config.ai.provider} service`}, ${same && settings?.ai.api_key ? "with the key from Settings" : "without a key"}`,
    });
  }
  const browser = settings?.browser_executable ?? null;
  if (config.render_javascript || (config.browser_executable ?? "") !== "") {
    const used = browser !== null && browser.trim() !== "" ? browser : "the browser found on this computer";
    const named = (config.browser_executable ?? "").trim();
    asks.push({ label: "Browser", value: named !== "" ? `names ${named}: not used; pages render in ${used}` : `pages render in ${used}` });
  }
  return asks;
}
