import { useEffect } from "react";
import { warmUpEvents } from "../ipc/transport";
import { useApp } from "../store/app";
import { PathPrompt, Toast } from "../components/ui";
import { Home } from "./Home";
import { Workspace } from "./Workspace";
import { Compare } from "./Compare";
import { Settings } from "./Settings";

export function App() {
  const screen = useApp((s) => s.screen);
  const handle = useApp((s) => s.handle);
  const toast = useApp((s) => s.toast);
  const clearToast = useApp((s) => s.clearToast);

  useEffect(() => {
    void useApp.getState().bootstrap();
    // Open the event stream early: a crawl's first events follow its start closely.
    warmUpEvents().catch(() => {});
  }, []);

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
