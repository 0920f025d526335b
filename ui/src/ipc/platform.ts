// Host affordances: the native file dialogs and the URL opener. Without a
// display the shell has no dialogs; then a path is asked for in the page
// itself through the prompter the frame registers.
import type { DialogFilter } from "./shell/dialog";
import { api, toIpcError, type ExportFormat, type RecentCrawl } from "./api";

type Dialog = typeof import("./shell/dialog");
type Opener = typeof import("./shell/opener");

let dialog: Promise<Dialog> | null = null;
let opener: Promise<Opener> | null = null;

const loadDialog = () => (dialog ??= import("./shell/dialog"));
const loadOpener = () => (opener ??= import("./shell/opener"));

export const NO_DISPLAY = "not available without a display";

export interface PathRequest {
  kind: "save" | "open" | "directory";
  title: string;
  defaultPath: string;
  filters: DialogFilter[];
  /** Formats to choose among (export): choosing one changes the name's extension. */
  formats?: readonly ExportFormat[];
}

export type PathPrompter = (req: PathRequest) => Promise<string | null>;

let prompter: PathPrompter | null = null;

/** The frame registers its in-page path dialog here; null unregisters. */
export function setPathPrompter(p: PathPrompter | null) {
  prompter = p;
}

function isNoDisplay(e: unknown): boolean {
  const text = typeof e === "string" ? e : e instanceof Error ? e.message : "";
  return text.trim() === NO_DISPLAY;
}

async function ask(req: PathRequest): Promise<string | null> {
  const d = await loadDialog();
  let answer: unknown;
  try {
    answer =
      req.kind === "save"
        ? await d.save({ title: req.title, defaultPath: req.defaultPath, filters: req.filters })
        : await d.open(
            req.kind === "directory"
              ? { title: req.title, directory: true, multiple: false }
              : { title: req.title, multiple: false, filters: req.filters },
          );
  } catch (e) {
    if (!isNoDisplay(e) || !prompter) throw toIpcError(e);
    answer = await prompter(req);
  }
  return typeof answer === "string" ? answer : null;
}

/** The start URL's host, dots as hyphens; "crawl" when there is none. */
export function siteStem(url: string): string {
  try {
    const h = new URL(url).hostname;
    if (h !== "") return h.replaceAll(".", "-").replace(/[^A-Za-z0-9_-]/g, "");
  } catch {
    // not a URL
  }
  return "crawl";
}

/** The proposed file name of a new crawl: the start URL's host, dots as hyphens. */
export function crawlFileName(url: string): string {
  return `${siteStem(url)}.crawl`;
}

/** A file in a folder; a folder of "" or none leaves the name alone. */
export function inFolder(folder: string | null | undefined, name: string): string {
  if (typeof folder !== "string" || folder === "") return name;
  return folder.endsWith("/") ? `${folder}${name}` : `${folder}/${name}`;
}

const pad = (n: number) => String(n).padStart(2, "0");
const dateStamp = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

/**
 * The proposed path of a new crawl: in the folder, named from the site; a
 * site crawled before (among the recent crawls) gets the date too, and the
 * time when a crawl of that day is listed already, so the earlier crawl is
 * not replaced.
 */
export function newCrawlDefaultPath(
  url: string,
  defaultDir: string | null | undefined,
  recent: readonly RecentCrawl[] = [],
  now: Date = new Date(),
): string {
  const stem = siteStem(url);
  let host = "";
  try {
    host = new URL(url).hostname;
  } catch {
    host = "";
  }
  const known = new Set(recent.map((r) => r.path));
  const plain = inFolder(defaultDir, `${stem}.crawl`);
  const before = known.has(plain) || recent.some((r) => host !== "" && r.domain === host);
  if (!before) return plain;
  const dated = inFolder(defaultDir, `${stem}-${dateStamp(now)}.crawl`);
  if (!known.has(dated)) return dated;
  return inFolder(defaultDir, `${stem}-${dateStamp(now)}-${pad(now.getHours())}${pad(now.getMinutes())}.crawl`);
}

/** The proposed export file: the site's stem, what is exported, the format's extension. */
export function exportDefaultPath(folder: string | null | undefined, site: string, what: string, format: ExportFormat): string {
  const part = what
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return inFolder(folder, `${siteStem(site)}${part ? `-${part}` : ""}.${format}`);
}

/** The path with its extension made the format's. */
export function withFormat(path: string, format: ExportFormat): string {
  const slash = path.lastIndexOf("/");
  const dot = path.lastIndexOf(".");
  const stem = dot > slash + 1 ? path.slice(0, dot) : path;
  return `${stem}.${format}`;
}

let documents: Promise<string | null> | null = null;

/**
 * The folder files are proposed in: the settings' crawl folder when one is
 * set, else the user's documents folder as the native side knows it; "" when
 * neither is known (the name alone is proposed then).
 */
export async function proposedFolder(crawlDirectory: string | null | undefined): Promise<string> {
  if (typeof crawlDirectory === "string" && crawlDirectory !== "") return crawlDirectory;
  documents ??= api.documentsFolder().catch(() => null);
  const found = await documents;
  if (found === null) documents = null;
  return found ?? "";
}

const CRAWL_FILTER: DialogFilter = { name: "Pagewick crawl", extensions: ["crawl"] };

export function exportFilter(defaultName: string): DialogFilter {
  const dot = defaultName.lastIndexOf(".");
  const ext = dot >= 0 ? defaultName.slice(dot + 1) : "";
  return { name: ext.toUpperCase(), extensions: [ext] };
}

export const platform = {
  pickNewCrawlPath: (url: string, defaultDir: string | null | undefined, recent: readonly RecentCrawl[] = []) =>
    ask({ kind: "save", title: "Save crawl as", defaultPath: newCrawlDefaultPath(url, defaultDir, recent), filters: [CRAWL_FILTER] }),
  pickCrawlFile: (title = "Open crawl") => ask({ kind: "open", title, defaultPath: "", filters: [CRAWL_FILTER] }),
  pickExportPath: (defaultName: string, formats?: readonly ExportFormat[]) =>
    ask({
      kind: "save",
      title: "Export",
      defaultPath: defaultName,
      filters: formats ? formats.map((f) => ({ name: f.toUpperCase(), extensions: [f] })) : [exportFilter(defaultName)],
      ...(formats ? { formats } : {}),
    }),
  pickDirectory: (title: string) => ask({ kind: "directory", title, defaultPath: "", filters: [] }),
  openExternal: async (url: string) => {
    const o = await loadOpener();
    try {
      await o.openUrl(url);
    } catch (e) {
      throw toIpcError(e);
    }
  },
};
