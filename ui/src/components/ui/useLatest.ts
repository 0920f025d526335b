import { useEffect, useRef, useState } from "react";

/**
 * Runs `fetch` whenever `key` changes and keeps its latest answer; an answer
 * or failure that arrives after the key changed again is dropped. The value
 * shown is replaced only when the new answer arrives.
 */
export function useLatest<T>(
  key: string | null,
  fetch: () => Promise<T>,
  onError?: (e: unknown) => void,
): T | undefined {
  const [value, setValue] = useState<T | undefined>(undefined);
  const current = useRef<string | null>(null);
  useEffect(() => {
    current.current = key;
    if (key === null) return;
    let live = true;
    fetch().then(
      (v) => {
        if (live && current.current === key) setValue(v);
      },
      (e: unknown) => {
        if (live && current.current === key) onError?.(e);
      },
    );
    return () => {
      live = false;
    };
  }, [key]);
  return value;
}
