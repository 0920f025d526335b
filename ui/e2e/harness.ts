// End-to-end harness: the real `pagewick` binary without a display, a small
// site on loopback, and Debian's Chromium driven by playwright-core.
//
//   const app = await startApp();            // temp HOME/XDG dirs, ready line read
//   const site = await startSite({ pages: 30 });
//   const browser = await launchBrowser();
//   const page = await openApp(browser, app);
//   ...
//   await browser.close(); await site.close(); await app.stop();
//
// Every wait is bounded; everything started here is stopped by its close/stop.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { mkdir, writeFile } from "node:fs/promises";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Page } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const UI_DIR = resolve(here, "..");
export const ROOT_DIR = resolve(UI_DIR, "..");
export const ARTIFACTS = join(UI_DIR, "e2e", "artifacts");
export const CHROMIUM = "/usr/bin/chromium";

/** Generous: an ASan build on a loaded 2-core machine starts slowly. */
const READY_TIMEOUT_MS = 90_000;
const STOP_TIMEOUT_MS = 20_000;

export function tempDir(prefix: string): string {
  return mkdtempSync(join(tmpdir(), `pagewick-${prefix}-`));
}

/** The binary to drive: $PAGEWICK_BIN, else the first build that has one. */
export function findBinary(): string {
  const env = process.env.PAGEWICK_BIN;
  if (env) {
    if (!existsSync(env)) throw new Error(`PAGEWICK_BIN names no file: ${env}`);
    return resolve(env);
  }
  for (const dir of ["asan", "ui1", "release", "shell", "cmd"]) {
    const p = join(ROOT_DIR, "build", dir, "app", "pagewick");
    if (existsSync(p)) return p;
  }
  throw new Error("no pagewick binary found: build it or set PAGEWICK_BIN");
}

export interface RunningApp {
  /** The ready line's URL, with the token. */
  url: string;
  origin: string;
  home: string;
  configDir: string;
  proc: ChildProcess;
  /** Everything the process wrote, for failure messages. */
  output: () => string;
  stop: () => Promise<number | null>;
}

