// Where the focus goes when the frame shows another screen: back to the
// control that led away from that screen when it is there again (the
// "Compare" button after the comparison, the "Settings" entry after the
// settings), else to the screen's first place of work. Controls that lead
// to another screen carry a `data-focus-id` that names them across redraws.
import type { Screen } from "../store/app";

/** The first place of work on each screen, in order of preference. */
export const SCREEN_FOCUS: Readonly<Record<Screen, readonly string[]>> = {
  home: ['[data-focus-id="site-address"]', "main h1"],
  workspace: ['[role="grid"]', 'nav[aria-label="Tabs"] [aria-current="page"]', "header button"],
  compare: ['[data-focus-id="compare-before"]', "h1"],
  settings: ["h1"],
};

/** The selectors tried, in order, on arriving at a screen, `left` naming the control it was left by. */
export function focusTargets(screen: Screen, left: string | undefined): string[] {
  const back = left === undefined ? [] : [`[data-focus-id="${CSS.escape(left)}"]`];
  return [...back, ...SCREEN_FOCUS[screen]];
}

/** The `data-focus-id` of the focused control (or of its nearest named ancestor). */
export function focusedId(): string | undefined {
  const el = document.activeElement;
  return el instanceof HTMLElement ? el.closest<HTMLElement>("[data-focus-id]")?.dataset.focusId : undefined;
}

/** Focuses the first target on the page; a heading is made focusable by script for it. */
export function focusFirst(selectors: readonly string[]): boolean {
  for (const sel of selectors) {
    const el = document.querySelector<HTMLElement>(sel);
    if (!el) continue;
    if (el.tabIndex < 0 && !el.hasAttribute("tabindex")) el.tabIndex = -1;
    el.focus();
    if (document.activeElement === el) return true;
  }
  return false;
}

/** How long a control drawn late (a recent crawl, listed once its answer is in) is waited for. */
export const LATE_CONTROL_MS = 2000;

/**
 * Focuses the screen's targets as `focusTargets` lists them; when the control
 * it was left by is not drawn yet, the first place of work takes the focus and
 * hands it on when that control appears soon after and the user has not moved on.
 */
export function focusOnArrival(screen: Screen, left: string | undefined): () => void {
  const targets = focusTargets(screen, left);
  focusFirst(targets);
  const back = left === undefined ? undefined : targets[0];
  if (back === undefined || document.querySelector(back)) return () => {};
  const given = document.activeElement;
  const observer = new MutationObserver(() => {
    if (document.activeElement !== given && document.activeElement !== document.body) return stop();
    if (document.querySelector(back) && focusFirst([back])) stop();
  });
  const timer = setTimeout(() => stop(), LATE_CONTROL_MS);
  function stop() {
    observer.disconnect();
    clearTimeout(timer);
  }
  observer.observe(document.body, { childList: true, subtree: true });
  return stop;
}
