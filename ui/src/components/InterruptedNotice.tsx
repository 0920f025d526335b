import { useApp } from "../store/app";

/**
 * Says so when the open crawl's last run never reached its end (the
 * application was killed or crashed while it crawled) and offers to go on:
 * starting the crawl again takes up its queue where the run left it.
 */
export function InterruptedNotice() {
  const handle = useApp((s) => s.handle);
  const status = useApp((s) => s.summary?.status);
  const runState = useApp((s) => s.runState);
  if (handle === null || status !== "interrupted" || runState === "running" || runState === "paused") return null;

  const resume = async () => {
    const store = useApp.getState();
    try {
      await store.startRun(handle);
    } catch (e) {
      store.reportError(e);
    }
  };

  return (
    <div role="status" className="flex shrink-0 items-center gap-3 border-b border-line bg-subtle px-3 py-1.5 text-xs" data-testid="interrupted-notice">
      <span aria-hidden="true" className="inline-block size-1.5 shrink-0 rounded-full bg-warn" />
      <span className="min-w-0 flex-1">
        This crawl was interrupted before it finished. What it crawled is kept; resume it to crawl the URLs still waiting.
      </span>
      <button type="button" className="btn btn-ghost" onClick={() => void resume()}>
        Resume crawl
      </button>
    </div>
  );
}
