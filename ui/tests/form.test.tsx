import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";

vi.mock("../src/ipc/transport", () => import("./fakeShell"));

import { ConfigForm } from "../src/components/ConfigForm";
import {
  addTrackingParameters,
  authFrom,
  bytesToMb,
  mergeCookies,
  parseHeaders,
  parseNumberField,
  parseRewriteRules,
  type NumberRule,
} from "../src/components/ConfigFormModel";
import type { CrawlConfig } from "../src/ipc/api";
import { fromEarlierCrawl, startUrls } from "../src/app/Home";

describe("rewrite rules from text", () => {
  const cases = [
    { text: "^http:// => https://", rules: [{ pattern: "^http://", replacement: "https://" }] },
    { text: "a => b => c", rules: [{ pattern: "a", replacement: "b => c" }] },
    { text: "no arrow here", rules: [] },
    { text: " => nothing before", rules: [] },
    { text: "\n  x=>y  \n\n", rules: [{ pattern: "x", replacement: "y" }] },
    { text: "/old/ =>", rules: [{ pattern: "/old/", replacement: "" }] },
  ];
  it.each(cases)("$text", ({ text, rules }) => expect(parseRewriteRules(text)).toEqual(rules));
});

describe("custom headers from text", () => {
  const cases = [
    { text: "X-Debug: 1", headers: [["X-Debug", "1"]] },
    { text: "Referer: https://a.test/x", headers: [["Referer", "https://a.test/x"]] },
    { text: "no colon", headers: [] },
    { text: ": no name", headers: [] },
    { text: " A :  b \n\n B:c", headers: [["A", "b"], ["B", "c"]] },
  ];
  it.each(cases)("$text", ({ text, headers }) => expect(parseHeaders(text)).toEqual(headers));
});

describe("number fields", () => {
  const concurrency: NumberRule = { empty: "refuse", min: 1, max: 64 };
  const cases: { name: string; text: string; rule: NumberRule; value?: number | null; refused?: boolean }[] = [
    { name: "max urls emptied", text: "", rule: { empty: "null", min: 1 }, value: null },
    { name: "retries emptied", text: " ", rule: { empty: "zero" }, value: 0 },
    { name: "concurrency emptied", text: "", rule: concurrency, refused: true },
    { name: "concurrency 0", text: "0", rule: concurrency, refused: true },
    { name: "concurrency 65", text: "65", rule: concurrency, refused: true },
    { name: "concurrency 64", text: "64", rule: concurrency, value: 64 },
    { name: "concurrency fraction", text: "2.5", rule: concurrency, refused: true },
    { name: "concurrency text", text: "ten", rule: concurrency, refused: true },
    { name: "timeout 999", text: "999", rule: { empty: "refuse", min: 1000 }, refused: true },
    { name: "timeout 1000", text: "1000", rule: { empty: "refuse", min: 1000 }, value: 1000 },
    { name: "per host above concurrency", text: "9", rule: { empty: "refuse", min: 1, max: 8 }, refused: true },
  ];
  it.each(cases)("$name", ({ text, rule, value, refused }) => {
    const p = parseNumberField(text, rule);
    if (refused) expect(p.ok).toBe(false);
    else expect(p).toEqual({ ok: true, value });
  });
});

describe("small rules", () => {
  it("adds tracking parameters once, after the existing ones", () => {
    const once = addTrackingParameters(["sessionid", "gclid"]);
    expect(once.slice(0, 3)).toEqual(["sessionid", "gclid", "utm_*"]);
    expect(once.filter((p) => p === "gclid")).toHaveLength(1);
    expect(addTrackingParameters(once)).toEqual(once);
  });
  it("merges captured cookies", () => {
    const existing = [
      { name: "sid", value: "old", domain: "a.test" },
      { name: "sid", value: "any", domain: "" },
      { name: "sid", value: "other", domain: "b.test" },
      { name: "lang", value: "en", domain: "a.test" },
    ];
    const captured = [{ name: "sid", value: "new", domain: "a.test" }];
    expect(mergeCookies(existing, captured)).toEqual([existing[2], existing[3], captured[0]]);
  });
  it("basic auth is null only when both fields are empty", () => {
    expect(authFrom("", "")).toBeNull();
    expect(authFrom("u", "")).toEqual({ username: "u", password: "" });
    expect(authFrom("", "p")).toEqual({ username: "", password: "p" });
  });
  it("shows bytes as whole MB", () => {
    expect(bytesToMb(5_242_880)).toBe(5);
    expect(bytesToMb(65_536)).toBe(0);
  });
});