export async function startApp(options: { binary?: string; home?: string; env?: Record<string, string> } = {}): Promise<RunningApp> {
  const binary = options.binary ?? findBinary();
  const home = options.home ?? tempDir("home");
  const env: NodeJS.ProcessEnv = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  Object.assign(env, {
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local", "share"),
    // Leak checks belong to the native tests; here a leak report at exit would only hide the UI's result.
    ASAN_OPTIONS: "detect_leaks=0:abort_on_error=1",
    ...options.env,
  });
  const proc = spawn(binary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  proc.stdout.setEncoding("utf8");
  proc.stderr.setEncoding("utf8");
  proc.stderr.on("data", (d: string) => (out += d));
  const url = await new Promise<string>((resolveUrl, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ready line within ${READY_TIMEOUT_MS} ms:\n${out}`)), READY_TIMEOUT_MS);
    let buf = "";
    proc.stdout.on("data", (d: string) => {
      out += d;
      buf += d;
      const m = /Pagewick is ready at (http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9A-Za-z_-]+)\r?\n/.exec(buf);
      if (m?.[1]) {
        clearTimeout(timer);
        resolveUrl(m[1]);
      }
    });
    proc.once("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`pagewick ended before it was ready (${code ?? signal}):\n${out}`));
    });
  });
  const origin = new URL(url).origin;
  let exited: Promise<number | null> | null = null;
  return {
    url,
    origin,
    home,
    configDir: join(home, ".config"),
    proc,
    output: () => out,
    stop: () => {
      exited ??= new Promise<number | null>((done) => {
        if (proc.exitCode !== null || proc.signalCode !== null) return done(proc.exitCode);
        const kill = setTimeout(() => proc.kill("SIGKILL"), STOP_TIMEOUT_MS);
        proc.once("exit", (code) => {
          clearTimeout(kill);
          done(code);
        });
        proc.kill("SIGTERM");
      });
      return exited;
    },
  };
}

// ---- the loopback site ---------------------------------------------------------

export interface SiteOptions {
  /** Number of linked HTML pages under /page/N. */
  pages?: number;
  /** Delay of every page answer, to make a crawl last. */
  delayMs?: number;
}

export interface Site {
  origin: string;
  url: (path: string) => string;
  /** Paths requested so far, in order. */
  requests: string[];
  close: () => Promise<void>;
}

function pageHtml(n: number, pages: number): string {
  const links: string[] = [];
  for (const k of [n + 1, n + 2, n * 2, 1]) if (k >= 1 && k <= pages && k !== n) links.push(`<a href="/page/${k}">Page ${k}</a>`);
  const dup = n % 5 === 0 ? "Shared title" : `Page ${n} of the test site`;
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${dup}</title>
<meta name="description" content="Description of page ${n}, long enough to count as one.">
<link rel="canonical" href="/page/${n}"></head>
<body><h1>Page ${n}</h1><p>${"Words on a page about crawling. ".repeat(20)}</p>
<nav>${links.join(" ")}</nav>${n === 3 ? '<a href="/missing">broken</a> <a href="/old">moved</a>' : ""}
<img src="/img/${n}.png" alt="${n % 2 ? "" : "picture"}"></body></html>`;
}

const PNG = Buffer.from("89504e470d0a1a0a0000000d4948445200000001000000010806000000", "hex");

export async function startSite(options: SiteOptions = {}): Promise<Site> {
  const pages = options.pages ?? 20;
  const delay = options.delayMs ?? 0;
  const requests: string[] = [];
  const answer = (req: IncomingMessage, res: ServerResponse) => {
    const path = (req.url ?? "/").split("?")[0] ?? "/";
    requests.push(path);
    const send = (status: number, type: string, body: string | Buffer, headers: Record<string, string> = {}) => {
      res.writeHead(status, { "content-type": type, "content-length": Buffer.byteLength(body), ...headers });
      res.end(body);
    };
    if (path === "/robots.txt") return send(200, "text/plain", "User-agent: *\nAllow: /\n");
    if (path === "/") {
      const nav = Array.from({ length: Math.min(pages, 10) }, (_, i) => `<a href="/page/${i + 1}">Page ${i + 1}</a>`).join(" ");
      return send(200, "text/html; charset=utf-8", `<!doctype html><html lang="en"><head><title>Test site home</title></head><body><h1>Home</h1>${nav}<a href="/about">About</a></body></html>`);
    }
    if (path === "/about") return send(200, "text/html; charset=utf-8", `<!doctype html><html lang="en"><head><title>About</title></head><body><h1>About</h1><a href="/">Home</a></body></html>`);
    if (path === "/old") return send(301, "text/html", "", { location: "/page/1" });
    const m = /^\/page\/(\d+)$/.exec(path);
    if (m?.[1] && Number(m[1]) >= 1 && Number(m[1]) <= pages) return send(200, "text/html; charset=utf-8", pageHtml(Number(m[1]), pages));
    if (path.startsWith("/img/")) return send(200, "image/png", PNG);
    return send(404, "text/html; charset=utf-8", "<!doctype html><title>Not found</title><h1>Not found</h1>");
  };
  const server: Server = createServer((req, res) => {
    if (delay > 0 && !(req.url ?? "").startsWith("/robots")) setTimeout(() => answer(req, res), delay);
    else answer(req, res);
  });
  server.keepAliveTimeout = 2000;
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const address = server.address();
  if (address === null || typeof address === "string") throw new Error("site did not bind");
  const origin = `http://127.0.0.1:${address.port}`;
  return {
    origin,
    url: (p) => `${origin}${p}`,
    requests,
    close: () =>
      new Promise<void>((done) => {
        server.closeAllConnections();
        server.close(() => done());
      }),
  };
}

// ---- the browser ---------------------------------------------------------------

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export interface Browser {
  context: BrowserContext;
  close: () => Promise<void>;
}

export async function launchBrowser(options: { width?: number; height?: number } = {}): Promise<Browser> {
  const profile = tempDir("chromium");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: options.width ?? 1440, height: options.height ?? 900 },
    timeout: 60_000,
  });
  return {
    context,
    close: async () => {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export interface AppPage {
  page: Page;
  /** Console errors and failed requests seen so far (CSP refusals included). */
  problems: string[];
}

/** Opens the app's ready URL (the page keeps the token in this tab's sessionStorage) and waits for the frame. */
export async function openApp(browser: Browser, app: RunningApp): Promise<AppPage> {
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  const problems: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page: ${e.message}`));
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app.origin });
  await page.goto(app.url, { waitUntil: "load", timeout: 60_000 });
  await page.getByText("Pagewick", { exact: true }).first().waitFor({ timeout: 30_000 });
  return { page, problems };
}

/** Calls a command from the page, over the same transport the UI uses. */
export async function invokeFromPage(page: Page, command: string, args?: unknown): Promise<{ status: number; body: unknown }> {
  return page.evaluate(
    async ([c, a]) => {
      const token = sessionStorage.getItem("pagewick.token") ?? "";
      const r = await fetch(`/ipc/${c}`, {
        method: "POST",
        headers: { "X-Pagewick": "1", "Content-Type": "application/json", Authorization: `Bearer ${token}` },
        body: a === undefined ? "" : JSON.stringify(a),
      });
      const text = await r.text();
      let body: unknown = text;
      try {
        body = JSON.parse(text);
      } catch {
        // a plain-text refusal
      }
      return { status: r.status, body };
    },
    [command, args] as const,
  );
}

/** A command called from the page that must succeed: its answer, or an error naming the refusal. */
export async function callFromPage<T>(page: Page, command: string, args?: unknown): Promise<T> {
  const r = await invokeFromPage(page, command, args);
  if (r.status !== 200) throw new Error(`${command}: ${r.status} ${JSON.stringify(r.body)}`);
  return r.body as T;
}

/** Answers the in-page path dialog that stands in for the native one. */
export async function answerPathPrompt(page: Page, path: string | null, timeout = 30_000): Promise<void> {
  const dialog = page.getByRole("dialog");
  await dialog.waitFor({ timeout });
  if (path === null) {
    await dialog.getByRole("button", { name: "Cancel" }).click();
  } else {
    await dialog.getByRole("textbox").fill(path);
    await dialog.getByRole("button", { name: "OK" }).click();
  }
  await dialog.waitFor({ state: "detached", timeout });
}

let axeSource: string | null = null;

export interface AxeViolation {
  id: string;
  impact: string | null;
  help: string;
  nodes: string[];
}

/**
 * Runs axe-core in the page (over the elements matching `include`, else the
 * whole document), its experimental rules too, and answers its critical and
 * serious violations.
 */
export async function axeSerious(page: Page, include?: readonly string[]): Promise<AxeViolation[]> {
  axeSource ??= readFileSync(join(UI_DIR, "node_modules", "axe-core", "axe.min.js"), "utf8");
  // Evaluated over the DevTools protocol, which the page's script policy does not govern.
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  const result = await page.evaluate(async (within) => {
    type Result = { violations: { id: string; impact: string | null; help: string; nodes: { target: string[] }[] }[] };
    const w = window as unknown as {
      axe: { run: (ctx: object, opts: object) => Promise<Result>; getRules: (tags: string[]) => { ruleId: string }[] };
    };
    // The experimental rules are what a person auditing with axe's own tools sees too (label-content-name-mismatch).
    const rules = Object.fromEntries(w.axe.getRules(["experimental"]).map((r) => [r.ruleId, { enabled: true }]));
    const ctx = within ? { include: within.map((sel) => [sel]) } : document;
    const r = await w.axe.run(ctx, { resultTypes: ["violations"], rules });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 5).map((n) => n.target.join(" ")) }));
  }, include ?? null);
  return result.filter((v) => v.impact === "critical" || v.impact === "serious");
}

/** Saves a screenshot under e2e/artifacts/. */
export async function snap(page: Page, name: string): Promise<string> {
  await mkdir(ARTIFACTS, { recursive: true });
  const file = join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

/** Switches the page's theme the way the app does, by the class on the root. */
export async function setDark(page: Page, dark: boolean): Promise<void> {
  await page.evaluate((d) => document.documentElement.classList.toggle("dark", d), dark);
  // Buttons fade their colours over 150 ms; a picture taken at once shows them half-way.
  await page.waitForTimeout(400);
}

export async function writeText(path: string, text: string): Promise<void> {
  await mkdir(dirname(path), { recursive: true });
  await writeFile(path, text);
}

/** Polls a condition until it holds or the time is up. */
export async function until<T>(what: string, probe: () => Promise<T | null | undefined | false>, timeoutMs = 60_000, everyMs = 250): Promise<T> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}
