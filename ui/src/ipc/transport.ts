// The only road to the native side: commands by name, events by name. The
// shell's command and event modules are loaded on first use.

type Core = typeof import("./shell/core");
type Events = typeof import("./shell/event");

let core: Promise<Core> | null = null;
let events: Promise<Events> | null = null;

function loadCore(): Promise<Core> {
  core ??= import("./shell/core");
  return core;
}

function loadEvents(): Promise<Events> {
  events ??= import("./shell/event");
  return events;
}

/** Calls a command; rejects with the shell's rejection value unchanged. */
export async function rawInvoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
  const c = await loadCore();
  return c.invoke(cmd, args);
}

/** Subscribes to a named event; the handler receives the event's payload. */
export async function rawListen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const e = await loadEvents();
  return e.listen(event, (p) => handler(p as T));
}

/** Opens the event stream ahead of the first subscription. */
export async function warmUpEvents(): Promise<void> {
  const e = await loadEvents();
  await e.warmUp();
}

export { takeLaunchToken, launchToken } from "./shell/token";
