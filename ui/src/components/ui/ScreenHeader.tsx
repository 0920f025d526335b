import type { ReactNode } from "react";

export interface ScreenHeaderProps {
  onBack?: () => void;
  title: ReactNode;
  actions?: ReactNode;
}

export function ScreenHeader({ onBack, title, actions }: ScreenHeaderProps) {
  return (
    <header className="flex h-11 shrink-0 items-center gap-2 border-b border-line bg-surface px-3">
      {onBack && (
        <button type="button" className="btn btn-quiet" title="Back" aria-label="Back" onClick={onBack}>
          ←
        </button>
      )}
      <h1 className="min-w-0 flex-1 truncate text-sm font-medium">{title}</h1>
      {actions && <div className="flex items-center gap-2">{actions}</div>}
    </header>
  );
}
