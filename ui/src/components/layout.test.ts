import { describe, expect, it } from "vitest";
import {
  colour,
  crawlTree,
  directoryTree,
  originAndPath,
  graphSignature,
  radial,
  radius,
  treeLayout,
  type GraphInputNode,
  type LayoutNode,
} from "./layout";

function page(id: number, url: string, parent: number | null = null, extra: Partial<GraphInputNode> = {}): GraphInputNode {
  return { id, url, depth: 0, parent, statusCode: 200, indexable: true, inlinks: 0, ...extra };
}

const parents = (nodes: LayoutNode[]) => Object.fromEntries(nodes.map((n) => [n.key, n.parentKey]));

describe("crawlTree", () => {
  it.each([
    {
      name: "parents as discovered",
      graph: [page(1, "https://a/"), page(2, "https://a/x", 1), page(3, "https://a/y", 2)],
      want: { "1": null, "2": "1", "3": "2" },
    },
    {
      name: "a self parent goes under the root",
      graph: [page(1, "https://a/"), page(2, "https://a/x", 2)],
      want: { "1": null, "2": "1" },
    },
    {
      name: "a parent outside the answer goes under the root",
      graph: [page(1, "https://a/"), page(2, "https://a/x", 99)],
      want: { "1": null, "2": "1" },
    },
    {
      name: "no parent goes under the root; the root's own parent is ignored",
      graph: [page(5, "https://a/", 6), page(6, "https://a/x")],
      want: { "5": null, "6": "5" },
    },
    {
      name: "a parent later in the list is kept",
      graph: [page(1, "https://a/"), page(3, "https://a/y", 2), page(2, "https://a/x", 1)],
      want: { "1": null, "3": "2", "2": "1" },
    },
    {
      name: "a two-cycle is cut at its first member",
      graph: [page(1, "https://a/"), page(2, "https://a/x", 3), page(3, "https://a/y", 2)],
      want: { "1": null, "2": "1", "3": "2" },
    },
    {
      name: "a cycle with a tail: only the cycle is cut, the tail stays under it",
      graph: [page(1, "https://a/"), page(4, "https://a/t", 3), page(2, "https://a/x", 3), page(3, "https://a/y", 2)],
      want: { "1": null, "4": "3", "2": "1", "3": "2" },
    },
    {
      name: "a repeated id is kept once",
      graph: [page(1, "https://a/"), page(2, "https://a/x", 1), page(2, "https://a/x2", 1)],
      want: { "1": null, "2": "1" },
    },
  ])("$name", ({ graph, want }) => {
    const tree = crawlTree(graph);
    expect(parents(tree)).toEqual(want);
    // children lists agree with the parents and follow list order
    for (const n of tree) {
      expect(n.children).toEqual(tree.filter((c) => c.parentKey === n.key).map((c) => c.key));
    }
  });

  it("answers nothing for no nodes", () => {
    expect(crawlTree([])).toEqual([]);
    expect(treeLayout([], "crawl")).toEqual([]);
  });

  it("places every node of a long cycle without overflowing the stack", () => {
    const n = 50_000;
    const graph = [page(0, "https://a/")];
    for (let i = 1; i < n; i++) graph.push(page(i, `https://a/${i}`, i === n - 1 ? 1 : i + 1));
    const nodes = treeLayout(graph, "crawl");
    expect(nodes).toHaveLength(n);
    expect(nodes.every((v) => Number.isFinite(v.x) && Number.isFinite(v.y))).toBe(true);
    expect(nodes.filter((v) => v.parentKey === null)).toHaveLength(1);
    // 50,000 nodes: under a second alone, more than the default 5 s on a loaded machine.
  }, 60_000);
});

