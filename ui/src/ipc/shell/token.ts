// The launch token: the credential every call to the app carries. It comes
// once, in the start URL's "t" parameter; the page keeps it in this tab's
// sessionStorage (never localStorage, never a cookie: browsers send cookies
// to every port of 127.0.0.1) and takes it out of the address bar, so it is in
// no URL, history entry or Referer after the first load.

const KEY = "pagewick.token";

function storage(): Storage | null {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
}

/** Moves a token from the address bar into this tab's storage. Call once, before anything is rendered. */
export function takeLaunchToken(): void {
  if (typeof location === "undefined") return;
  const url = new URL(location.href);
  const t = url.searchParams.get("t");
  if (t === null) return;
  if (t !== "") storage()?.setItem(KEY, t);
  url.searchParams.delete("t");
  history.replaceState(history.state, "", url.pathname + url.search + url.hash);
}

/** This tab's token, or null when the page was opened without one. */
export function launchToken(): string | null {
  return storage()?.getItem(KEY) ?? null;
}

/** The headers that authorise a call. */
export function authHeaders(): Record<string, string> {
  const t = launchToken();
  return t === null ? {} : { Authorization: `Bearer ${t}` };
}
