import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { LinkRow, UrlDetail } from "../ipc/api";

// Component tests click through whole screens; a loaded machine needs more than the default 5 s.
vi.setConfig({ testTimeout: 60_000 });

// Answers arrive when the test says so, in any order, as they do from the native side.
interface Pending<T> {
  args: unknown[];
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}
const calls: Record<string, Pending<unknown>[]> = { urlDetail: [], storedHtml: [] };
function deferred(name: string) {
  return (...args: unknown[]) =>
    new Promise((resolve, reject) => {
      calls[name]!.push({ args, resolve, reject });
    });
}
vi.mock("../ipc/api", async (original) => ({
  ...(await original<typeof import("../ipc/api")>()),
  api: { urlDetail: deferred("urlDetail"), storedHtml: deferred("storedHtml") },
}));

const { DetailPane } = await import("./DetailPane");
const { htmlRows } = await import("./DetailPaneHtml");
const { useApp } = await import("../store/app");

const link = (i: number, extra: Partial<LinkRow> = {}): LinkRow => ({
  url: `https://site.test/p${i}`,
  anchorText: `anchor ${i}`,
  altText: null,
  kind: "anchor",
  nofollow: false,
  position: "content",
  statusCode: 200,
  ...extra,
});

function detail(url: string, extra: Partial<UrlDetail> = {}): UrlDetail {
  return {
    columns: [
      { id: "url", label: "Address", type: "text", defaultVisible: true },
      { id: "title", label: "Title 1", type: "text", defaultVisible: true },
      { id: "h1_1", label: "H1-1", type: "text", defaultVisible: true },
    ],
    row: [url, `Title of ${url}`, ""],
    inlinks: [],
    inlinksTotal: 0,
    inlinksKind: "anchor",
    outlinks: [],
    outlinksTotal: 0,
    images: [],
    issues: [],
    redirectChain: [],
    hasStoredHtml: true,
    ...extra,
  };
}

async function answer(name: string, index: number, value: unknown) {
  await act(async () => calls[name]![index]!.resolve(value));
}

beforeEach(() => {
  calls.urlDetail = [];
  calls.storedHtml = [];
  useApp.setState({ toast: null });
});

