// Host affordances: the native file dialogs and the URL opener. Without a
// display the shell has no dialogs; then a path is asked for in the page
// itself through the prompter the frame registers.
import type { DialogFilter } from "./shell/dialog";
import { toIpcError } from "./api";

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

/** The proposed file name of a new crawl: the start URL's host, dots as hyphens. */
export function crawlFileName(url: string): string {
  let host = "crawl";
  try {
    const h = new URL(url).hostname;
    if (h !== "") host = h.replaceAll(".", "-");
  } catch {
    host = "crawl";
  }
  return `${host}.crawl`;
}

export function newCrawlDefaultPath(url: string, defaultDir: string | null | undefined): string {
  const name = crawlFileName(url);
  return typeof defaultDir === "string" && defaultDir !== "" ? `${defaultDir}/${name}` : name;
}

const CRAWL_FILTER: DialogFilter = { name: "Pagewick crawl", extensions: ["crawl"] };

export function exportFilter(defaultName: string): DialogFilter {
  const dot = defaultName.lastIndexOf(".");
  const ext = dot >= 0 ? defaultName.slice(dot + 1) : "";
  return { name: ext.toUpperCase(), extensions: [ext] };
}

export const platform = {
  pickNewCrawlPath: (url: string, defaultDir: string | null | undefined) =>
    ask({ kind: "save", title: "Save crawl as", defaultPath: newCrawlDefaultPath(url, defaultDir), filters: [CRAWL_FILTER] }),
  pickCrawlFile: (title = "Open crawl") => ask({ kind: "open", title, defaultPath: "", filters: [CRAWL_FILTER] }),
  pickExportPath: (defaultName: string) =>
    ask({ kind: "save", title: "Export", defaultPath: defaultName, filters: [exportFilter(defaultName)] }),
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
