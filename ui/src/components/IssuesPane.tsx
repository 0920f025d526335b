import { useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { api } from "../ipc/api";
import { useApp } from "../store/app";
import { RuleExplanation, SeverityDot, formatNumber, useLatest } from "./ui";
import { rovingKey, tabStop } from "./ui/roving";

export interface IssuesPaneProps {
  handle: string;
  version: number;
  selectedRule: string | null;
  onSelectRule: (rule: string | null) => void;
}

export const ORDER = ["error", "warning", "opportunity"] as const;
export const HEADINGS: Record<(typeof ORDER)[number], string> = {
  error: "Errors",
  warning: "Warnings",
  opportunity: "Opportunities",
};

export function IssuesPane({ handle, version, selectedRule, onSelectRule }: IssuesPaneProps) {
  const reportError = useApp((s) => s.reportError);
  const key = `${handle}|${version}`;
  const [failed, setFailed] = useState<string | null>(null);
  const answer = useLatest(
    key,
    () => api.queryIssues(handle).then((list) => ({ key, list })),
    (e) => {
      setFailed(key);
      reportError(e);
    },
  );
  // While a newer answer is awaited the previous list stays, under "Loading…".
  const loading = answer?.key !== key && failed !== key;
  const issues = answer?.list ?? [];

  const selected = selectedRule === null ? undefined : issues.find((i) => i.rule === selectedRule);

  // The list is one Tab stop (the rule last focused, else the selected one, else the first); the arrows move inside it.
  const [focusedRule, setFocusedRule] = useState<string | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const shownRules = ORDER.flatMap((severity) => issues.filter((i) => i.severity === severity).map((i) => i.rule));
  const stop = tabStop(shownRules, focusedRule ?? selectedRule);
  const onListKey = (e: ReactKeyboardEvent) => {
    const buttons = Array.from(list.current?.querySelectorAll<HTMLButtonElement>("button[data-rule]") ?? []);
    const next = rovingKey(e.key, buttons.indexOf(document.activeElement as HTMLButtonElement), buttons.length);
    if (next === null) return;
    e.preventDefault();
    buttons[next]?.focus();
  };

  return (
    // The workspace gives the pane its place, width and left line (an aside named "Issues").
    <div className="flex h-full min-h-0 flex-col bg-surface">
      <div className="flex h-8 shrink-0 items-center justify-between border-b border-line px-3">
        <h2 className="m-0 text-[12px] font-medium">Issues</h2>
        {selectedRule !== null && (
          <button className="text-[11px] text-muted underline hover:text-fg" onClick={() => onSelectRule(null)}>
            Clear filter
          </button>
        )}
      </div>
      <div ref={list} className="min-h-0 flex-1 overflow-auto" role="group" aria-label="Issues by severity" onKeyDown={onListKey}>
        {loading && <div className="px-3 py-2 text-[12px] text-muted">Loading…</div>}
        {!loading && issues.length === 0 && (
          <div className="px-3 py-3 text-[12px] text-muted">
            No issues found. Either the site is in good shape, or the crawl has not finished yet.
          </div>
        )}
        {ORDER.map((severity) => {
          const group = issues.filter((i) => i.severity === severity);
          if (group.length === 0) return null;
          const sum = group.reduce((s, i) => s + i.count, 0);
          return (
            <section key={severity} aria-label={HEADINGS[severity]}>
              <h3 className="section-title m-0 flex items-center gap-2 bg-subtle px-3 py-1.5 text-fg/80">
                <SeverityDot severity={severity} />
                <span className="flex-1">{HEADINGS[severity]}</span>
                <span className="tabular-nums">{formatNumber(sum)}</span>
              </h3>
              {group.map((issue) => {
                const active = issue.rule === selectedRule;
                return (
                  <button
                    key={issue.rule}
                    data-rule={issue.rule}
                    aria-pressed={active}
                    tabIndex={issue.rule === stop ? 0 : -1}
                    onFocus={() => setFocusedRule(issue.rule)}
                    onClick={() => onSelectRule(active ? null : issue.rule)}
                    className={`flex w-full items-center gap-2 border-l-2 px-3 py-1 text-left text-[12px] hover:bg-subtle ${
                      active ? "border-fg bg-subtle font-medium" : "border-transparent"
                    }`}
                  >
                    <span className="min-w-0 flex-1 truncate">{issue.name}</span>
                    <span className={`tabular-nums ${active ? "text-fg/70" : "text-muted"}`}>{formatNumber(issue.count)}</span>
                  </button>
                );
              })}
            </section>
          );
        })}
      </div>
      {selected && (
        <div className="max-h-[40%] shrink-0 overflow-auto border-t border-line p-3 text-[12px]" data-testid="rule-explanation">
          <RuleExplanation
            severity={selected.severity}
            name={selected.name}
            description={selected.description}
            howToFix={selected.howToFix}
          />
        </div>
      )}
    </div>
  );
}
