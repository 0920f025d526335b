import { useEffect, useLayoutEffect, useRef } from "react";

export const INFO_TOAST_MS = 4000;

export interface ToastProps {
  kind: "error" | "warn" | "info";
  message: string;
  onDismiss: () => void;
}

export function Toast({ kind, message, onDismiss }: ToastProps) {
  // An info notice closes by itself; a new kind or text starts the time again.
  useEffect(() => {
    if (kind !== "info") return;
    const t = setTimeout(onDismiss, INFO_TOAST_MS);
    return () => clearTimeout(t);
  }, [kind, message]);

  // Dismissed (or timed out) while it holds the focus, the notice gives the focus back to where it came from.
  const root = useRef<HTMLDivElement>(null);
  const cameFrom = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    const el = root.current;
    return () => {
      if (el?.contains(document.activeElement) && cameFrom.current?.isConnected) cameFrom.current.focus();
    };
  }, []);

  const tone = kind === "error" ? "text-danger border-danger/50" : kind === "warn" ? "text-warn border-warn/50" : "text-fg border-line";
  return (
    <div
      ref={root}
      role="status"
      aria-live="polite"
      onFocus={(e) => {
        if (e.relatedTarget instanceof HTMLElement && !e.currentTarget.contains(e.relatedTarget)) cameFrom.current = e.relatedTarget;
      }}
      className={`fixed right-4 bottom-4 z-50 flex max-w-md items-start gap-3 rounded border bg-surface px-3 py-2 text-xs shadow-lg ${tone}`}
    >
      <p className="selectable min-w-0 flex-1 break-words py-1">{message}</p>
      <button type="button" className="btn btn-quiet h-6 shrink-0" onClick={onDismiss}>
        Dismiss
      </button>
    </div>
  );
}
