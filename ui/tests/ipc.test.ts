import { afterEach, describe, expect, it, vi } from "vitest";
import { IpcError, toIpcError } from "../src/ipc/api";
import { invoke, endpoint } from "../src/ipc/shell/core";
import { subscribeAll } from "../src/ipc/events";
import { readFrames } from "../src/ipc/shell/event";
import { launchToken, takeLaunchToken } from "../src/ipc/shell/token";
import { crawlFileName, exportFilter, newCrawlDefaultPath, platform, setPathPrompter, NO_DISPLAY } from "../src/ipc/platform";

describe("toIpcError", () => {
  const cases: { name: string; rejection: unknown; code: string; message: string }[] = [
    { name: "command error object", rejection: { code: "busy", message: "a crawl is already running" }, code: "busy", message: "a crawl is already running" },
    { name: "plain-text refusal", rejection: "invalid args `handle` for command `close_crawl`: missing", code: "unknown", message: "invalid args `handle` for command `close_crawl`: missing" },
    { name: "code without message", rejection: { code: "internal" }, code: "unknown", message: '{"code":"internal"}' },
    { name: "message without code", rejection: { message: "x" }, code: "unknown", message: '{"message":"x"}' },
    { name: "an Error", rejection: new TypeError("Failed to fetch"), code: "unknown", message: "Failed to fetch" },
    { name: "null", rejection: null, code: "unknown", message: "null" },
    { name: "an IpcError stays", rejection: new IpcError("io", "disk full"), code: "io", message: "disk full" },
  ];
  it.each(cases)("$name", ({ rejection, code, message }) => {
    const e = toIpcError(rejection);
    expect(e).toBeInstanceOf(IpcError);
    expect(e.name).toBe("IpcError");
    expect(e.code).toBe(code);
    expect(e.message).toBe(message);
  });
});

describe("shell command module over HTTP", () => {
  afterEach(() => vi.unstubAllGlobals());
  const reply = (status: number, type: string, body: string) =>
    vi.fn(async () => new Response(body, { status, headers: { "content-type": type } }));

  const cases = [
    { name: "result", status: 200, type: "application/json", body: '{"handle":"crawl-1"}', resolves: { handle: "crawl-1" } },
    { name: "null result", status: 200, type: "application/json", body: "null", resolves: null },
    { name: "AppError", status: 409, type: "application/json", body: '{"code":"busy","message":"m"}', rejects: { code: "busy", message: "m" } },
    { name: "dispatcher refusal", status: 400, type: "text/plain; charset=utf-8", body: "Command nope not found", rejects: "Command nope not found" },
    { name: "no display", status: 501, type: "text/plain", body: NO_DISPLAY, rejects: NO_DISPLAY },
  ];
  it.each(cases)("$name", async (c) => {
    const f = reply(c.status, c.type, c.body);
    vi.stubGlobal("fetch", f);
    const p = invoke("get_settings", { a: 1 });
    if ("resolves" in c) await expect(p).resolves.toEqual(c.resolves);
    else await expect(p).rejects.toEqual(c.rejects);
    const [url, init] = f.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/ipc/get_settings");
    expect(init.method).toBe("POST");
    expect((init.headers as Record<string, string>)["X-Pagewick"]).toBe("1");
    expect((init.headers as Record<string, string>)["Content-Type"]).toBe("application/json");
    expect(init.body).toBe('{"a":1}');
    expect(init.credentials).toBe("omit");
  });

  it("sends an empty body for a command without arguments and maps shell facilities to their routes", async () => {
    const f = reply(200, "application/json", "null");
    vi.stubGlobal("fetch", f);
    await invoke("pause_crawl");
    expect((f.mock.calls[0] as unknown as [string, RequestInit])[1].body).toBe("");
    expect(endpoint("plugin:dialog|save")).toBe("/shell/dialog/save");
    expect(endpoint("plugin:opener|open_url")).toBe("/shell/open-url");
  });
});

describe("launch token", () => {
  afterEach(() => {
    sessionStorage.clear();
    history.replaceState(null, "", "/");
    vi.unstubAllGlobals();
  });

  it("moves the start URL's token into this tab's storage, out of the address bar, and sends it as a bearer", async () => {
    history.replaceState(null, "", "/?t=abc123&x=1#h");
    takeLaunchToken();
    expect(location.search).toBe("?x=1");
    expect(location.hash).toBe("#h");
    expect(launchToken()).toBe("abc123");
    expect(localStorage.length).toBe(0);
    expect(document.cookie).toBe("");
    // A reload (no token in the URL any more) keeps the stored one.
    takeLaunchToken();
    expect(launchToken()).toBe("abc123");
    const f = vi.fn(async () => new Response("null", { status: 200, headers: { "content-type": "application/json" } }));
    vi.stubGlobal("fetch", f);
    await invoke("get_settings");
    const init = (f.mock.calls[0] as unknown as [string, RequestInit])[1];
    expect((init.headers as Record<string, string>).Authorization).toBe("Bearer abc123");
  });

  it("has none when the page was opened without one", () => {
    history.replaceState(null, "", "/");
    takeLaunchToken();
    expect(launchToken()).toBeNull();
  });
});

