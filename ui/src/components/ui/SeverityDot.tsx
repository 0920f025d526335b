import type { Severity } from "../../ipc/api";

const COLOURS: Record<string, string> = { error: "bg-sev-error", warning: "bg-sev-warning" };

export interface SeverityDotProps {
  severity: Severity | string;
}

export function SeverityDot({ severity }: SeverityDotProps) {
  return (
    <span
      aria-hidden="true"
      className={`inline-block size-1.5 shrink-0 rounded-full ${COLOURS[severity] ?? "bg-sev-opportunity"}`}
    />
  );
}
