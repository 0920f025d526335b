import {
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
} from "react";
import { api } from "../ipc/api";
import { useApp } from "../store/app";
import { formatNumber, useLatest } from "./ui";
import {
  FORCE_LIMIT,
  LIMIT,
  colour,
  crawlTree,
  graphSignature,
  radial,
  radius,
  treeLayout,
  type GraphInputNode,
  type LayoutMode,
  type LayoutNode,
} from "./layout";
import { fitTransform, force, forceInput, type Fit } from "./visualisation/force";
import type { ForceReply, ForceRequest } from "./visualisation/force.worker";
import { graphKey, viewShowing, zoomKey } from "./visualisation/graphKeys";

export interface VisualisationProps {
  handle: string;
  version: number;
  onSelect: (urlId: number) => void;
}

interface Graph {
  nodes: GraphInputNode[];
  total: number;
}

interface View {
  x: number;
  y: number;
  k: number;
}

const ORIGIN_X = 400;
const ORIGIN_Y = 300;
const ZOOM_STEP = 1.1;
const ZOOM_MIN = 0.1;
const ZOOM_MAX = 12;
const FIRST_VIEW: View = { x: 0, y: 0, k: 1 };
// The force picture is fitted whole into the drawing at the first view, this far from its edges (a
// node's circle is at most 8.5 units wide).
const FIT_MARGIN = 16;
// The drawing's size when it cannot be measured (no layout engine, as in a test DOM).
const FALLBACK_SIZE = { width: 800, height: 600 };

const MODES: readonly { id: LayoutMode; label: string }[] = [
  { id: "crawl", label: "Crawl tree" },
  { id: "directory", label: "Directory tree" },
  { id: "force", label: "Force-directed" },
];

const LEGEND = [
  ["#16a34a", "200 indexable"],
  ["#94a3b8", "non-indexable"],
  ["#f59e0b", "3xx"],
  ["#dc2626", "4xx/5xx"],
] as const;

export function zoomed(k: number, deltaY: number): number {
  const next = deltaY < 0 ? k * ZOOM_STEP : k / ZOOM_STEP;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, next));
}

/** How far inside the drawing's edges a node reached by the keys must lie before the view moves to it. */
const KEEP_IN_VIEW = 24;

/**
 * A tree placed whole into the drawing, as the force picture is: the view
 * 0, 0, 1 (the first one, and "Reset view") then shows every node.
 */
export function fitted(nodes: LayoutNode[], size: { width: number; height: number }): LayoutNode[] {
  const xy = new Float64Array(nodes.length * 2);
  nodes.forEach((n, i) => {
    xy[2 * i] = n.x;
    xy[2 * i + 1] = n.y;
  });
  const { scale, dx, dy } = fitTransform(xy, { ...size, originX: ORIGIN_X, originY: ORIGIN_Y }, FIT_MARGIN);
  return nodes.map((n) => ({ ...n, x: n.x * scale + dx, y: n.y * scale + dy }));
}

/** The line under the picture that describes a node. */
function nodeText(n: LayoutNode): string {
  return n.urlId !== null
    ? `${n.statusCode ?? "—"} · ${n.indexable ? "indexable" : "non-indexable"} · depth ${n.depth} · ${formatNumber(n.inlinks)} inlinks`
    : `directory · ${n.children.length} children`;
}

/** Tree layouts are cheap (linear); timed so the bench and a curious developer can read the cost. */
function timedTree(nodes: readonly GraphInputNode[], mode: LayoutMode): LayoutNode[] {
  const t0 = performance.now();
  const out = treeLayout(nodes, mode === "force" ? "crawl" : mode);
  performance.measure(`pagewick:layout:${mode === "force" ? "crawl" : mode}`, { start: t0, end: performance.now() });
  return out;
}

/**
 * The force layout, off the interface thread. Positions of nodes placed by an earlier run are kept
 * (those nodes are pinned), so a refresh during a crawl adds the new pages without moving the rest;
 * a refresh that brings exactly the same nodes recomputes nothing. The first result is fitted into
 * the drawing, so the whole picture shows at the first view ("Reset view").
 */
