// Focus for menus and modal dialogs: the keys of menuKeys.ts wired to events,
// and focus given back to where it came from when they close.
import { useEffect, useRef, type KeyboardEvent as ReactKeyboardEvent, type RefObject } from "react";
import { menuKey, trapTab } from "./menuKeys";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.tabIndex >= 0);
}

/**
 * While `active`, Tab and Shift+Tab cycle through the focusable elements of
 * `root` only; when it ends, the element that had the focus before gets it
 * back (when it is still on the page).
 */
export function useFocusTrap(root: RefObject<HTMLElement | null>, active: boolean) {
  useEffect(() => {
    if (!active) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const el = root.current;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Tab" || !el) return;
      const items = focusableIn(el);
      const next = trapTab(items.indexOf(document.activeElement as HTMLElement), items.length, e.shiftKey);
      e.preventDefault();
      items[next]?.focus();
    };
    el?.addEventListener("keydown", onKey);
    return () => {
      el?.removeEventListener("keydown", onKey);
      if (before?.isConnected) before.focus();
    };
  }, [root, active]);
}

/**
 * The keys of an open menu (role "menu" with "menuitem"s): arrows, Home and
 * End move among the enabled items, Escape closes it and gives the focus to
 * `returnTo`, Tab closes it and lets the focus go on from there. The first
 * enabled item (or the last, for `initial` "last") takes the focus on opening.
 */
export function useMenuKeys(
  menu: RefObject<HTMLElement | null>,
  open: boolean,
  initial: "first" | "last",
  close: () => void,
  returnTo: () => HTMLElement | null,
) {
  const items = () => Array.from(menu.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]') ?? []);
  const enabled = (list: HTMLButtonElement[]) => list.map((b) => !b.disabled);
  const first = useRef(initial);
  first.current = initial;

  useEffect(() => {
    if (!open) return;
    const list = items();
    const action = menuKey(first.current === "last" ? "End" : "Home", -1, enabled(list));
    if (action.kind === "focus") list[action.index]?.focus();
    else menu.current?.focus();
    // Only when it opens: items that change while it is open keep the focus where it is.
  }, [open]);

  return (e: ReactKeyboardEvent) => {
      const list = items();
      const action = menuKey(e.key, list.indexOf(document.activeElement as HTMLButtonElement), enabled(list));
      if (action.kind === "none") return;
      if (action.kind === "focus") {
        e.preventDefault();
        list[action.index]?.focus();
        return;
      }
      if (action.handled) e.preventDefault();
      e.stopPropagation();
      close();
      returnTo()?.focus();
  };
}