describe("directoryTree", () => {
  const rows = (nodes: LayoutNode[]) =>
    nodes.map((n) => [n.key, n.label, n.urlId, n.depth, n.parentKey] as const);

  it.each([
    {
      name: "the root page is the origin's node",
      graph: [page(1, "https://a.test/")],
      want: [["https://a.test", "https://a.test", 1, 0, null]],
    },
    {
      name: "a folder address is the folder's own page; a second page of it hangs under it",
      graph: [page(1, "https://a.test/blog/"), page(2, "https://a.test/blog/?page=2")],
      want: [
        ["https://a.test", "https://a.test", null, 0, null],
        ["https://a.test/blog", "https://a.test/blog/", 1, 1, "https://a.test"],
        ["p2", "https://a.test/blog/?page=2", 2, 2, "https://a.test/blog"],
      ],
    },
    {
      name: "a file goes under its folders, made once, ordered by level",
      graph: [page(1, "https://a.test/x/y/z.html"), page(2, "https://a.test/x/w.html")],
      want: [
        ["https://a.test", "https://a.test", null, 0, null],
        ["https://a.test/x", "https://a.test/x/", null, 1, "https://a.test"],
        ["https://a.test/x/y", "https://a.test/x/y/", null, 2, "https://a.test/x"],
        ["p2", "https://a.test/x/w.html", 2, 2, "https://a.test/x"],
        ["p1", "https://a.test/x/y/z.html", 1, 3, "https://a.test/x/y"],
      ],
    },
    {
      name: "an unparseable URL is left out; the query plays no role in folders",
      graph: [page(1, "not a url"), page(2, "https://a.test/q?x=/a/b")],
      want: [
        ["https://a.test", "https://a.test", null, 0, null],
        ["p2", "https://a.test/q?x=/a/b", 2, 1, "https://a.test"],
      ],
    },
    {
      name: "each origin is a root of its own; a later root page replaces an earlier one",
      graph: [page(1, "https://a.test/"), page(2, "http://b.test:8080/"), page(3, "https://a.test/")],
      want: [
        ["https://a.test", "https://a.test", 3, 0, null],
        ["http://b.test:8080", "http://b.test:8080", 2, 0, null],
      ],
    },
  ])("$name", ({ graph, want }) => {
    expect(rows(directoryTree(graph))).toEqual(want);
  });

  it("takes the page's facts onto the folder node", () => {
    const [, folder] = directoryTree([page(7, "https://a.test/f/", null, { statusCode: 301, indexable: false, inlinks: 4 })]);
    expect(folder).toMatchObject({ urlId: 7, statusCode: 301, indexable: false, inlinks: 4 });
  });
});

describe("originAndPath", () => {
  // the fast path must agree with the URL parser wherever it answers
  it.each([
    "https://a.test/",
    "https://a.test",
    "http://127.0.0.1:8080/x/y.html?q=1#f",
    "https://a.test:443/x",
    "http://a.test:80/x",
    "https://A.Test/Mixed/Case",
    "https://a.test/a/../b",
    "https://a.test/with space",
    "https://user@a.test/x",
    "http://[::1]:8080/x",
    "https://a.test/%7Euser/",
    "http://a.test:080/x",
  ])("%s", (address) => {
    const url = new URL(address);
    expect(originAndPath(address)).toEqual({ origin: url.origin, pathname: url.pathname });
  });

  it.each(["not a url", "", "mailto:x@a.test", "data:text/html,hi"])("%j has no folders", (address) => {
    expect(originAndPath(address)).toBeNull();
  });
});