describe("start URLs of the home screen", () => {
  const cases = [
    { mode: "spider", url: " example.com ", list: "", urls: ["https://example.com"] },
    { mode: "spider", url: "  http://a.test/x ", list: "", urls: ["http://a.test/x"] },
    { mode: "spider", url: "   ", list: "", urls: [""] },
    { mode: "list", url: "", list: "https://a.test/\n\n  https://a.test/b  \n", urls: ["https://a.test/", "https://a.test/b"] },
    { mode: "list", url: "", list: "a.test/c", urls: ["a.test/c"] },
    { mode: "list", url: "", list: "\n   \n", urls: [] },
  ] as const;
  it.each(cases)("$mode $url$list", ({ mode, url, list, urls }) => expect(startUrls(mode, url, list)).toEqual(urls));
});

describe("the form filled from an earlier crawl", () => {
  it.each([
    { name: "a spider crawl", config: { mode: { kind: "spider" }, start_urls: ["https://a.test/"] }, want: { mode: "spider", url: "https://a.test/", listText: "" } },
    { name: "a list crawl", config: { mode: { kind: "list" }, start_urls: ["https://a.test/x", "https://a.test/y"] }, want: { mode: "list", url: "", listText: "https://a.test/x\nhttps://a.test/y" } },
    { name: "a file without start URLs", config: { mode: { kind: "spider" }, start_urls: [] }, want: { mode: "spider", url: "", listText: "" } },
  ] as const)("$name", ({ config, want }) => {
    expect(fromEarlierCrawl({ mode: config.mode, start_urls: [...config.start_urls] })).toEqual(want);
  });
});

const baseConfig = {
  start_urls: ["https://example.com/"],
  mode: { kind: "spider" },
  scope: { kind: "subdomain" },
  max_urls: 500,
  max_depth: null,
  concurrency: 8,
  per_host_concurrency: 4,
  delay_ms: 0,
  respect_robots: true,
  follow_nofollow: false,
  crawl_external_links: true,
  include_patterns: [],
  exclude_patterns: [],
  user_agent: { preset: "pagewick" },
  custom_headers: [],
  timeout_ms: 20000,
  retries: 2,
  max_response_bytes: 5 * 1048576,
  store_html: { kind: "none" },
  use_sitemaps: true,
  sitemap_urls: [],
  auth: null,
  cookies: [],
  crawl_images: true,
  crawl_css_js: true,
  slow_response_ms: 1000,
  remove_parameters: [],
  rewrite_rules: [],
  extractors: [],
  searches: [],
  custom_robots_txt: null,
  segments: [],
  check_spelling: false,
  check_grammar: false,
  audit_mobile: false,
  audit_accessibility: false,
  custom_js: [],
  ai: { enabled: false, provider: "open_ai", model: "", api_key: null, base_url: null, max_pages: 50, max_chars: 8000, prompts: [] },
  render_javascript: false,
  render_timeout_ms: 15000,
  render_settle_ms: 500,
  render_concurrency: 2,
  browser_executable: null,
} satisfies CrawlConfig;

function renderForm(config: CrawlConfig = baseConfig) {
  const onChange = vi.fn<(c: CrawlConfig) => void>();
  const utils = render(<ConfigForm config={config} onChange={onChange} />);
  return { onChange, ...utils };
}

