// Subscriptions to the crawl events. Every payload carries the crawl's handle.
import { rawListen } from "./transport";

export type CrawlStage =
  | "starting"
  | "robots"
  | "sitemaps"
  | "crawling"
  | "linkGraph"
  | "duplicates"
  | "rules"
  | "finalising";

export type FinishReason = "completed" | "urlLimit" | "stopped" | "failed";

export interface ProgressEvent {
  handle: string;
  crawled: number;
  queued: number;
  errors: number;
  requestsPerSecond: number;
  elapsedMs: number;
}

export interface StageEvent {
  handle: string;
  stage: CrawlStage | string;
  detail: string | null;
}

export interface UrlsEvent {
  handle: string;
  urls: { id: number; url: string; statusCode: number | null; contentType?: string | null; responseMs?: number | null }[];
}

export interface FinishedEvent {
  handle: string;
  reason: FinishReason | string;
  crawled: number;
  elapsedMs: number;
  /** Pages the run was to render and stored from their raw HTML instead. */
  unrendered: number;
}

export interface ErrorEvent {
  handle: string;
  message: string;
}

/** Something the run went on from (the render browser died); no failure. */
export interface WarningEvent {
  handle: string;
  message: string;
}

export type Unlisten = () => void;

export const crawlEvents = {
  onProgress: (h: (e: ProgressEvent) => void) => rawListen<ProgressEvent>("crawl://progress", h),
  onStage: (h: (e: StageEvent) => void) => rawListen<StageEvent>("crawl://stage", h),
  onUrls: (h: (e: UrlsEvent) => void) => rawListen<UrlsEvent>("crawl://urls", h),
  onFinished: (h: (e: FinishedEvent) => void) => rawListen<FinishedEvent>("crawl://finished", h),
  onError: (h: (e: ErrorEvent) => void) => rawListen<ErrorEvent>("crawl://error", h),
  onWarning: (h: (e: WarningEvent) => void) => rawListen<WarningEvent>("crawl://warning", h),
};

/**
 * Waits for every subscription and answers one function releasing them all.
 * When one fails, those that succeeded are released before the failure is
 * passed on, so nothing keeps listening behind the caller's back.
 */
export async function subscribeAll(pending: Promise<Unlisten>[]): Promise<Unlisten> {
  const results = await Promise.allSettled(pending);
  const ok: Unlisten[] = [];
  let failure: { reason: unknown } | null = null;
  for (const r of results) {
    if (r.status === "fulfilled") ok.push(r.value);
    else failure ??= { reason: r.reason };
  }
  if (failure) {
    for (const u of ok) u();
    throw failure.reason;
  }
  return () => {
    for (const u of ok) u();
  };
}
