// Display formats shared by every screen (grid, detail pane, comparison, top
// bar, schedules): one form per kind of value; numbers and dates follow the
// user's locale. Exports write the same words for booleans but keep numbers
// unrounded (the native side does that), so a spreadsheet computes with them.
import type { Cell } from "../../ipc/api";

// Created lazily, so a test can choose the locale before the first call.
let numbers: Intl.NumberFormat | null = null;
let decimals: Intl.NumberFormat | null = null;
let dates: Intl.DateTimeFormat | null = null;

/** Forgets the cached formatters (tests switch the locale). */
export function resetFormats(locale?: string) {
  numbers = new Intl.NumberFormat(locale, { maximumFractionDigits: 0 });
  decimals = new Intl.NumberFormat(locale, { maximumFractionDigits: 2 });
  dates = new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" });
}

function numberFormats() {
  if (!numbers || !decimals || !dates) resetFormats();
  return { numbers: numbers!, decimals: decimals!, dates: dates! };
}

/** A count or measure: integers grouped, fractions to two places at most. */
export function formatNumber(n: number): string {
  const f = numberFormats();
  return Number.isInteger(n) ? f.numbers.format(n) : f.decimals.format(n);
}

export function formatBool(v: boolean): string {
  return v ? "Yes" : "No";
}

/** A share of 0..1 as a percentage with at most one decimal: 0.3141 → "31.4%". */
export function formatRatio(ratio: number): string {
  return formatPercent(ratio * 100);
}

/** A value already in percent: 42.456 → "42.5%". */
export function formatPercent(pct: number): string {
  return `${formatNumber(Math.round(pct * 10) / 10)}%`;
}

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"];

/** 512 → "512 B", 12_345 → "12.1 KB" (units of 1,024). */
export function formatBytes(bytes: number): string {
  let v = bytes;
  let unit = 0;
  while (Math.abs(v) >= 1024 && unit < BYTE_UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  const shown = unit === 0 ? Math.round(v) : Math.round(v * 10) / 10;
  return `${formatNumber(shown)} ${BYTE_UNITS[unit]}`;
}

/** A span of time: "45s", "3m 12s", "2h 5m". */
export function formatDuration(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ${s % 60}s`;
  return `${formatNumber(Math.floor(m / 60))}h ${m % 60}m`;
}

/** A moment in the user's locale and time zone; "—" for none. */
export function formatDateTime(when: Date | null): string {
  if (when === null || Number.isNaN(when.getTime())) return "—";
  return numberFormats().dates.format(when);
}

/** Unix seconds as a date and time; "—" for none. */
export function formatDate(unixSeconds: number | null | undefined): string {
  if (unixSeconds === null || unixSeconds === undefined || unixSeconds === 0) return "—";
  return formatDateTime(new Date(unixSeconds * 1000));
}

/**
 * A scheduled run's stamp ("20261216-1344": the UTC time the run began, as
 * its files are named) as a date; null when it is not one.
 */
export function parseRunStamp(stamp: string): Date | null {
  const m = /^(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})?$/.exec(stamp.trim());
  if (!m) return null;
  const [, y, mo, d, h, mi, s] = m;
  const date = new Date(Date.UTC(Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s ?? 0)));
  return Number.isNaN(date.getTime()) || date.getUTCMonth() !== Number(mo) - 1 || Number(h) > 23 || Number(mi) > 59 ? null : date;
}

export function formatRunStamp(stamp: string | null): string {
  if (stamp === null) return "never";
  const date = parseRunStamp(stamp);
  return date ? formatDateTime(date) : stamp;
}

/** "1 error", "2 errors"; the plural given when it is not the noun plus "s". */
export function plural(n: number, one: string, many = `${one}s`): string {
  return `${formatNumber(n)} ${n === 1 ? one : many}`;
}

/** What the formatter needs of a column. */
export interface ColumnKind {
  id: string;
  type: "text" | "number" | "bool";
}

// Columns whose numbers are not plain counts.
const RATIO_COLUMNS = new Set(["text_ratio"]);
const BYTE_COLUMNS = new Set(["content_length", "size_bytes", "transfer_bytes"]);
const DATE_COLUMNS = new Set(["last_modified", "lastmod"]);

/** How one cell reads, wherever a column's value is shown; "—" for none. */
export function cellText(value: Cell | undefined, column: ColumnKind): string {
  if (value === null || value === undefined || value === "") return "—";
  if (column.type === "bool") {
    if (value === true || value === 1) return "Yes";
    if (value === false || value === 0) return "No";
    return String(value);
  }
  if (typeof value === "number") {
    if (RATIO_COLUMNS.has(column.id)) return formatRatio(value);
    if (BYTE_COLUMNS.has(column.id) || column.id.endsWith("_bytes")) return formatBytes(value);
    if (column.id.endsWith("_pct")) return formatPercent(value);
    return formatNumber(value);
  }
  if (typeof value === "string" && DATE_COLUMNS.has(column.id)) {
    const t = Date.parse(value);
    if (!Number.isNaN(t)) return formatDateTime(new Date(t));
  }
  return String(value);
}
