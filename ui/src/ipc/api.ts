// The command client: one typed wrapper per command, every one through `call`,
// which turns any failure into an IpcError.
import { rawInvoke } from "./transport";

export class IpcError extends Error {
  readonly code: string;
  constructor(code: string, message: string) {
    super(message);
    this.name = "IpcError";
    this.code = code;
  }
}

function textOf(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  if (typeof value === "object" && value !== null) {
    try {
      return JSON.stringify(value);
    } catch {
      return String(value);
    }
  }
  return String(value);
}

/** Maps whatever the shell rejected with onto an IpcError. */
export function toIpcError(rejection: unknown): IpcError {
  if (rejection instanceof IpcError) return rejection;
  if (typeof rejection === "object" && rejection !== null && "code" in rejection && "message" in rejection) {
    const { code, message } = rejection as { code: unknown; message: unknown };
    return new IpcError(String(code), typeof message === "string" ? message : textOf(message));
  }
  return new IpcError("unknown", textOf(rejection));
}

async function call<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return (await rawInvoke(cmd, args)) as T;
  } catch (e) {
    throw toIpcError(e);
  }
}

// ---- JSON forms of the command boundary -------------------------------------

export type Cell = number | string | boolean | null;
export type Row = Cell[];

export type TabId =
  | "internal"
  | "external"
  | "responseCodes"
  | "pageTitles"
  | "metaDescription"
  | "h1"
  | "h2"
  | "images"
  | "canonicals"
  | "directives"
  | "hreflang"
  | "sitemaps"
  | "structuredData"
  | "links"
  | "security"
  | "url"
  | "content"
  | "metaKeywords"
  | "customExtraction"
  | "javascript"
  | "pagination"
  | "customSearch"
  | "amp"
  | "accessibility"
  | "ai"
  | "mobile";

export interface Sort {
  column: string;
  dir: "asc" | "desc";
}

export interface QuerySpec {
  tab: TabId;
  filter: string | null;
  search: string | null;
  sort: Sort | null;
  offset: number;
  limit: number;
}

export interface ColumnDef {
  id: string;
  label: string;
  type: "text" | "number" | "bool";
  defaultVisible: boolean;
}

export interface FilterCount {
  id: string;
  label: string;
  count: number;
}

export interface TabInfo {
  tab: TabId;
  columns: ColumnDef[];
  filters: FilterCount[];
}

/** The URL a row is about (a link's source, an image itself): what the detail pane, copy and export take. */
export interface RowUrl {
  /** Null when the crawl holds no such URL (a sitemap nothing linked to). */
  id: number | null;
  url: string | null;
}

export interface RowPage {
  columns: ColumnDef[];
  rows: Row[];
  total: number;
  /** One per row, in row order. */
  rowUrls: RowUrl[];
}

export type Severity = "error" | "warning" | "opportunity";

export interface IssueSummary {
  rule: string;
  name: string;
  severity: Severity;
  description: string;
  howToFix: string;
  count: number;
}

export interface LinkRow {
  url: string;
  anchorText: string | null;
  altText: string | null;
  kind: string;
  nofollow: boolean;
  position: string | null;
  statusCode: number | null;
}

export interface IssueOnUrl {
  rule: string;
  name: string;
  severity: Severity;
  description: string;
  howToFix: string;
  detail: string | null;
  /** The detail as a person reads it ("13 characters"), as the grid and the exports say it. */
  detailText: string | null;
}

export interface RedirectHop {
  hop: number;
  statusCode: number;
  url: string;
}

export interface UrlDetail {
  columns: ColumnDef[];
  row: Row | null;
  inlinks: LinkRow[];
  inlinksTotal: number;
  /** The links counted as inlinks: "image" for an image (the pages embedding it), "anchor" for a page. */
  inlinksKind: string;
  outlinks: LinkRow[];
  outlinksTotal: number;
  images: LinkRow[];
  issues: IssueOnUrl[];
  redirectChain: RedirectHop[];
  hasStoredHtml: boolean;
}

export interface GraphNode {
  id: number;
  url: string;
  depth: number;
  parent: number | null;
  statusCode: number | null;
  indexable: boolean;
  inlinks: number;
}

export interface CrawlGraph {
  nodes: GraphNode[];
  total: number;
}

export type CompareSection =
  | "newUrls"
  | "removedUrls"
  | "changedStatus"
  | "newIssues"
  | "resolvedIssues"
  | "uncheckedIssues"
  | "titleChanges"
  | "descriptionChanges";

export interface ComparisonInfo {
  handle: string;
  sections: { section: CompareSection; label: string; count: number }[];
}

export interface SectionPage {
  section: CompareSection;
  columns: string[];
  rows: Row[];
  total: number;
}

/** `columns` names the columns written, in that order (the grid's visible ones); none: all. */
export type ExportTarget =
  | { kind: "tab"; spec: QuerySpec; columns?: string[] }
  | { kind: "issue"; rule: string; sort?: Sort | null; columns?: string[] }
  | { kind: "allIssues" }
  | { kind: "report"; report: string };