describe("radial", () => {
  const at = (nodes: LayoutNode[], key: string) => {
    const n = nodes.find((v) => v.key === key)!;
    return [Math.round(n.x * 1000) / 1000 + 0, Math.round(n.y * 1000) / 1000 + 0];
  };

  it("puts a single root at the centre and its children on the first ring", () => {
    const nodes = treeLayout([page(1, "https://a/"), page(2, "https://a/x", 1), page(3, "https://a/y", 1)], "crawl");
    expect(at(nodes, "1")).toEqual([0, 0]);
    // two leaves share the circle: the first at the middle of [0, π], the second of [π, 2π]
    expect(at(nodes, "2")).toEqual([0, 70]);
    expect(at(nodes, "3")).toEqual([0, -70]);
  });

  it("puts several roots on the first ring and their children on the second", () => {
    const nodes = treeLayout([page(1, "https://a.test/"), page(2, "https://b.test/"), page(3, "https://b.test/x")], "directory");
    for (const key of ["https://a.test", "https://b.test"]) {
      const [x, y] = at(nodes, key);
      expect(Math.hypot(x!, y!)).toBeCloseTo(70);
    }
    const [x, y] = at(nodes, "p3");
    expect(Math.hypot(x!, y!)).toBeCloseTo(140);
  });

  it("gives each subtree a span in proportion to its leaves", () => {
    // root with child A (3 leaves) and child B (1 leaf): A's middle is at 3π/4, B's at 7π/4
    const g = [page(1, "https://a/"), page(2, "https://a/a", 1), page(3, "https://a/b", 1)];
    for (let i = 0; i < 3; i++) g.push(page(10 + i, `https://a/a/${i}`, 2));
    const nodes = treeLayout(g, "crawl");
    const [ax, ay] = at(nodes, "2");
    expect(Math.atan2(ay!, ax!)).toBeCloseTo((3 * Math.PI) / 4);
    const [bx, by] = at(nodes, "3");
    expect(Math.atan2(by!, bx!) + 2 * Math.PI).toBeCloseTo((7 * Math.PI) / 4);
  });

  it("places nodes of a cycle that no root reaches", () => {
    const nodes: LayoutNode[] = ["a", "b"].map((key, i) => ({
      key,
      label: key,
      urlId: i,
      depth: 0,
      parentKey: i === 0 ? "b" : "a",
      statusCode: 200,
      indexable: true,
      inlinks: 0,
      x: NaN,
      y: NaN,
      children: [i === 0 ? "b" : "a"],
    }));
    radial(nodes);
    expect(nodes.every((n) => Number.isFinite(n.x) && Number.isFinite(n.y))).toBe(true);
  });
});

describe("colour and radius", () => {
  it.each([
    [{ urlId: null, statusCode: null, indexable: false }, "#cbd5e1"],
    [{ urlId: 1, statusCode: null, indexable: true }, "#dc2626"],
    [{ urlId: 1, statusCode: 0, indexable: true }, "#dc2626"],
    [{ urlId: 1, statusCode: 404, indexable: true }, "#dc2626"],
    [{ urlId: 1, statusCode: 503, indexable: true }, "#dc2626"],
    [{ urlId: 1, statusCode: 301, indexable: false }, "#f59e0b"],
    [{ urlId: 1, statusCode: 200, indexable: true }, "#16a34a"],
    [{ urlId: 1, statusCode: 200, indexable: false }, "#94a3b8"],
  ])("%o is %s", (node, want) => {
    expect(colour(node)).toBe(want);
  });

  it.each([
    [null, 100, 2.5],
    [1, 0, 2.5],
    [1, 1, 3.5],
    [1, 3, 4.5],
    [1, 1_000_000, 8.5],
  ])("urlId %s with %i inlinks has radius %f", (urlId, inlinks, want) => {
    expect(radius({ urlId, inlinks })).toBeCloseTo(want);
  });
});

describe("graphSignature", () => {
  it("changes when a node or its facts change, not otherwise", () => {
    const g = [page(1, "https://a/"), page(2, "https://a/x", 1)];
    const same = [page(1, "https://a/"), page(2, "https://a/x", 1)];
    expect(graphSignature(g)).toBe(graphSignature(same));
    expect(graphSignature(g)).not.toBe(graphSignature([...g, page(3, "https://a/y", 1)]));
    expect(graphSignature(g)).not.toBe(graphSignature([g[0]!, { ...g[1]!, statusCode: 404 }]));
  });
});
