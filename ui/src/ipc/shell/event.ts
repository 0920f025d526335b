// The shell's script interface for events: one EventSource on the loopback
// transport, shared by every listener. Loaded on first use as a chunk of its own.
import { EVENTS_PATH } from "./core";

export type EventHandler = (payload: unknown) => void;

let source: EventSource | null = null;
let opened: Promise<void> | null = null;
const handlers = new Map<string, Set<EventHandler>>();

function connect(): Promise<void> {
  if (source && opened) return opened;
  const es = new EventSource(EVENTS_PATH, { withCredentials: true });
  source = es;
  // EventSource reconnects by itself after a drop; a listener need not wait
  // for the stream forever, so the first open is awaited for a bounded time.
  opened = new Promise<void>((resolve) => {
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    const timer = setTimeout(done, 5000);
    es.addEventListener("open", done, { once: true });
  });
  for (const name of handlers.keys()) attach(es, name);
  return opened;
}

function attach(es: EventSource, name: string) {
  es.addEventListener(name, (ev) => {
    const set = handlers.get(name);
    if (!set || set.size === 0) return;
    let payload: unknown;
    try {
      payload = JSON.parse((ev as MessageEvent<string>).data);
    } catch {
      return;
    }
    for (const h of [...set]) h(payload);
  });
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
    if (source) attach(source, name);
  }
  set.add(handler);
  await connect();
  const own = set;
  return () => {
    own.delete(handler);
  };
}