export type ExportFormat = "csv" | "xlsx";

export interface ExportResult {
  rows: number;
  path: string;
}

export interface SitemapOptions {
  includeLastmod?: boolean;
  includeImages?: boolean;
  includeNonIndexable?: boolean;
  includePaginated?: boolean;
}

export interface SitemapResult {
  files: string[];
  urls: number;
  /** Eligible pages left out: their URL is longer than the protocol allows. */
  leftOut: number;
}

export interface RuleInfo {
  id: string;
  name: string;
  severity: Severity;
  description: string;
  howToFix: string;
}

export interface ReportInfo {
  id: string;
  label: string;
  description: string;
}

export interface Cookie {
  name: string;
  value: string;
  domain: string;
}

export interface Extractor {
  name: string;
  kind: "css" | "x_path" | "regex";
  expression: string;
  attribute: string | null;
  all_matches: boolean;
}

export interface AiConfig {
  enabled: boolean;
  provider: "open_ai" | "anthropic" | "ollama";
  model: string;
  api_key: string | null;
  base_url: string | null;
  max_pages: number;
  max_chars: number;
  prompts: { name: string; prompt: string }[];
}

export type UserAgent =
  | { preset: "pagewick" | "googlebot" | "googlebot_mobile" | "bingbot" | "chrome" }
  | { preset: "custom"; value: string };

/** The crawl configuration; its keys stay snake_case wherever it travels. */
export interface CrawlConfig {
  start_urls: string[];
  mode: { kind: "spider" | "list" };
  scope: { kind: "subdomain" | "domain" | "path_prefix" };
  max_urls: number | null;
  max_depth: number | null;
  concurrency: number;
  per_host_concurrency: number;
  delay_ms: number;
  respect_robots: boolean;
  follow_nofollow: boolean;
  crawl_external_links: boolean;
  include_patterns: string[];
  exclude_patterns: string[];
  user_agent: UserAgent;
  custom_headers: [string, string][];
  timeout_ms: number;
  retries: number;
  max_response_bytes: number;
  store_html: { kind: "none" | "raw" };
  use_sitemaps: boolean;
  sitemap_urls: string[];
  auth: { username: string; password: string } | null;
  cookies: Cookie[];
  crawl_images: boolean;
  crawl_css_js: boolean;
  slow_response_ms: number;
  remove_parameters: string[];
  rewrite_rules: { pattern: string; replacement: string }[];
  extractors: Extractor[];
  searches: { name: string; pattern: string; report_missing: boolean }[];
  custom_robots_txt: string | null;
  segments: { name: string; pattern: string }[];
  check_spelling: boolean;
  check_grammar: boolean;
  audit_mobile: boolean;
  audit_accessibility: boolean;
  custom_js: { name: string; script: string }[];
  ai: AiConfig;
  render_javascript: boolean;
  render_timeout_ms: number;
  render_settle_ms: number;
  render_concurrency: number;
  browser_executable: string | null;
}

export interface CrawlHandleInfo {
  handle: string;
  path: string;
  config: CrawlConfig;
  status: string;
}

export interface Bucket {
  label: string;
  count: number;
}

export interface CrawlSummary {
  path: string;
  status: string;
  startedAt: number | null;
  finishedAt: number | null;
  totalUrls: number;
  internalUrls: number;
  /** Internal URLs fetched, and those found but never fetched (a stop, a list crawl). */
  crawledUrls: number;
  unfetchedUrls: number;
  /** Internal URLs still waiting to be fetched. */
  queuedUrls: number;
  /** Why the crawl is partial, with the URLs it left; null for a whole crawl (or one still running). */
  partial: { reason: PartialReason | string; urlsLeft: number } | null;
  /** The breakdowns; left out of a summary asked for its figures only. */
  byStatus?: Bucket[];
  byType?: Bucket[];
  issuesBySeverity?: Bucket[];
  totalIssues: number;
  healthScore: number | null;
  /** Internal URLs crawled when the issues and the score were taken; null when not known. */
  auditedUrls: number | null;
  /** Pages whose render failed, stored from their raw HTML ("Rendering Failed" says why); null when not known. */
  unrenderedPages: number | null;
  config: CrawlConfig;
  /** The view asked for with the summary, read in the same snapshot of the file. */
  view?: ViewFigures;
}

/**
 * A view's figures read with a summary: the tab's filter counts and the
 * grid's first page (a tab's rows, or one rule's URLs), with its total.
 */
export interface ViewFigures {
  tab: TabId;
  filters: FilterCount[];
  page: RowPage;
}

/** What a summary reads besides its counts: the view the screen shows, and no breakdowns. */
export interface SummaryReading {
  view: QuerySpec;
  rule: string | null;
}

export type PartialReason = "stopped" | "interrupted" | "failed" | "urlLimit";

