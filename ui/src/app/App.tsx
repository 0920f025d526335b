import { useEffect, useState } from "react";
import { warmUpEvents } from "../ipc/transport";
import { useApp } from "../store/app";
import { PathPrompt, Toast } from "../components/ui";
import { Home } from "./Home";
import { Workspace } from "./Workspace";
import { Compare } from "./Compare";
import { Settings } from "./Settings";

/** The longest the first frame waits for the settings; a slow answer then shows the light theme first. */
export const BOOT_WAIT_MS = 2000;

export function App() {
  const screen = useApp((s) => s.screen);
  const handle = useApp((s) => s.handle);
  const toast = useApp((s) => s.toast);
  const clearToast = useApp((s) => s.clearToast);

  // Nothing is drawn until the settings (and so the theme) are known: drawn
  // first in the light theme, a dark start showed light buttons fading out.
  const [ready, setReady] = useState(false);
  useEffect(() => {
    const cap = setTimeout(() => setReady(true), BOOT_WAIT_MS);
    void useApp
      .getState()
      .bootstrap()
      .finally(() => {
        clearTimeout(cap);
        setReady(true);
      });
    // Open the event stream early: a crawl's first events follow its start closely.
    warmUpEvents().catch(() => {});
  }, []);

  if (!ready) return null;
  return (
    <div className="flex h-full flex-col">
      {screen === "home" && <Home />}
      {screen === "workspace" && handle && <Workspace key={handle} />}
      {screen === "compare" && <Compare />}
      {screen === "settings" && <Settings />}
      {toast && <Toast kind={toast.kind} message={toast.message} onDismiss={clearToast} />}
      <PathPrompt />
    </div>
  );
}
