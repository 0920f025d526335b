// The shell's script interface for commands: one POST per call on the
// loopback transport. Loaded on first use as a chunk of its own.
//
// A call resolves with the command's JSON result. It rejects with what the
// shell answered: the parsed {code, message} object of a command error, or the
// plain text of a refusal (unknown command, unreadable arguments, a shell
// route that is not available).

/** The shell's own facility commands and the routes that serve them. */
const SHELL_ROUTES: Readonly<Record<string, string>> = {
  "plugin:dialog|save": "/shell/dialog/save",
  "plugin:dialog|open": "/shell/dialog/open",
  "plugin:dialog|message": "/shell/dialog/message",
  "plugin:opener|open_url": "/shell/open-url",
};

import { authHeaders } from "./token";

export const EVENTS_PATH = "/events";

export function endpoint(cmd: string): string {
  return SHELL_ROUTES[cmd] ?? `/ipc/${encodeURIComponent(cmd)}`;
}

export async function invoke(cmd: string, args?: unknown): Promise<unknown> {
  let res: Response;
  try {
    res = await fetch(endpoint(cmd), {
      method: "POST",
      // Nothing but the bearer token authorises a call: no cookie is sent or needed.
      credentials: "omit",
      headers: { "Content-Type": "application/json", "X-Pagewick": "1", ...authHeaders() },
      body: args === undefined ? "" : JSON.stringify(args),
    });
  } catch (e) {
    throw `${cmd}: the application did not answer (${e instanceof Error ? e.message : String(e)})`;
  }
  const text = await res.text();
  const type = res.headers.get("content-type") ?? "";
  if (res.ok) {
    if (text === "") return null;
    try {
      return JSON.parse(text) as unknown;
    } catch {
      throw `${cmd}: unreadable answer`;
    }
  }
  if (type.includes("application/json")) {
    let body: unknown;
    try {
      body = JSON.parse(text);
    } catch {
      throw text;
    }
    throw body;
  }
  throw text !== "" ? text : `${cmd}: HTTP ${res.status}`;
}