export type Theme = "light" | "dark" | "system";

export interface RecentCrawl {
  path: string;
  domain: string;
  finishedAt: number | null;
  urlCount: number;
  issueCount: number;
  /** Why the crawl is partial; null (or missing, in older lists) for a whole crawl. */
  partial?: PartialReason | string | null;
  urlsLeft?: number;
}

export interface Settings {
  defaultConfig: CrawlConfig;
  theme: Theme;
  crawlDirectory: string | null;
  updateChannel: "stable" | "beta";
  crashReporting: boolean;
  recent: RecentCrawl[];
}

export type Frequency =
  | { kind: "hourly"; minute: number }
  | { kind: "daily"; hour: number; minute: number }
  | { kind: "weekly"; weekday: number; hour: number; minute: number };

export interface ScheduledJob {
  id: string;
  name: string;
  config: CrawlConfig;
  outDir: string;
  frequency: Frequency;
  exports: string[];
  keepLast: number;
  lastRun: string | null;
  lastError: string | null;
}

// ---- the wrappers -------------------------------------------------------------

export const api = {
  createCrawl: (path: string, config: CrawlConfig) => call<CrawlHandleInfo>("create_crawl", { path, config }),
  openCrawl: (path: string) => call<CrawlHandleInfo>("open_crawl", { path }),
  closeCrawl: (handle: string) => call<null>("close_crawl", { handle }),
  /** `confirmFileConfig`: the user saw and accepted what an opened file's configuration asks for. */
  startCrawl: (handle: string, confirmFileConfig = false) =>
    call<null>("start_crawl", confirmFileConfig ? { handle, confirmFileConfig } : { handle }),
  pauseCrawl: () => call<null>("pause_crawl"),
  resumeCrawl: () => call<null>("resume_crawl"),
  stopCrawl: () => call<null>("stop_crawl"),
  runningCrawl: () => call<string | null>("running_crawl"),
  reanalyzeCrawl: (handle: string) => call<number>("reanalyze_crawl", { handle }),
  // The screen shows no breakdown: they are never asked for.
  crawlSummary: (handle: string, reading?: SummaryReading) =>
    call<CrawlSummary>("get_crawl_summary", { handle, figuresOnly: true, ...(reading ? { view: reading.view, rule: reading.rule } : {}) }),
  tabInfo: (handle: string, tab: TabId) => call<TabInfo>("get_tab_info", { handle, tab }),
  queryUrls: (handle: string, spec: QuerySpec) => call<RowPage>("query_urls", { handle, spec }),
  queryIssues: (handle: string) => call<IssueSummary[]>("query_issues", { handle }),
  queryIssueUrls: (handle: string, rule: string, offset: number, limit: number, sort: Sort | null = null) =>
    call<RowPage>("query_issue_urls", { handle, rule, offset, limit, sort }),
  urlDetail: (handle: string, urlId: number) => call<UrlDetail>("get_url_detail", { handle, urlId }),
  storedHtml: (handle: string, urlId: number) => call<string | null>("get_stored_html", { handle, urlId }),
  crawlGraph: (handle: string, limit: number | null) => call<CrawlGraph>("get_crawl_graph", { handle, limit }),
  documentsFolder: () => call<string | null>("get_documents_folder"),
  exportData: (handle: string, target: ExportTarget, format: ExportFormat, path: string) =>
    call<ExportResult>("export_data", { handle, target, format, path }),
  compareCrawls: (before: string, after: string) => call<ComparisonInfo>("compare_crawls", { before, after }),
  queryComparison: (handle: string, section: CompareSection, offset: number, limit: number) =>
    call<SectionPage>("query_comparison", { handle, section, offset, limit }),
  settings: () => call<Settings>("get_settings"),
  setSettings: (settings: Settings) => call<null>("set_settings", { settings }),
  recentCrawls: () => call<RecentCrawl[]>("get_recent_crawls"),
  forgetRecent: (path: string) => call<null>("forget_recent_crawl", { path }),
  rules: () => call<RuleInfo[]>("list_rules"),
  reports: () => call<ReportInfo[]>("list_reports"),
  schedules: () => call<ScheduledJob[]>("list_schedules"),
  saveSchedule: (job: ScheduledJob) => call<string>("save_schedule", { job }),
  removeSchedule: (id: string) => call<null>("remove_schedule", { id }),
  runScheduleNow: (id: string) => call<null>("run_schedule_now", { id }),
  beginBrowserLogin: (url: string, browserExecutable: string | null) =>
    call<null>("begin_browser_login", { url, browserExecutable }),
  finishBrowserLogin: () => call<Cookie[]>("finish_browser_login"),
  cancelBrowserLogin: () => call<null>("cancel_browser_login"),
  generateSitemap: (handle: string, dir: string, options: SitemapOptions) =>
    call<SitemapResult>("generate_sitemap", { handle, dir, options }),
};

export type Api = typeof api;
