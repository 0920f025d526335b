import type { Severity } from "../../ipc/api";
import { SeverityDot } from "./SeverityDot";

export interface RuleExplanationProps {
  severity: Severity | string;
  name: string;
  // What the finding says of one URL, shown beside the rule's name.
  detail?: string | null;
  description: string;
  howToFix: string;
}

// A rule's name, description and advice, as the issues pane and the detail
// pane's issue list both show them.
export function RuleExplanation({ severity, name, detail, description, howToFix }: RuleExplanationProps) {
  return (
    <>
      <div className="flex items-center gap-2 font-medium">
        <SeverityDot severity={severity} />
        <span>{name}</span>
        {detail && <span className="selectable font-normal text-muted">{detail}</span>}
      </div>
      <p className="mt-1 mb-0 text-muted">{description}</p>
      <p className="mt-1 mb-0 text-muted">
        <span className="text-fg">How to fix: </span>
        {howToFix}
      </p>
    </>
  );
}
