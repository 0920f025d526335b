// The configuration form's text forms and rules, kept apart from the form so
// they can be tested as tables.
import type { Cookie, CrawlConfig } from "../ipc/api";

export const MIB = 1_048_576;

export const TRACKING_PARAMETERS = [
  "utm_*",
  "gclid",
  "gclsrc",
  "dclid",
  "fbclid",
  "msclkid",
  "mc_cid",
  "mc_eid",
  "_ga",
  "_gl",
  "yclid",
  "twclid",
  "igshid",
] as const;

/** Lines of a text, each trimmed, empty ones dropped. */
export function parseLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "");
}

export function formatLines(list: readonly string[]): string {
  return list.join("\n");
}

export function parseRewriteRules(text: string): CrawlConfig["rewrite_rules"] {
  const out: CrawlConfig["rewrite_rules"] = [];
  for (const line of parseLines(text)) {
    const at = line.indexOf("=>");
    if (at < 0) continue;
    const pattern = line.slice(0, at).trim();
    if (pattern === "") continue;
    out.push({ pattern, replacement: line.slice(at + 2).trim() });
  }
  return out;
}

export function formatRewriteRules(rules: CrawlConfig["rewrite_rules"]): string {
  return rules.map((r) => `${r.pattern} => ${r.replacement}`).join("\n");
}

export function parseHeaders(text: string): [string, string][] {
  const out: [string, string][] = [];
  for (const line of parseLines(text)) {
    const at = line.indexOf(":");
    if (at < 0) continue;
    const name = line.slice(0, at).trim();
    if (name === "") continue;
    out.push([name, line.slice(at + 1).trim()]);
  }
  return out;
}

export function formatHeaders(headers: readonly (readonly [string, string])[]): string {
  return headers.map(([n, v]) => `${n}: ${v}`).join("\n");
}

export function addTrackingParameters(list: readonly string[]): string[] {
  return [...list, ...TRACKING_PARAMETERS.filter((p) => !list.includes(p))];
}

/**
 * Captured cookies replace an existing one of the same name on the same
 * domain, and a same-named one without a domain; the rest stay.
 */
export function mergeCookies(existing: readonly Cookie[], captured: readonly Cookie[]): Cookie[] {
  const kept = existing.filter(
    (c) => !captured.some((n) => n.name === c.name && (n.domain === c.domain || c.domain === "")),
  );
  return [...kept, ...captured];
}

export function authFrom(username: string, password: string): CrawlConfig["auth"] {
  return username === "" && password === "" ? null : { username, password };
}

export function bytesToMb(bytes: number): number {
  return Math.round(bytes / MIB);
}

/** How a number field reads its text. */
export interface NumberRule {
  /** What an empty field writes: null, 0, or nothing (refused). */
  empty: "null" | "zero" | "refuse";
  /** Bounds a value must keep to be written; outside them the field refuses. */
  min?: number;
  max?: number;
}

export type NumberParse = { ok: true; value: number | null } | { ok: false; error: string };

function rangeText(min: number | undefined, max: number | undefined): string {
  if (min !== undefined && max !== undefined) return `Enter a whole number from ${min} to ${max}.`;
  if (min !== undefined) return `Enter a whole number of at least ${min}.`;
  if (max !== undefined) return `Enter a whole number of at most ${max}.`;
  return "Enter a whole number.";
}

export function parseNumberField(text: string, rule: NumberRule): NumberParse {
  const t = text.trim();
  if (t === "") {
    if (rule.empty === "null") return { ok: true, value: null };
    if (rule.empty === "zero") return { ok: true, value: 0 };
    return { ok: false, error: rangeText(rule.min, rule.max) };
  }
  if (!/^-?\d+$/.test(t)) return { ok: false, error: rangeText(rule.min, rule.max) };
  const n = Number(t);
  if (!Number.isSafeInteger(n)) return { ok: false, error: rangeText(rule.min, rule.max) };
  if ((rule.min !== undefined && n < rule.min) || (rule.max !== undefined && n > rule.max)) {
    return { ok: false, error: rangeText(rule.min, rule.max) };
  }
  return { ok: true, value: n };
}

/** Turning an audit or a snippet on needs rendering: both change in one edit. */
export function withRendering(config: CrawlConfig, patch: Partial<CrawlConfig>, turnsOn: boolean): CrawlConfig {
  return { ...config, ...patch, ...(turnsOn ? { render_javascript: true } : {}) };
}
