export async function invoke(cmd: string, args?: unknown): Promise<unknown> {
  const res = await fetch(`/ipc/${cmd}`, { method: "POST", headers: { "Content-Type": "application/json", "X-Pagewick": "1" }, body: args === undefined ? "" : JSON.stringify(args) });
  return res.json();
}
