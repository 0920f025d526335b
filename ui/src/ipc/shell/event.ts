// The shell's script interface for events: one Server-Sent Events stream on
// the loopback transport, shared by every listener, read with fetch and a
// stream reader because EventSource cannot send the bearer token. Loaded on
// first use as a chunk of its own.
import { EVENTS_PATH } from "./core";
import { authHeaders } from "./token";

export type EventHandler = (payload: unknown) => void;

const handlers = new Map<string, Set<EventHandler>>();
let running = false;
let opened: Promise<void> | null = null;

const FIRST_OPEN_WAIT_MS = 5000;
const RETRY_MIN_MS = 500;
const RETRY_MAX_MS = 5000;

function dispatch(name: string, data: string) {
  const set = handlers.get(name);
  if (!set || set.size === 0) return;
  let payload: unknown;
  try {
    payload = JSON.parse(data);
  } catch {
    return;
  }
  for (const h of [...set]) h(payload);
}

/** Reads SSE frames from a body until it ends; calls `onFrame` per frame. */
export async function readFrames(body: ReadableStream<Uint8Array>, onFrame: (name: string, data: string) => void): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buf = "";
  let name = "message";
  let data: string[] = [];
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buf += decoder.decode(value, { stream: true });
      let nl: number;
      while ((nl = buf.search(/\r\n|\r|\n/)) >= 0) {
        // A CR at the end may be the first half of a CRLF still on its way.
        if (nl === buf.length - 1 && buf[nl] === "\r") break;
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + (buf.startsWith("\r\n", nl) ? 2 : 1));
        if (line === "") {
          if (data.length > 0) onFrame(name, data.join("\n"));
          name = "message";
          data = [];
          continue;
        }
        if (line.startsWith(":")) continue;
        const colon = line.indexOf(":");
        const field = colon < 0 ? line : line.slice(0, colon);
        let value = colon < 0 ? "" : line.slice(colon + 1);
        if (value.startsWith(" ")) value = value.slice(1);
        if (field === "event") name = value;
        else if (field === "data") data.push(value);
      }
    }
  } finally {
    reader.releaseLock();
  }
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// Keeps one stream open for the page's life: after a drop or a refusal it
// connects again, waiting longer each time up to a few seconds.
async function run(onOpen: () => void) {
  let wait = RETRY_MIN_MS;
  for (;;) {
    try {
      const res = await fetch(EVENTS_PATH, {
        headers: { Accept: "text/event-stream", ...authHeaders() },
        credentials: "omit",
        cache: "no-store",
      });
      if (res.ok && res.body) {
        onOpen();
        wait = RETRY_MIN_MS;
        await readFrames(res.body, dispatch);
      } else {
        await res.body?.cancel().catch(() => {});
      }
    } catch {
      // the app went away or the stream broke: try again below
    }
    await sleep(wait);
    wait = Math.min(wait * 2, RETRY_MAX_MS);
  }
}

function connect(): Promise<void> {
  if (running && opened) return opened;
  running = true;
  // A listener need not wait for the stream forever: the first open is
  // awaited for a bounded time.
  opened = new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, FIRST_OPEN_WAIT_MS);
    void run(() => {
      clearTimeout(timer);
      resolve();
    });
  });
  return opened;
}

/** Opens the stream now, so events sent right after start-up are not missed. */
export function warmUp(): Promise<void> {
  return connect();
}

export async function listen(name: string, handler: EventHandler): Promise<() => void> {
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  set.add(handler);
  await connect();
  const own = set;
  return () => {
    own.delete(handler);
  };
}
