export async function rawInvoke(cmd: string, args?: unknown): Promise<unknown> {
  const core = await import("./shell/core");
  return core.invoke(cmd, args);
}
