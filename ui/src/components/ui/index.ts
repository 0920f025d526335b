export {
  cellText,
  formatBool,
  formatBytes,
  formatDate,
  formatDateTime,
  formatDuration,
  formatNumber,
  formatPercent,
  formatRatio,
  formatRunStamp,
  plural,
} from "./format";
export { SeverityDot } from "./SeverityDot";
export { StatusPill, statusClass } from "./StatusPill";
export { ScreenHeader } from "./ScreenHeader";
export { Segmented } from "./Segmented";
export { EmptyState } from "./EmptyState";
export { Toast } from "./Toast";
export { useLatest } from "./useLatest";
export { PathPrompt } from "./PathPrompt";
export { RuleExplanation } from "./RuleExplanation";
export { FolderField } from "./FolderField";
