// Runs the force simulation off the interface thread; the answer carries the request's id so the
// caller can drop a layout that a newer graph has overtaken.
import { force, type ForceInput } from "./force";

export interface ForceRequest extends ForceInput {
  id: number;
}
export interface ForceReply {
  id: number;
  xy: Float64Array;
  ms: number;
}

self.onmessage = (e: MessageEvent<ForceRequest>) => {
  const started = performance.now();
  const xy = force(e.data);
  const reply: ForceReply = { id: e.data.id, xy, ms: performance.now() - started };
  (self as unknown as Worker).postMessage(reply, [xy.buffer]);
};