describe("event stream frames", () => {
  it("reads named frames split anywhere, skipping comments, across line-ending styles", async () => {
    const text = ': connected\n\nevent: crawl://progress\ndata: {"a":1}\n\nevent: crawl://stage\r\ndata: {"b":\r\ndata: 2}\r\n\r\n: ping\n\ndata: x\n\nevent: tail\ndata: 1';
    const bytes = new TextEncoder().encode(text);
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        for (let i = 0; i < bytes.length; i += 7) c.enqueue(bytes.slice(i, i + 7));
        c.close();
      },
    });
    const got: [string, string][] = [];
    await readFrames(body, (n, d) => got.push([n, d]));
    expect(got).toEqual([
      ["crawl://progress", '{"a":1}'],
      ["crawl://stage", '{"b":\n2}'],
      ["message", "x"],
    ]);
  });
});

describe("subscribeAll", () => {
  it("releases all five with one function", async () => {
    const released: number[] = [];
    const subs = [0, 1, 2, 3, 4].map((i) => Promise.resolve(() => void released.push(i)));
    const release = await subscribeAll(subs);
    expect(released).toEqual([]);
    release();
    expect(released.sort()).toEqual([0, 1, 2, 3, 4]);
  });

  it("fails when one fails and releases the ones that succeeded", async () => {
    const released: number[] = [];
    const subs = [Promise.resolve(() => void released.push(0)), Promise.reject(new Error("no stream")), Promise.resolve(() => void released.push(2))];
    await expect(subscribeAll(subs)).rejects.toThrow("no stream");
    expect(released.sort()).toEqual([0, 2]);
  });
});

describe("proposed crawl file", () => {
  const cases = [
    { url: "https://www.example.com/a", dir: "/home/u/crawls", path: "/home/u/crawls/www-example-com.crawl" },
    { url: "https://www.example.com/", dir: "", path: "www-example-com.crawl" },
    { url: "https://www.example.com/", dir: null, path: "www-example-com.crawl" },
    { url: "example.com", dir: "/c", path: "/c/crawl.crawl" },
    { url: "not a url", dir: null, path: "crawl.crawl" },
    { url: "http://127.0.0.1:8080/", dir: null, path: "127-0-0-1.crawl" },
  ];
  it.each(cases)("$url in $dir", ({ url, dir, path }) => {
    expect(newCrawlDefaultPath(url, dir)).toBe(path);
  });
  it("names the export filter by the extension", () => {
    expect(exportFilter("pagewick-export.csv")).toEqual({ name: "CSV", extensions: ["csv"] });
    expect(crawlFileName("https://a.b.c/")).toBe("a-b-c.crawl");
  });
});

describe("dialogs without a display", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    setPathPrompter(null);
  });

  it("asks in the page when the shell has no dialogs, with the proposed path", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response(NO_DISPLAY, { status: 501, headers: { "content-type": "text/plain" } })));
    const asked: unknown[] = [];
    setPathPrompter(async (req) => {
      asked.push(req);
      return "/tmp/x.crawl";
    });
    await expect(platform.pickNewCrawlPath("https://example.com/", "/tmp")).resolves.toBe("/tmp/x.crawl");
    expect(asked).toEqual([{ kind: "save", title: "Save crawl as", defaultPath: "/tmp/example-com.crawl", filters: [{ name: "Pagewick crawl", extensions: ["crawl"] }] }]);
  });

  it("answers null when the in-page dialog is cancelled", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response(NO_DISPLAY, { status: 501, headers: { "content-type": "text/plain" } })));
    setPathPrompter(async () => null);
    await expect(platform.pickDirectory("Folder for sitemap.xml")).resolves.toBeNull();
  });

  it("passes other dialog failures on as IpcError", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response("boom", { status: 500, headers: { "content-type": "text/plain" } })));
    setPathPrompter(async () => "/never");
    await expect(platform.pickCrawlFile()).rejects.toMatchObject({ name: "IpcError", code: "unknown", message: "boom" });
  });

  it("takes a native answer that is not a text as cancelled", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response("null", { status: 200, headers: { "content-type": "application/json" } })));
    await expect(platform.pickExportPath("pagewick-export.csv")).resolves.toBeNull();
  });
});
