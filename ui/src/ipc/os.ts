// Which desktop the interface runs on, for the keys it names and takes:
// Command stands in for Control on macOS only.

export function isMacPlatform(nav: { platform?: string; userAgent?: string } = typeof navigator === "undefined" ? {} : navigator): boolean {
  const p = nav.platform ?? "";
  if (p !== "") return /^mac/i.test(p);
  return /Mac OS X|Macintosh/.test(nav.userAgent ?? "");
}

/** A shortcut with the platform's modifier, as the platform writes it: "⌘F" or "Ctrl+F". */
export function shortcutText(key: string, mac: boolean): string {
  return mac ? `⌘${key}` : `Ctrl+${key}`;
}
