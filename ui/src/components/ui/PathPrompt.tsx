import { useEffect, useRef, useState } from "react";
import type { ExportFormat } from "../../ipc/api";
import { setPathPrompter, withFormat, type PathRequest } from "../../ipc/platform";
import { Dialog } from "./Dialog";
import { Segmented } from "./Segmented";

interface Pending {
  req: PathRequest;
  resolve: (path: string | null) => void;
}

/**
 * The in-page path dialog used when the shell has no native dialogs (no
 * display): a text field for the path with OK and Cancel.
 */
export function PathPrompt() {
  const [pending, setPending] = useState<Pending | null>(null);
  const [text, setText] = useState("");
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    setPathPrompter(
      (req) =>
        new Promise<string | null>((resolve) => {
          setText(req.defaultPath);
          setPending((old) => {
            old?.resolve(null);
            return { req, resolve };
          });
        }),
    );
    return () => setPathPrompter(null);
  }, []);

  useEffect(() => {
    if (pending) {
      input.current?.focus();
      input.current?.select();
    }
  }, [pending]);

  if (!pending) return null;
  const finish = (path: string | null) => {
    pending.resolve(path);
    setPending(null);
  };
  const ok = () => {
    const p = text.trim();
    if (p !== "") finish(p);
  };
  const label = pending.req.kind === "directory" ? "Folder" : "File path";
  const formats = pending.req.formats;
  const format: ExportFormat = text.toLowerCase().endsWith(".xlsx") ? "xlsx" : "csv";
  return (
    <Dialog labelledBy="path-prompt-title" className="w-[480px]" onCancel={() => finish(null)}>
      <h2 id="path-prompt-title" className="mb-3 text-sm font-medium">
        {pending.req.title}
      </h2>
      <label className="label" htmlFor="path-prompt-input">
        {label}
      </label>
      <input
        id="path-prompt-input"
        ref={input}
        className="field font-mono"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          // Taken here: the focus goes back to a button as the prompt closes, and the
          // key's default action would press that button.
          if (e.key === "Enter") {
            e.preventDefault();
            ok();
          }
        }}
      />
      {formats && formats.length > 1 && (
        <div className="mt-3 flex items-center gap-2">
          <span className="label mb-0">Format</span>
          <Segmented
            label="Format"
            value={format}
            options={formats.map((f) => ({ value: f, label: f.toUpperCase() }))}
            onChange={(f) => setText((t) => withFormat(t.trim(), f))}
          />
        </div>
      )}
      <div className="mt-4 flex justify-end gap-2">
        <button type="button" className="btn btn-ghost" onClick={() => finish(null)}>
          Cancel
        </button>
        <button type="button" className="btn btn-primary" disabled={text.trim() === ""} onClick={ok}>
          OK
        </button>
      </div>
    </Dialog>
  );
}
