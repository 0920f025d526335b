import { useEffect, useRef, useState } from "react";
import { warmUpEvents } from "../ipc/transport";
import { useApp } from "../store/app";
import { PathPrompt, Toast } from "../components/ui";
import { Home } from "./Home";
import { Workspace } from "./Workspace";
import { Compare } from "./Compare";
import { Settings } from "./Settings";
import { focusOnArrival, focusedId } from "./screenFocus";
import type { Screen } from "../store/app";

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

  // The control each screen was left by, named when it was left (the store
  // tells of the change before the old screen goes); the focus returns there.
  const leftBy = useRef(new Map<Screen, string>());
  useEffect(
    () =>
      useApp.subscribe((s, prev) => {
        if (s.screen === prev.screen) return;
        const id = focusedId();
        if (id === undefined) leftBy.current.delete(prev.screen);
        else leftBy.current.set(prev.screen, id);
      }),
    [],
  );
  const shownScreen = useRef<Screen | null>(null);
  useEffect(() => {
    if (!ready) return;
    const first = shownScreen.current === null;
    if (shownScreen.current === screen) return;
    shownScreen.current = screen;
    // The first screen keeps the focus its own controls take (the address field).
    if (first) return;
    return focusOnArrival(screen, leftBy.current.get(screen));
  }, [ready, screen]);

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
