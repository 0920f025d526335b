import { useMemo, useRef } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";

// Rows of stored HTML: its lines, with very long lines (minified pages are often one line) cut into
// pieces, so the view only ever lays out the handful of rows on screen however large the page is.
const PIECE = 2000;
const LINE_PX = 14;
const WHOLE = 64 * 1024;

export function htmlRows(text: string): string[] {
  const rows: string[] = [];
  let start = 0;
  while (start <= text.length) {
    let end = text.indexOf("\n", start);
    if (end < 0) end = text.length;
    if (end - start <= PIECE) rows.push(text.slice(start, end));
    else for (let i = start; i < end; i += PIECE) rows.push(text.slice(i, Math.min(end, i + PIECE)));
    start = end + 1;
  }
  return rows;
}

/** Stored HTML as preformatted text (never as markup), wrapped anywhere; a large page is drawn lazily. */
export function HtmlText({ text }: { text: string }) {
  // A page of modest size is drawn whole, so it can be selected and copied in one go.
  if (text.length <= WHOLE) {
    return (
      <div className="h-full overflow-auto" data-testid="raw-html" tabIndex={0} aria-label="Raw HTML">
        <pre className="selectable m-0 px-3 py-1 font-mono text-[10px] leading-[14px] break-all whitespace-pre-wrap">{text}</pre>
      </div>
    );
  }
  return <LazyText text={text} />;
}

function LazyText({ text }: { text: string }) {
  const rows = useMemo(() => htmlRows(text), [text]);
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    // a rough guess from the length (about 150 characters a line); each row is measured once drawn
    estimateSize: (i) => Math.max(1, Math.ceil((rows[i]?.length ?? 0) / 150)) * LINE_PX,
    overscan: 8,
  });
  return (
    <div ref={scroller} className="h-full overflow-auto" data-testid="raw-html" tabIndex={0} aria-label="Raw HTML">
      <div className="relative w-full" style={{ height: virtual.getTotalSize() }}>
        {virtual.getVirtualItems().map((item) => (
          <pre
            key={item.key}
            data-index={item.index}
            ref={virtual.measureElement}
            className="selectable absolute left-0 top-0 m-0 w-full px-3 font-mono text-[10px] leading-[14px] break-all whitespace-pre-wrap"
            style={{ transform: `translateY(${item.start}px)` }}
          >
            {rows[item.index] || "\u200b"}
          </pre>
        ))}
      </div>
    </div>
  );
}