function useForceLayout(
  graph: Graph | null,
  signature: string,
  enabled: boolean,
  drawingSize: () => { width: number; height: number },
): LayoutNode[] | null {
  const [result, setResult] = useState<{ signature: string; nodes: LayoutNode[] } | null>(null);
  const known = useRef(new Map<string, { x: number; y: number }>());
  const worker = useRef<Worker | null>(null);
  const latest = useRef(0);
  // Fixed by the first result and kept, so refreshes during a crawl do not rescale the picture.
  const fit = useRef<Fit | null>(null);

  useEffect(
    () => () => {
      worker.current?.terminate();
      worker.current = null;
    },
    [],
  );

  useEffect(() => {
    if (!enabled || !graph || graph.nodes.length === 0) return;
    if (result?.signature === signature) return;
    const id = ++latest.current;
    const tree = radial(crawlTree(graph.nodes));
    const { nodes, input } = forceInput(tree, known.current);
    const started = performance.now();
    const finish = (xy: Float64Array) => {
      if (id !== latest.current) return;
      performance.measure("pagewick:layout:force", { start: started, end: performance.now() });
      fit.current ??= fitTransform(xy, { ...drawingSize(), originX: ORIGIN_X, originY: ORIGIN_Y }, FIT_MARGIN);
      const { scale: s, dx, dy } = fit.current;
      nodes.forEach((n, i) => known.current.set(n.key, { x: xy[2 * i]!, y: xy[2 * i + 1]! }));
      const placed = nodes.map((n, i) => ({ ...n, x: xy[2 * i]! * s + dx, y: xy[2 * i + 1]! * s + dy }));
      setResult({ signature, nodes: placed });
    };
    if (typeof Worker === "undefined") {
      // no workers (a test DOM): still off the current call stack
      const t = setTimeout(() => finish(force(input)), 0);
      return () => clearTimeout(t);
    }
    if (!worker.current) {
      worker.current = new Worker(new URL("./visualisation/force.worker.ts", import.meta.url), { type: "module" });
    }
    const w = worker.current;
    const onMessage = (e: MessageEvent<ForceReply>) => {
      if (e.data.id === id) finish(e.data.xy);
    };
    w.addEventListener("message", onMessage);
    const request: ForceRequest = { id, ...input };
    w.postMessage(request, [input.xy.buffer]);
    return () => w.removeEventListener("message", onMessage);
  }, [enabled, graph, signature, result?.signature, drawingSize]);

  return result?.nodes ?? null;
}

