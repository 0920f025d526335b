export function statusClass(code: number | null): string {
  // The dash is text: the faint colour would not be readable against the panes.
  if (code === null) return "text-muted";
  if (code >= 500) return "text-danger";
  if (code >= 400) return "text-warn";
  if (code >= 300) return "text-info";
  return "text-ok";
}

export interface StatusPillProps {
  code: number | null;
}

export function StatusPill({ code }: StatusPillProps) {
  return <span className={`font-medium tabular-nums ${statusClass(code)}`}>{code === null ? "—" : code}</span>;
}
