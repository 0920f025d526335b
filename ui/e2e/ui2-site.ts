// A small site on loopback for the detail, issues, visualisation and comparison paths. `variant`
// changes what the site answers, so two crawls of it differ in known ways: variant 2 renames the
// home page, drops /about and adds /new, and turns /missing from 404 into 200.
import http from "node:http";
import type { AddressInfo } from "node:net";

export interface TestSite {
  url: string;
  variant: number;
  close: () => Promise<void>;
}

export interface SiteOptions {
  /** Pages of a generated tree under /t/ (ten children each), for the graph benchmarks. */
  treePages?: number;
  /** Size in bytes of /big, /big-2 and /big-3, pages of that much HTML. */
  bigPageBytes?: number;
}

const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
  "base64",
);

function page(title: string, body: string): string {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${title}</title>` +
    `<meta name="description" content="${title} description"></head><body><h1>${title}</h1>${body}</body></html>`;
}

export async function startSite(options: SiteOptions = {}): Promise<TestSite> {
  const site: TestSite = { url: "", variant: 1, close: async () => {} };
  const tree = options.treePages ?? 0;
  const bigBytes = options.bigPageBytes ?? 0;
  let big: string | null = null;

  const server = http.createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://x").pathname;
    const html = (status: number, text: string) => {
      res.writeHead(status, { "content-type": "text/html; charset=utf-8" });
      res.end(text);
    };
    const v2 = site.variant === 2;
    switch (path) {
      case "/robots.txt":
        res.writeHead(200, { "content-type": "text/plain" });
        res.end("User-agent: *\nAllow: /\n");
        return;
      case "/":
        return html(
          200,
          page(
            v2 ? "Home renamed" : "Home",
            `<a href="/blog/">Blog</a> <a href="/about">About us</a> <a href="/old">Old page</a>` +
              `<a href="/missing">Missing</a> <a href="/shop/item-1"><img src="/logo.png"></a>` +
              `<a href="/shop/item-2" rel="nofollow">Item two</a> <img src="/photo.png" alt="A photo">` +
              (v2 ? `<a href="/new">New</a>` : "") +
              (bigBytes > 0 ? `<a href="/big">Big page</a> <a href="/big-2">Big page 2</a> <a href="/big-3">Big page 3</a>` : "") +
              (tree > 0 ? `<a href="/t/0">Tree</a>` : ""),
          ),
        );
      case "/blog/":
        return html(200, page("Blog", `<a href="/blog/post-1">Post one</a> <a href="/blog/post-2">Post two</a> <a href="/">Home</a>`));
      case "/blog/post-1":
      case "/blog/post-2":
        return html(200, page(`Post ${path.slice(-1)}`, `<a href="/blog/">Back to the blog</a>`));
      case "/about":
        if (v2) return html(404, page("Not found", ""));
        return html(200, page("About", `<a href="/">Home</a>`));
      case "/new":
        return html(200, page("New", `<a href="/">Home</a>`));
      case "/old":
        res.writeHead(301, { location: "/about" });
        res.end();
        return;
      case "/missing":
        return v2 ? html(200, page("Found again", "")) : html(404, page("Not found", ""));
      case "/shop/item-1":
      case "/shop/item-2":
        // no title and no description: the audit finds something here
        return html(200, `<!doctype html><html lang="en"><body><p>${path}</p><a href="/">Home</a></body></html>`);
      case "/logo.png":
      case "/photo.png":
        res.writeHead(200, { "content-type": "image/png" });
        res.end(PNG);
        return;
      case "/big":
      case "/big-2":
      case "/big-3":
        if (bigBytes <= 0) break;
        big ??= page("Big", "<p>" + "lorem ipsum dolor sit amet ".repeat(Math.ceil(bigBytes / 27)).slice(0, bigBytes) + "</p>");
        return html(200, big);
    }
    if (path.startsWith("/t/") && tree > 0) {
      const i = Number(path.slice(3));
      if (Number.isInteger(i) && i >= 0 && i < tree) {
        let links = "";
        for (let c = 10 * i + 1; c <= 10 * i + 10 && c < tree; c++) links += `<a href="/t/${c}">${c}</a> `;
        return html(200, page(`Tree ${i}`, links));
      }
    }
    html(404, page("Not found", ""));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  site.url = `http://127.0.0.1:${port}/`;
  site.close = () =>
    new Promise<void>((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    });
  return site;
}