export function Visualisation({ handle, version, onSelect }: VisualisationProps) {
  const reportError = useApp((s) => s.reportError);
  const [mode, setMode] = useState<LayoutMode>("crawl");
  const [hover, setHover] = useState<LayoutNode | null>(null);
  /** The node the keys move (and a click sets); the detail pane follows it. */
  const [active, setActive] = useState<string | null>(null);
  const [view, setView] = useState<View>(FIRST_VIEW);
  const describedBy = useId();
  const drag = useRef<{ px: number; py: number; x: number; y: number; moved: boolean } | null>(null);
  const svg = useRef<SVGSVGElement>(null);
  // The previous graph stays drawn until the answer for the newer version arrives.
  const graph = useLatest<Graph>(`${handle}|${version}`, () => api.crawlGraph(handle, LIMIT), reportError) ?? null;

  // A refresh that brings the same nodes keeps the same layout object: nothing is laid out or redrawn.
  const signature = useMemo(() => (graph ? graphSignature(graph.nodes) : ""), [graph]);
  const stableGraph = useMemo(() => graph, [signature]);
  const drawingSize = useCallback(() => {
    const box = svg.current?.getBoundingClientRect();
    return box && box.width > 0 && box.height > 0 ? { width: box.width, height: box.height } : FALLBACK_SIZE;
  }, []);
  // The drawing's size, measured before the first paint and whenever it changes (the detail pane resized).
  const [size, setSize] = useState<{ width: number; height: number } | null>(null);
  const hasDrawing = graph !== null && graph.nodes.length > 0;
  useLayoutEffect(() => {
    const el = svg.current;
    if (!el) return;
    const measure = () => {
      const next = drawingSize();
      setSize((v) => (v && v.width === next.width && v.height === next.height ? v : next));
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [hasDrawing, drawingSize]);
  const placed = useMemo(
    () => (stableGraph && mode !== "force" ? timedTree(stableGraph.nodes, mode) : null),
    [stableGraph, mode],
  );
  const tree = useMemo(() => (placed && size ? fitted(placed, size) : placed), [placed, size]);
  const forced = useForceLayout(stableGraph, signature, mode === "force", drawingSize);
  // Until the worker answers, the force view shows its seeds (the radial crawl tree's first nodes).
  const seeds = useMemo(
    () => (stableGraph && mode === "force" && !forced ? timedTree(stableGraph.nodes, "crawl").slice(0, FORCE_LIMIT) : null),
    [stableGraph, mode, forced],
  );
  const nodes = (mode === "force" ? (forced ?? seeds) : tree) ?? [];
  const byKey = useMemo(() => new Map(nodes.map((n) => [n.key, n])), [nodes]);

  const drawn = graph !== null && graph.nodes.length > 0;
  // Zooming must not scroll the page: React's wheel listener is passive, so attach our own.
  useEffect(() => {
    const el = svg.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      setView((v) => ({ ...v, k: zoomed(v.k, e.deltaY) }));
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, [drawn]);

  const k = view.k;
  // The drawing depends on the layout and the zoom only; panning changes one transform attribute.
  const drawing = useMemo(() => {
    const edgeWidth = 0.8 / Math.sqrt(k);
    let d = "";
    for (const n of nodes) {
      const p = n.parentKey === null ? undefined : byKey.get(n.parentKey);
      if (p) d += `M${p.x.toFixed(1)} ${p.y.toFixed(1)}L${n.x.toFixed(1)} ${n.y.toFixed(1)}`;
    }
    const scale = 1 / Math.sqrt(k);
    return (
      <>
        <path d={d} className="stroke-line" fill="none" strokeWidth={edgeWidth} />
        {nodes.map((n) => (
          <circle
            key={n.key}
            data-key={n.key}
            cx={n.x}
            cy={n.y}
            r={radius(n) * scale}
            fill={colour(n)}
            className={n.urlId !== null ? "cursor-pointer" : undefined}
          />
        ))}
      </>
    );
  }, [nodes, byKey, k]);

  const nodeAt = (target: EventTarget): LayoutNode | undefined => {
    const keyAttr = target instanceof Element ? target.getAttribute("data-key") : null;
    return keyAttr === null ? undefined : byKey.get(keyAttr);
  };

  const onMouseDown = (e: ReactMouseEvent) => {
    drag.current = { px: e.clientX, py: e.clientY, x: view.x, y: view.y, moved: false };
  };
  const onMouseMove = (e: ReactMouseEvent) => {
    const d = drag.current;
    if (d) {
      const dx = e.clientX - d.px;
      const dy = e.clientY - d.py;
      if (Math.abs(dx) + Math.abs(dy) > 2) d.moved = true;
      setView((v) => ({ ...v, x: d.x + dx, y: d.y + dy }));
      return;
    }
    const n = nodeAt(e.target) ?? null;
    if (n !== hover) setHover(n);
  };
  const endDrag = useCallback(() => {
    drag.current = null;
  }, []);
  const onClick = (e: ReactMouseEvent) => {
    const n = nodeAt(e.target);
    if (!n) return;
    setActive(n.key);
    if (n.urlId !== null) onSelect(n.urlId);
  };

  const onKey = (e: ReactKeyboardEvent) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const z = zoomKey(e.key, view.k, ZOOM_STEP, ZOOM_MIN, ZOOM_MAX);
    if (z !== null) {
      e.preventDefault();
      setView((v) => ({ ...v, k: z }));
      return;
    }
    if (e.key === "0") {
      e.preventDefault();
      setView(FIRST_VIEW);
      return;
    }
    const next = graphKey(active, e.key, nodes, byKey);
    if (next === undefined) return;
    e.preventDefault();
    const n = byKey.get(next);
    if (!n) return;
    setActive(next);
    setHover(null);
    setView((v) => viewShowing(v, n, size ?? drawingSize(), { x: ORIGIN_X, y: ORIGIN_Y }, KEEP_IN_VIEW));
    if (n.urlId !== null) onSelect(n.urlId);
  };
  const onMouseUp = (e: ReactMouseEvent) => {
    const moved = drag.current?.moved ?? false;
    drag.current = null;
    if (!moved) onClick(e);
  };

  if (!graph) return <div className="flex h-full items-center justify-center text-[12px] text-muted">Loading crawl graph…</div>;
  if (graph.nodes.length === 0)
    return <div className="flex h-full items-center justify-center text-[12px] text-muted">No fetched pages yet.</div>;

  const shown = Math.min(graph.nodes.length, mode === "force" ? FORCE_LIMIT : LIMIT);
  const hoverOnView = hover ? byKey.get(hover.key) : undefined;
  const activeOnView = active === null ? undefined : byKey.get(active);
  const described = hoverOnView ?? activeOnView;
  const modeLabel = MODES.find((m) => m.id === mode)!.label;

  return (
    <div className="flex h-full min-h-0 flex-col bg-surface" data-testid="visualisation">
      <div className="flex h-9 shrink-0 items-center gap-3 border-b border-line px-3 text-[12px]">
        <div className="flex gap-1" role="group" aria-label="Layout">
          {MODES.map((m) => (
            <button
              key={m.id}
              aria-pressed={m.id === mode}
              className={`btn ${m.id === mode ? "btn-primary" : "btn-ghost"} h-6`}
              onClick={() => {
                setMode(m.id);
                setHover(null);
              }}
            >
              {m.label}
            </button>
          ))}
        </div>
        <span className="text-muted tabular-nums" data-testid="graph-count">
          {formatNumber(shown)} of {formatNumber(graph.total)} pages
          {mode === "force" && graph.nodes.length > FORCE_LIMIT ? " (force layout caps at 900)" : ""}
        </span>
        <div className="flex-1" />
        <ul className="m-0 flex list-none items-center gap-3 p-0 text-[11px] text-muted" aria-label="Legend">
          {LEGEND.map(([c, label]) => (
            <li key={label} className="flex items-center gap-1">
              <span className="inline-block h-2 w-2 rounded-full" style={{ background: c }} />
              {label}
            </li>
          ))}
        </ul>
        <button className="btn btn-ghost h-6" onClick={() => setView(FIRST_VIEW)}>
          Reset view
        </button>
      </div>
      {/* One Tab stop: the arrows go through the tree, + and - zoom, 0 resets the view. */}
      <div
        className="graph-focus relative min-h-0 flex-1 overflow-hidden outline-none select-none"
        tabIndex={0}
        role="application"
        aria-roledescription="crawl graph"
        aria-label={`${modeLabel} of ${formatNumber(shown)} pages. Arrow keys move between pages: Right to the pages found there, Left back, Up and Down among them; plus and minus zoom.`}
        aria-describedby={describedBy}
        data-testid="graph-canvas"
        onKeyDown={onKey}
      >
        <svg
          ref={svg}
          className="h-full w-full cursor-grab"
          role="img"
          aria-label={`${modeLabel} of ${formatNumber(shown)} pages`}
          data-testid="graph"
          data-mode={mode}
          data-nodes={nodes.length}
          data-view={`${view.x},${view.y},${view.k}`}
          data-active={activeOnView?.key}
          aria-busy={mode === "force" && !forced}
          onMouseDown={onMouseDown}
          onMouseMove={onMouseMove}
          onMouseUp={onMouseUp}
          onMouseLeave={() => {
            endDrag();
            setHover(null);
          }}
        >
          <g transform={`translate(${view.x + ORIGIN_X} ${view.y + ORIGIN_Y}) scale(${k})`}>
            {drawing}
            {activeOnView && (
              <circle
                className="graph-active"
                cx={activeOnView.x}
                cy={activeOnView.y}
                r={(radius(activeOnView) + 2.5) / Math.sqrt(k)}
                fill="none"
                strokeWidth={2 / k}
                pointerEvents="none"
              />
            )}
            {hoverOnView && (
              <circle
                cx={hoverOnView.x}
                cy={hoverOnView.y}
                r={radius(hoverOnView) / Math.sqrt(k)}
                fill={colour(hoverOnView)}
                stroke="#0ea5e9"
                strokeWidth={2 / k}
                pointerEvents="none"
              />
            )}
          </g>
        </svg>
        {described && (
          <div className="pointer-events-none absolute bottom-2 left-2 max-w-[70%] rounded border border-line bg-surface px-2 py-1 text-[11px] shadow" data-testid="graph-node">
            <div className="truncate font-mono">{described.label}</div>
            <div className="text-muted">{nodeText(described)}</div>
          </div>
        )}
        {/* The node the keys reached, read out as they move. */}
        <div id={describedBy} className="sr-only" aria-live="polite">
          {activeOnView ? `${activeOnView.label}: ${nodeText(activeOnView)}` : ""}
        </div>
      </div>
    </div>
  );
}
