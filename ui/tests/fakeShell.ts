// A stand-in for the shell's script interface in unit tests: commands answer
// from a table, rejections are whatever the table throws.
import { vi } from "vitest";

export type Handler = (args: Record<string, unknown> | undefined) => unknown;

export const handlers = new Map<string, Handler>();
export const calls: { cmd: string; args: Record<string, unknown> | undefined }[] = [];

export function answer(cmd: string, h: Handler) {
  handlers.set(cmd, h);
}

export function resetShell() {
  handlers.clear();
  calls.length = 0;
}

export const rawInvoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
  calls.push({ cmd, args });
  const h = handlers.get(cmd);
  if (!h) throw `Command ${cmd} not found`;
  return await h(args);
});

export const rawListen = vi.fn(async () => () => {});
export const warmUpEvents = vi.fn(async () => {});