describe("ConfigForm", () => {
  it("turning an audit on also turns rendering on, in one change; off leaves rendering", () => {
    const { onChange, rerender } = renderForm();
    fireEvent.click(screen.getByLabelText("Audit accessibility with axe-core"));
    expect(onChange).toHaveBeenCalledTimes(1);
    const on = onChange.mock.calls[0]![0];
    expect(on).toMatchObject({ audit_accessibility: true, render_javascript: true });
    rerender(<ConfigForm config={on} onChange={onChange} />);
    fireEvent.click(screen.getByLabelText("Audit accessibility with axe-core"));
    expect(onChange.mock.calls[1]![0]).toMatchObject({ audit_accessibility: false, render_javascript: true });
  });

  it("Add snippet adds an empty snippet and turns rendering on", () => {
    const { onChange } = renderForm();
    fireEvent.click(screen.getByText("Add snippet"));
    expect(onChange.mock.calls[0]![0]).toMatchObject({ custom_js: [{ name: "", script: "" }], render_javascript: true });
  });

  it("emptying Maximum URLs writes null; emptying Retries writes 0", () => {
    const { onChange } = renderForm();
    fireEvent.change(screen.getByLabelText("Maximum URLs"), { target: { value: "" } });
    expect(onChange.mock.calls[0]![0].max_urls).toBeNull();
    fireEvent.change(screen.getByLabelText("Retries"), { target: { value: "" } });
    expect(onChange.mock.calls[1]![0].retries).toBe(0);
  });

  const refused = [
    { label: "Concurrent requests", text: "" },
    { label: "Concurrent requests", text: "0" },
    { label: "Concurrent requests", text: "100" },
    { label: "Per host", text: "9" },
    { label: "Timeout (ms)", text: "10" },
    { label: "Maximum response size (MB)", text: "0" },
  ];
  it.each(refused)("$label refuses '$text' with a message and sends nothing", ({ label, text }) => {
    const { onChange } = renderForm();
    const field = screen.getByLabelText(label);
    fireEvent.change(field, { target: { value: text } });
    expect(onChange).not.toHaveBeenCalled();
    expect(field).toHaveAttribute("aria-invalid", "true");
    expect(field.getAttribute("aria-describedby")).toBeTruthy();
  });

  it("response size: 5 MiB shows 5, entering 3 writes 3 MiB", () => {
    const { onChange } = renderForm();
    const field = screen.getByLabelText("Maximum response size (MB)") as HTMLInputElement;
    expect(field.value).toBe("5");
    fireEvent.change(field, { target: { value: "3" } });
    expect(onChange.mock.calls[0]![0].max_response_bytes).toBe(3_145_728);
  });

  it("Custom… writes an empty custom agent; another preset drops the text", () => {
    const { onChange, rerender } = renderForm();
    fireEvent.change(screen.getByLabelText("User agent"), { target: { value: "custom" } });
    const custom = onChange.mock.calls[0]![0];
    expect(custom.user_agent).toEqual({ preset: "custom", value: "" });
    rerender(<ConfigForm config={{ ...custom, user_agent: { preset: "custom", value: "Bot/1" } }} onChange={onChange} />);
    fireEvent.change(screen.getByLabelText("User agent"), { target: { value: "bingbot" } });
    expect(onChange.mock.calls[1]![0].user_agent).toEqual({ preset: "bingbot" });
  });

  it("lines fields keep what is typed and write trimmed lines", () => {
    const { onChange } = renderForm();
    const field = screen.getByLabelText("Never crawl URLs matching (one regex per line)") as HTMLTextAreaElement;
    fireEvent.change(field, { target: { value: " \\?utm_ \n\n/private/\n" } });
    expect(onChange.mock.calls[0]![0].exclude_patterns).toEqual(["\\?utm_", "/private/"]);
    expect(field.value).toBe(" \\?utm_ \n\n/private/\n");
  });

  it("says where secrets are kept", () => {
    renderForm({ ...baseConfig, ai: { ...baseConfig.ai, enabled: true } });
    expect(screen.getByText(/never written into the crawl file.*settings\.json.*0600/)).toBeInTheDocument();
    expect(screen.getByText(/Cookie values are never written into the saved crawl file.*settings\.json.*0600/)).toBeInTheDocument();
  });
});
