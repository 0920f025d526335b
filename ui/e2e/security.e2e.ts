// The launch token against a page on another loopback port: browsers send cookies to every port
// of 127.0.0.1, so the token must live in the app's tab alone. A page of another server on
// 127.0.0.1 tries what such a page can: read a cookie, toss one, call a command, hold the event
// stream's slots. The app's tab keeps working through all of it.
import { createServer, type IncomingHttpHeaders, type Server } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { invokeFromPage, launchBrowser, openApp, snap, startApp, until, type Browser, type RunningApp } from "./harness";

let app: RunningApp;
let browser: Browser;
let page: Page;
let other: Server;
let otherOrigin = "";
const seen: IncomingHttpHeaders[] = [];

function otherPage(appOrigin: string): string {
  // Ten script tags on the event stream: with a cookie as credential they took every slot.
  const scripts = Array.from({ length: 10 }, (_, i) => `<script src="${appOrigin}/events?n=${i}"></script>`).join("");
  return `<!doctype html><html><head><title>other</title></head><body><p id="state">loading</p>
<script>
  document.cookie = "pagewick_token=junk; path=/ipc";
  document.cookie = "pagewick_token=junk; path=/";
  const results = {};
  Promise.allSettled([
    fetch("${appOrigin}/ipc/get_settings", { method: "POST", mode: "no-cors", credentials: "include", body: "{}" }),
    fetch("${appOrigin}/ipc/get_settings", { method: "POST", credentials: "include", headers: { "X-Pagewick": "1" }, body: "{}" }),
  ]).then((r) => {
    results.fetches = r.map((x) => x.status);
    navigator.sendBeacon("${appOrigin}/ipc/get_settings", "{}");
    document.getElementById("state").textContent = "done " + JSON.stringify(results);
  });
</script>${scripts}<img src="/favicon.ico"></body></html>`;
}

beforeAll(async () => {
  app = await startApp();
  other = createServer((req, res) => {
    seen.push(req.headers);
    if ((req.url ?? "/").startsWith("/page")) {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      res.end(otherPage(app.origin));
      return;
    }
    res.writeHead(404, { "content-type": "text/plain" });
    res.end("no");
  });
  await new Promise<void>((ok) => other.listen(0, "127.0.0.1", ok));
  const address = other.address();
  if (address === null || typeof address === "string") throw new Error("the other server did not bind");
  otherOrigin = `http://127.0.0.1:${address.port}`;
  browser = await launchBrowser();
  page = (await openApp(browser, app)).page;
});

afterAll(async () => {
  await browser?.close();
  await new Promise<void>((done) => {
    if (!other) return done();
    other.closeAllConnections();
    other.close(() => done());
  });
  expect(await app?.stop()).toBe(0);
});

describe("the launch token", () => {
  it("leaves the address bar at once and lives in the tab's session storage, not in a cookie", async () => {
    expect(new URL(page.url()).searchParams.has("t")).toBe(false);
    const token = new URL(app.url).searchParams.get("t");
    const stored = await page.evaluate(() => ({
      session: sessionStorage.getItem("pagewick.token"),
      local: localStorage.length,
      cookie: document.cookie,
    }));
    expect(stored.session).toBe(token);
    expect(stored.local).toBe(0);
    expect(stored.cookie).toBe("");
    expect(await browser.context.cookies(app.origin)).toEqual([]);
  });

  it("reaches no other port, and a page there can neither call, nor toss a cookie, nor take the stream", async () => {
    const token = new URL(app.url).searchParams.get("t") ?? "";
    const otherTab = await browser.context.newPage();
    try {
      await otherTab.goto(`${otherOrigin}/page`, { waitUntil: "load", timeout: 60_000 });
      await otherTab.getByText(/^done /).waitFor({ timeout: 30_000 });
      await otherTab.goto(`${otherOrigin}/page?second`, { waitUntil: "load", timeout: 60_000 });
      await otherTab.getByText(/^done /).waitFor({ timeout: 30_000 });
      // The other server never saw the token, in a cookie or anywhere else.
      expect(seen.length).toBeGreaterThanOrEqual(2);
      for (const headers of seen) expect(JSON.stringify(headers)).not.toContain(token);

      // With the other page open (its script tags on the stream, its cookies tossed), the app's
      // tab still calls commands and gets an event stream of its own.
      const settings = await invokeFromPage(page, "get_settings");
      expect(settings.status).toBe(200);
      const stream = await page.evaluate(async () => {
        const t = sessionStorage.getItem("pagewick.token") ?? "";
        const streams = [];
        for (let i = 0; i < 2; i++) {
          const r = await fetch("/events", { headers: { Authorization: `Bearer ${t}` } });
          const reader = r.body?.getReader();
          const first = reader ? new TextDecoder().decode((await reader.read()).value) : "";
          await reader?.cancel();
          streams.push({ status: r.status, first });
        }
        const refused = await fetch("/ipc/get_settings", { method: "POST", headers: { "X-Pagewick": "1" }, body: "{}" });
        return { streams, refused: refused.status };
      });
      for (const s of stream.streams) {
        expect(s.status).toBe(200);
        expect(s.first).toContain(": connected");
      }
      // A call without the bearer is refused even though the browser holds a tossed cookie.
      expect(stream.refused).toBe(403);
      await page.reload();
      await page.getByText("Pagewick", { exact: true }).first().waitFor({ timeout: 30_000 });
      expect((await invokeFromPage(page, "get_settings")).status).toBe(200);
    } finally {
      await otherTab.close();
    }
  });

  it("opened without the token, the page says where to find the address", async () => {
    const bare = await browser.context.newPage();
    try {
      await bare.goto(app.origin + "/", { waitUntil: "load", timeout: 60_000 });
      await bare.getByText(/opened without the address Pagewick printed/).waitFor({ timeout: 30_000 });
      await snap(bare, "no-token");
      const refused = await bare.evaluate(async () => (await fetch("/ipc/get_settings", { method: "POST", headers: { "X-Pagewick": "1" }, body: "{}" })).status);
      expect(refused).toBe(403);
    } finally {
      await bare.close();
    }
    // The app's own tab is untouched by a second tab of its origin.
    await until("the app tab to answer", async () => (await invokeFromPage(page, "get_settings")).status === 200, 10_000);
  });
});
