#include "pagewick_core/analyzer/graph.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pagewick_core::analyzer::graph {
namespace {

using storage::Db;
using storage::Stmt;

// The graph is read once and worked out in memory: twenty PageRank rounds as
// SQL over temporary tables cost minutes on a crawl of 100,000 URLs, the
// same rounds over arrays well under a second. A link costs 16 bytes while
// it is read, an edge 8.

struct Url {
  std::int64_t id = 0;
  bool internal = false;
  bool html = false;
  bool start = false;
  bool page = false;
};

struct Graph {
  std::vector<Url> urls;
  std::unordered_map<std::int64_t, std::uint32_t> index;  // urls.id -> position
  // Per position: the four counts (pages only are written).
  std::vector<std::uint32_t> inlinks, unique_inlinks, outlinks, external_outlinks;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> follow;  // (to, from) follow anchors
  std::vector<std::pair<std::uint32_t, std::uint32_t>> steps;   // (from, to) for the depth search
};

constexpr std::uint32_t kNone = UINT32_MAX;

std::uint32_t find(const Graph& g, std::int64_t id) {
  auto it = g.index.find(id);
  return it == g.index.end() ? kNone : it->second;
}

Status read_urls(Db& db, Graph& g) {
  PW_TRY(Stmt stmt,
         db.prepare("SELECT u.id, u.is_internal, u.type = 'html', u.discovered_via = 'start',"
                    " p.url_id IS NOT NULL FROM urls u LEFT JOIN pages p ON p.url_id = u.id"),
         "");
  for (;;) {
    PW_TRY(bool row, stmt.step(), "");
    if (!row) break;
    g.index.emplace(stmt.column_int64(0), static_cast<std::uint32_t>(g.urls.size()));
    g.urls.push_back({stmt.column_int64(0), stmt.column_int64(1) == 1, stmt.column_int64(2) == 1,
                      stmt.column_int64(3) == 1, stmt.column_int64(4) == 1});
  }
  const std::size_t n = g.urls.size();
  g.inlinks.assign(n, 0);
  g.unique_inlinks.assign(n, 0);
  g.outlinks.assign(n, 0);
  g.external_outlinks.assign(n, 0);
  return ok();
}

bool embeds_resource(std::string_view kind) {
  return kind == "image" || kind == "script" || kind == "stylesheet" || kind == "iframe";
}

// Every anchor row counts in the totals, nofollow and repeats included;
// unique inlinks are distinct follow sources. Links whose ends are not URL
// rows count only where their known end is.
Status read_links(Db& db, Graph& g) {
  PW_TRY(Stmt stmt, db.prepare("SELECT from_url_id, to_url_id, kind, nofollow FROM links"), "");
  for (;;) {
    PW_TRY(bool row, stmt.step(), "");
    if (!row) break;
    const std::uint32_t from = find(g, stmt.column_int64(0));
    const std::uint32_t to = find(g, stmt.column_int64(1));
    const std::string_view kind = stmt.column_text(2);
    const bool nofollow = stmt.column_int64(3) != 0;
    if (kind == "anchor") {
      if (to != kNone) ++g.inlinks[to];
      if (from != kNone) {
        ++g.outlinks[from];
        if (to != kNone && !g.urls[to].internal) ++g.external_outlinks[from];
      }
      if (!nofollow && from != kNone && to != kNone) {
        g.follow.emplace_back(to, from);
        if (g.urls[to].internal) g.steps.emplace_back(from, to);
      }
    } else if (from != kNone && to != kNone && embeds_resource(kind) && g.urls[to].internal &&
               !g.urls[to].html) {
      // A resource sits one level below the page embedding it.
      g.steps.emplace_back(from, to);
    }
  }
  std::sort(g.follow.begin(), g.follow.end());
  g.follow.erase(std::unique(g.follow.begin(), g.follow.end()), g.follow.end());
  for (const auto& [to, from] : g.follow) ++g.unique_inlinks[to];
  return ok();
}

// A redirect is a step too, every hop one level below the URL whose fetch
// followed it: otherwise a start URL that redirects (http to https, a bare
// domain to www) would leave the whole site without a depth.
Status read_redirects(Db& db, Graph& g) {
  PW_TRY(Stmt stmt, db.prepare("SELECT from_url_id, to_url_id FROM redirects"), "");
  for (;;) {
    PW_TRY(bool row, stmt.step(), "");
    if (!row) break;
    const std::uint32_t from = find(g, stmt.column_int64(0));
    const std::uint32_t to = find(g, stmt.column_int64(1));
    if (from != kNone && to != kNone && g.urls[to].internal) g.steps.emplace_back(from, to);
  }
  return ok();
}

// Breadth-first, one whole level at a time, at most kMaxDepth levels.
std::vector<std::optional<std::uint32_t>> depths(Graph& g) {
  std::sort(g.steps.begin(), g.steps.end());
  std::vector<std::size_t> first(g.urls.size() + 1, 0);
  for (const auto& [from, to] : g.steps) ++first[from + 1];
  for (std::size_t i = 0; i < g.urls.size(); ++i) first[i + 1] += first[i];

  std::vector<std::optional<std::uint32_t>> depth(g.urls.size());
  std::vector<std::uint32_t> level;
  for (std::uint32_t i = 0; i < g.urls.size(); ++i) {
    if (g.urls[i].start) {
      depth[i] = 0;
      level.push_back(i);
    }
  }
  for (std::uint32_t d = 0; d < static_cast<std::uint32_t>(kMaxDepth) && !level.empty(); ++d) {
    std::vector<std::uint32_t> next;
    for (std::uint32_t from : level) {
      for (std::size_t e = first[from]; e < first[from + 1]; ++e) {
        const std::uint32_t to = g.steps[e].second;
        if (depth[to]) continue;
        depth[to] = d + 1;
        next.push_back(to);
      }
    }
    level = std::move(next);
  }
  return depth;
}

// An internal PageRank over the distinct follow anchors between two
// different pages: 20 rounds of 0.15 + 0.85 * the sum of each source's score
// over its out-degree, not normalised; a page without outgoing edges passes
// nothing on. Then scaled by logarithms to 0..100, one decimal: every score
// is at least 0.15, so the logarithms are defined.
std::vector<double> link_scores(const Graph& g) {
  std::vector<std::uint32_t> out_degree(g.urls.size(), 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;  // (to, from), sorted by to
  for (const auto& [to, from] : g.follow) {
    if (to == from || !g.urls[to].page || !g.urls[from].page) continue;
    edges.emplace_back(to, from);
    ++out_degree[from];
  }
  std::vector<double> score(g.urls.size(), 1.0), share(g.urls.size(), 0.0);
  for (int round = 0; round < kPageRankRounds; ++round) {
    for (std::size_t i = 0; i < g.urls.size(); ++i) {
      share[i] = out_degree[i] ? score[i] / out_degree[i] : 0.0;
    }
    std::vector<double> sum(g.urls.size(), 0.0);
    for (const auto& [to, from] : edges) sum[to] += share[from];
    for (std::size_t i = 0; i < g.urls.size(); ++i) {
      if (g.urls[i].page) score[i] = 0.15 + 0.85 * sum[i];
    }
  }
  double smallest = INFINITY, largest = -INFINITY;
  for (std::size_t i = 0; i < g.urls.size(); ++i) {
    if (!g.urls[i].page) continue;
    smallest = std::min(smallest, score[i]);
    largest = std::max(largest, score[i]);
  }
  std::vector<double> scaled(g.urls.size(), 100.0);
  if (largest > smallest) {
    const double lo = std::log(smallest), span = std::log(largest) - lo;
    for (std::size_t i = 0; i < g.urls.size(); ++i) {
      if (!g.urls[i].page) continue;
      // Halves away from zero, as SQLite's ROUND.
      scaled[i] = std::round(1000.0 * (std::log(score[i]) - lo) / span) / 10.0;
    }
  }
  return scaled;
}

// One transaction: a process killed half-way leaves the previous metrics.
Status store(Db& db, const Graph& g, const std::vector<std::optional<std::uint32_t>>& depth,
             const std::vector<double>& score) {
  PW_TRY(storage::Transaction tx, storage::Transaction::begin(db), "");
  {
    PW_TRY(Stmt page,
           db.prepare("UPDATE pages SET inlinks_count = ?2, unique_inlinks = ?3,"
                      " outlinks_count = ?4, external_outlinks = ?5, link_score = ?6"
                      " WHERE url_id = ?1"),
           "");
    PW_TRY(Stmt url, db.prepare("UPDATE urls SET depth = ?2 WHERE id = ?1"), "");
    for (std::size_t i = 0; i < g.urls.size(); ++i) {
      const Url& u = g.urls[i];
      if (u.page) {
        page.reset();
        page.bind(1, u.id)
            .bind(2, g.inlinks[i])
            .bind(3, g.unique_inlinks[i])
            .bind(4, g.outlinks[i])
            .bind(5, g.external_outlinks[i])
            .bind(6, score[i]);
        PW_TRY_VOID(page.run(), "");
      }
      if (u.internal) {
        url.reset();
        url.bind(1, u.id).bind(2, depth[i]);
        PW_TRY_VOID(url.run(), "");
      }
    }
  }
  return tx.commit();
}

}  // namespace

Status compute(Db& db) {
  Graph g;
  PW_TRY_VOID(read_urls(db, g), "");
  PW_TRY_VOID(read_links(db, g), "");
  PW_TRY_VOID(read_redirects(db, g), "");
  const auto depth = depths(g);
  const auto score = link_scores(g);
  return store(db, g, depth, score);
}

}  // namespace pagewick_core::analyzer::graph
