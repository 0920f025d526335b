import { useEffect, useRef, useState } from "react";
import { useApp } from "../store/app";
import { fileConfigAsks, partialNotice, type FileAsk } from "./ResumeNoticeModel";
import { Dialog } from "./ui/Dialog";

/**
 * Says so when the open crawl did not reach its end (stopped, failed, cut by
 * its URL limit, or interrupted because the application was killed) and,
 * where it can go on, offers to resume it: starting the crawl again takes up
 * its queue where the run left it. A configuration that came from the file
 * is shown and confirmed first.
 */
export function ResumeNotice() {
  const handle = useApp((s) => s.handle);
  const summary = useApp((s) => s.summary);
  const runState = useApp((s) => s.runState);
  const fromFile = useApp((s) => s.configFromFile);
  const settings = useApp((s) => s.settings);
  const [asks, setAsks] = useState<FileAsk[] | null>(null);
  const live = runState === "running" || runState === "paused";
  const notice = handle !== null && summary !== null && !live ? partialNotice(summary) : null;
  if (notice === null || handle === null || summary === null) return null;

  const resume = async (confirmed: boolean) => {
    setAsks(null);
    const store = useApp.getState();
    try {
      await store.startRun(handle, confirmed);
    } catch (e) {
      store.reportError(e);
    }
  };

  return (
    <>
      <div role="status" className="flex shrink-0 items-center gap-3 border-b border-line bg-subtle px-3 py-1.5 text-xs" data-testid="resume-notice">
        <span aria-hidden="true" className="inline-block size-1.5 shrink-0 rounded-full bg-warn" />
        <span className="min-w-0 flex-1">{notice.text}</span>
        {notice.resumable && (
          <button
            type="button"
            className="btn btn-ghost"
            onClick={() => (fromFile ? setAsks(fileConfigAsks(summary.config, settings?.defaultConfig ?? null)) : void resume(false))}
          >
            Resume crawl
          </button>
        )}
      </div>
      {asks && <FileConfigConfirm asks={asks} onResume={() => void resume(true)} onCancel={() => setAsks(null)} />}
    </>
  );
}

interface FileConfigConfirmProps {
  asks: FileAsk[];
  onResume: () => void;
  onCancel: () => void;
}

/** What the file's configuration asks for, confirmed before a resume runs it. */
function FileConfigConfirm({ asks, onResume, onCancel }: FileConfigConfirmProps) {
  const cancel = useRef<HTMLButtonElement>(null);
  // Cancel first: going on with a stranger's file is the choice to make on purpose.
  useEffect(() => cancel.current?.focus(), []);
  return (
    <Dialog labelledBy="file-config-title" describedBy="file-config-text" className="w-[560px] text-xs" onCancel={onCancel}>
      <h2 id="file-config-title" className="mb-2 text-sm font-medium">
        Resume with the file’s configuration?
      </h2>
      <p id="file-config-text" className="mb-3 text-muted">
        This crawl’s configuration comes from its file, which may have been made elsewhere. Resuming it does what the file asks for:
      </p>
      <dl className="mb-4 grid grid-cols-[max-content_1fr] gap-x-3 gap-y-1" data-testid="file-config-asks">
        {asks.map((a) => (
          <div key={a.label} className="contents">
            <dt className="font-medium">{a.label}</dt>
            <dd className="selectable min-w-0 break-words">{a.value}</dd>
          </div>
        ))}
      </dl>
      <div className="flex justify-end gap-2">
        <button ref={cancel} type="button" className="btn btn-ghost" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="btn btn-primary" onClick={onResume}>
          Resume crawl
        </button>
      </div>
    </Dialog>
  );
}
