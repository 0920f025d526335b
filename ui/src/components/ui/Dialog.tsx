import { useRef, type ReactNode } from "react";
import { useFocusTrap } from "./useFocus";

interface DialogProps {
  /** Id of the element naming the dialog (its heading). */
  labelledBy: string;
  /** Id of the element describing it, when there is one. */
  describedBy?: string;
  /** Width and text classes of the card. */
  className: string;
  /** Escape calls it, as the dialog's Cancel does. */
  onCancel: () => void;
  children: ReactNode;
}

/**
 * The shell of a modal dialog: a card over a dimmed page, Tab kept inside it
 * while it is shown, Escape as Cancel, and the focus given back where it was
 * when it goes. Where the focus starts is the content's own choice.
 */
export function Dialog({ labelledBy, describedBy, className, onCancel, children }: DialogProps) {
  const dialog = useRef<HTMLDivElement>(null);
  useFocusTrap(dialog, true);
  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/30">
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
        className={`card p-4 shadow-xl ${className}`}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            onCancel();
          }
        }}
      >
        {children}
      </div>
    </div>
  );
}