describe("DetailPane", () => {
  it("asks for nothing and says so when no row is selected", () => {
    render(<DetailPane handle="crawl-1" urlId={null} onClose={() => {}} />);
    expect(screen.getByText("Select a row to see its details.")).toBeInTheDocument();
    expect(calls.urlDetail).toHaveLength(0);
  });

  it("says when the selected row's URL is not among the crawl's", () => {
    render(<DetailPane handle="crawl-1" urlId={null} address="https://site.test/sitemap.xml" onClose={() => {}} />);
    expect(screen.getByText(/^https:\/\/site\.test\/sitemap\.xml is not among this crawl's URLs/)).toBeInTheDocument();
    expect(calls.urlDetail).toHaveLength(0);
  });

  it("lists an image's inlinks with the alt texts of the pages embedding it", async () => {
    const user = userEvent.setup();
    render(<DetailPane handle="crawl-1" urlId={1} onClose={() => {}} />);
    const inlinks = [link(0, { kind: "image", anchorText: null, altText: "Logo" }), link(1, { kind: "image", anchorText: null, altText: null })];
    await answer("urlDetail", 0, detail("https://site.test/logo.png", { inlinks, inlinksTotal: 2, inlinksKind: "image" }));
    await user.click(screen.getByRole("tab", { name: /Inlinks/ }));
    expect(screen.getByRole("columnheader", { name: "Alt Text" })).toBeInTheDocument();
    expect(screen.getByText("Logo")).toBeInTheDocument();
    expect(screen.getByText("missing")).toBeInTheDocument();
  });

  it("never shows an answer for an earlier selection", async () => {
    const { rerender } = render(<DetailPane handle="crawl-1" urlId={1} onClose={() => {}} />);
    rerender(<DetailPane handle="crawl-1" urlId={2} onClose={() => {}} />);
    await answer("urlDetail", 1, detail("https://site.test/two"));
    await answer("urlDetail", 0, detail("https://site.test/one"));
    expect(screen.getByText("Title of https://site.test/two")).toBeInTheDocument();
    expect(screen.queryByText("Title of https://site.test/one")).not.toBeInTheDocument();
    // empty values are left out of the overview
    expect(screen.queryByText("H1-1")).not.toBeInTheDocument();
  });

  it("counts on the tabs, caps the link list and marks missing anchor text", async () => {
    const user = userEvent.setup();
    render(<DetailPane handle="crawl-1" urlId={1} onClose={() => {}} />);
    const inlinks = Array.from({ length: 200 }, (_, i) => link(i));
    inlinks[0] = link(0, { anchorText: null, altText: "logo" });
    inlinks[1] = link(1, { anchorText: null, nofollow: true });
    await answer("urlDetail", 0, detail("https://site.test/", { inlinks, inlinksTotal: 250 }));
    const tab = screen.getByRole("tab", { name: /Inlinks/ });
    expect(tab).toHaveTextContent("Inlinks250");
    expect(screen.getByRole("tab", { name: "Outlinks" })).toHaveTextContent(/^Outlinks$/);
    await user.click(tab);
    expect(screen.getByText("Showing the first 200 of 250.")).toBeInTheDocument();
    expect(screen.getByText("alt: logo")).toBeInTheDocument();
    expect(screen.getByText("empty")).toBeInTheDocument();
    expect(screen.getByText(/nofollow · content/)).toBeInTheDocument();
  });

  it("shows a redirect's own status in its row and where its chain ended after the hops", async () => {
    const user = userEvent.setup();
    render(<DetailPane handle="crawl-1" urlId={1} onClose={() => {}} />);
    await answer("urlDetail", 0, {
      ...detail("https://site.test/old"),
      columns: [
        { id: "url", label: "Address", type: "text", defaultVisible: true },
        { id: "status_code", label: "Status Code", type: "number", defaultVisible: true },
        { id: "final_url", label: "Final Address", type: "text", defaultVisible: true },
        { id: "final_status_code", label: "Final Status Code", type: "number", defaultVisible: true },
      ],
      row: ["https://site.test/old", 301, "https://site.test/gone", 404],
      redirectChain: [{ hop: 1, statusCode: 301, url: "https://site.test/gone" }],
    });
    expect(screen.getByText("Final Status Code")).toBeInTheDocument();
    await user.click(screen.getByRole("tab", { name: /Redirect Chain/ }));
    expect(screen.getByText("301")).toBeInTheDocument();
    expect(screen.getByText("Final status").parentElement).toHaveTextContent("404");
  });

  it("says a chain ended on no answer", async () => {
    const user = userEvent.setup();
    render(<DetailPane handle="crawl-1" urlId={1} onClose={() => {}} />);
    await answer("urlDetail", 0, {
      ...detail("https://site.test/loop"),
      redirectChain: [{ hop: 1, statusCode: 302, url: "https://site.test/loop" }],
    });
    await user.click(screen.getByRole("tab", { name: /Redirect Chain/ }));
    expect(screen.getByText("Final status").parentElement).toHaveTextContent("none");
  });

  it("fetches the stored HTML once per URL, only when its tab opens, and shows it as text", async () => {
    const user = userEvent.setup();
    const { rerender } = render(<DetailPane handle="crawl-1" urlId={1} onClose={() => {}} />);
    await answer("urlDetail", 0, detail("https://site.test/one"));
    expect(calls.storedHtml).toHaveLength(0);
    await user.click(screen.getByRole("tab", { name: "Raw HTML" }));
    expect(calls.storedHtml).toHaveLength(1);
    expect(screen.getByText("Loading…")).toBeInTheDocument();
    // the user moves on before the HTML arrives: the late answer must not show for the new URL
    rerender(<DetailPane handle="crawl-1" urlId={2} onClose={() => {}} />);
    await answer("urlDetail", 1, detail("https://site.test/two"));
    await answer("storedHtml", 0, "<p>old page</p>");
    expect(screen.queryByText(/old page/)).not.toBeInTheDocument();
    expect(calls.storedHtml).toHaveLength(2);
    await answer("storedHtml", 1, "<script>window.hacked = 1</script><b>new page</b>");
    expect(screen.getByTestId("raw-html")).toHaveTextContent("<script>window.hacked = 1</script><b>new page</b>");
    expect(screen.getByTestId("raw-html").querySelector("script, b")).toBeNull();
    await user.click(screen.getByRole("tab", { name: "Overview" }));
    await user.click(screen.getByRole("tab", { name: "Raw HTML" }));
    expect(calls.storedHtml).toHaveLength(2);
  });

  it("explains a crawl stored without HTML", async () => {
    const user = userEvent.setup();
    render(<DetailPane handle="crawl-1" urlId={1} onClose={() => {}} />);
    await answer("urlDetail", 0, detail("https://site.test/", { hasStoredHtml: false }));
    await user.click(screen.getByRole("tab", { name: "Raw HTML" }));
    expect(screen.getByText("No stored HTML")).toBeInTheDocument();
  });

  it("reports a failure and stops loading", async () => {
    render(<DetailPane handle="crawl-1" urlId={1} onClose={() => {}} />);
    await act(async () => calls.urlDetail![0]!.reject(new Error("that crawl is not open")));
    expect(useApp.getState().toast).toEqual({ kind: "error", message: "that crawl is not open" });
    expect(screen.queryByText("Loading…")).not.toBeInTheDocument();
  });
});

describe("htmlRows", () => {
  it.each([
    ["", [""]],
    ["a\nb", ["a", "b"]],
    ["a\n", ["a", ""]],
    ["x".repeat(4500), ["x".repeat(2000), "x".repeat(2000), "x".repeat(500)]],
  ])("%j", (text, want) => {
    expect(htmlRows(text)).toEqual(want);
  });

  it("keeps every character of a large page", () => {
    const page = ("<div>" + "y".repeat(3000) + "</div>\n").repeat(1000);
    expect(htmlRows(page).join("").length + 1000).toBe(page.length);
  });
});
