#pragma once
// The crawl-graph view's data: fetched internal HTML pages from the start
// pages outwards (depth, then id), cut at a node limit, with the number of
// such pages in all.
//
// Stateless: runs on the caller's thread and connection, which the caller
// keeps from concurrent use.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pagewick_core/error.h"
#include "pagewick_core/storage/db.h"

namespace pagewick_core::storage::graph {

struct GraphNode {
  std::int64_t id = 0;
  std::string url;
  std::int64_t depth = 0;
  std::optional<std::int64_t> parent;  // the page it was first found on; may not be a node
  std::optional<std::int64_t> status_code;
  bool indexable = false;    // false without a page record
  std::int64_t inlinks = 0;  // links rows of every kind that target it
};

struct CrawlGraph {
  std::vector<GraphNode> nodes;
  std::int64_t total = 0;  // qualifying pages, whatever the limit
};

// A node limit is brought into 1..20000.
inline constexpr std::int64_t kMaxGraphNodes = 20000;

// Pages that qualify: internal, status "done", type "html", depth below
// 1,000,000 (a null depth does not). Any database error, or a row of
// unexpected types, fails the whole call; no partial graph is returned.
Result<CrawlGraph> crawl_graph(Db& db, std::int64_t limit);

// {"id","url","depth","parent","statusCode","indexable","inlinks"} and
// {"nodes","total"}; absent optionals are null.
nlohmann::ordered_json to_json(const GraphNode& node);
nlohmann::ordered_json to_json(const CrawlGraph& graph);

}  // namespace pagewick_core::storage::graph
