import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { beforeEach, expect, it, vi } from "vitest";
import type { IssueSummary } from "../ipc/api";

// Component tests click through a pane; a loaded machine needs more than the default 5 s.
vi.setConfig({ testTimeout: 60_000 });

const answers: ((list: IssueSummary[]) => void)[] = [];
vi.mock("../ipc/api", async (original) => ({
  ...(await original<typeof import("../ipc/api")>()),
  api: { queryIssues: () => new Promise((resolve) => answers.push(resolve)) },
}));
const { IssuesPane } = await import("./IssuesPane");

const issue = (rule: string, severity: string, count: number): IssueSummary =>
  ({ rule, name: `Rule ${rule}`, severity, description: `About ${rule}.`, howToFix: `Fix ${rule}.`, count }) as IssueSummary;

function Pane({ version }: { version: number }) {
  const [rule, setRule] = useState<string | null>(null);
  return <IssuesPane handle="crawl-1" version={version} selectedRule={rule} onSelectRule={setRule} />;
}

beforeEach(() => {
  answers.length = 0;
});

it("groups by severity, explains the selected rule, and clears it on a second click", async () => {
  const user = userEvent.setup();
  const { rerender } = render(<Pane version={0} />);
  expect(screen.getByText("Loading…")).toBeInTheDocument();
  await act(async () =>
    answers[0]!([issue("a", "error", 2), issue("b", "warning", 1200), issue("c", "warning", 3), issue("d", "opportunity", 1), issue("e", "other", 9)]),
  );
  const warnings = screen.getByRole("region", { name: "Warnings" });
  expect(within(warnings).getByRole("heading")).toHaveTextContent("Warnings1,203");
  expect(screen.queryByText("Rule e")).not.toBeInTheDocument();

  await user.click(screen.getByRole("button", { name: /Rule b/ }));
  expect(screen.getByText("Clear filter")).toBeInTheDocument();
  expect(screen.getByTestId("rule-explanation")).toHaveTextContent("Rule bAbout b.How to fix: Fix b.");
  await user.click(screen.getByRole("button", { name: /Rule b/ }));
  expect(screen.queryByText("Clear filter")).not.toBeInTheDocument();

  // a refresh keeps the list under "Loading…"; an answer for an older version never replaces a newer one
  rerender(<Pane version={1} />);
  rerender(<Pane version={2} />);
  expect(screen.getByText("Loading…")).toBeInTheDocument();
  expect(screen.getByText("Rule a")).toBeInTheDocument();
  await act(async () => answers[2]!([]));
  await act(async () => answers[1]!([issue("z", "error", 1)]));
  expect(screen.queryByText("Rule z")).not.toBeInTheDocument();
  expect(screen.getByText("No issues found. Either the site is in good shape, or the crawl has not finished yet.")).toBeInTheDocument();
});

it("is one Tab stop whose arrows move among the rules across the groups", async () => {
  const user = userEvent.setup();
  render(
    <>
      <Pane version={0} />
      <button>after</button>
    </>,
  );
  await act(async () => answers[0]!([issue("a", "error", 2), issue("b", "warning", 1), issue("c", "opportunity", 1)]));
  const rule = (r: string) => screen.getByRole("button", { name: new RegExp(`Rule ${r}`) });
  await user.tab();
  expect(rule("a")).toHaveFocus();
  await user.keyboard("{ArrowDown}");
  expect(rule("b")).toHaveFocus();
  await user.keyboard("{End}");
  expect(rule("c")).toHaveFocus();
  await user.keyboard("{ArrowDown}");
  expect(rule("c")).toHaveFocus();
  await user.keyboard("{Enter}");
  expect(rule("c")).toHaveAttribute("aria-pressed", "true");
  // Tab leaves the list (its other rules are not stops) and Shift+Tab comes back to the rule last on.
  await user.tab();
  expect(screen.getByRole("button", { name: "after" })).toHaveFocus();
  await user.tab({ shift: true });
  expect(rule("c")).toHaveFocus();
  await user.keyboard("{Home}");
  expect(rule("a")).toHaveFocus();
});
