/*
 * Reads a crawl's finished internal HTML pages as graph nodes and turns them into JSON.
 * crawl_graph counts every qualifying URL, then steps through the nodes, shallowest first, up to a
 * clamped limit, so total can exceed the number of nodes returned. A column of an unexpected type
 * ends the node read with an error, not a partial graph. The to_json overloads write the result,
 * the graph's calling the node's.
 */
#include "pagewick_core/storage/graph.h"

#include <algorithm>
#include <string_view>

#include "pagewick_core/text/chars.h"

namespace pagewick_core::storage::graph {
namespace {

// Both queries share this condition, so the total counts the same set the nodes come from. A null
// depth fails the comparison, which leaves such URLs out of both.
#define PW_QUALIFIES \
  "u.is_internal = 1 AND u.status = 'done' AND u.type = 'html' AND u.depth < 1000000"

// Ordered by the frontier index (status, depth, id); the inlink count is
// served by idx_links_to.
constexpr std::string_view kCountSql = "SELECT COUNT(*) FROM urls u WHERE " PW_QUALIFIES;
// The left joins keep a URL without a response or page row: its status code is then null and its
// indexable 0.
constexpr std::string_view kNodesSql =
    "SELECT u.id, u.url, u.depth, u.discovered_from, r.status_code, COALESCE(p.indexable, 0), "
    "(SELECT COUNT(*) FROM links l WHERE l.to_url_id = u.id) "
    "FROM urls u LEFT JOIN responses r ON r.url_id = u.id "
    "LEFT JOIN pages p ON p.url_id = u.id WHERE " PW_QUALIFIES " ORDER BY u.depth, u.id LIMIT ?1";
#undef PW_QUALIFIES

Error bad_value(const char* what) {
  return Error::storage(std::string("crawl graph: unexpected value type for ") + what);
}

Result<std::int64_t> integer(const Stmt& stmt, int col, const char* what) {
  if (stmt.column_type(col) != ColumnType::integer) return bad_value(what);
  return stmt.column_int64(col);
}

Result<std::optional<std::int64_t>> optional_integer(const Stmt& stmt, int col, const char* what) {
  if (stmt.is_null(col)) return std::optional<std::int64_t>{};
  PW_TRY(std::int64_t v, integer(stmt, col, what), "");
  return std::optional<std::int64_t>{v};
}

}  // namespace

Result<CrawlGraph> crawl_graph(Db& db, std::int64_t limit) {
  CrawlGraph graph;
  {
    PW_TRY(Stmt count, db.prepare(kCountSql), "");
    PW_TRY(bool row, count.step(), "");
    if (!row) return Error::storage("crawl graph: the count returned no row");
    graph.total = count.column_int64(0);
  }
  PW_TRY(Stmt stmt, db.cached(kNodesSql), "");
  // A limit of 0 or -5 becomes 1; SQLite would read a negative LIMIT as no limit at all.
  stmt.bind(1, std::clamp<std::int64_t>(limit, 1, kMaxGraphNodes));
  for (;;) {
    PW_TRY(bool row, stmt.step(), "");
    if (!row) break;
    GraphNode node;
    PW_TRY(node.id, integer(stmt, 0, "id"), "");
    if (stmt.column_type(1) != ColumnType::text) return bad_value("url");
    // nlohmann's dump throws on invalid UTF-8 by default, so the stored bytes are made valid
    // before to_json takes them.
    node.url = text::chars::to_valid_utf8(stmt.column_text(1));
    PW_TRY(node.depth, integer(stmt, 2, "depth"), "");
    PW_TRY(node.parent, optional_integer(stmt, 3, "parent"), "");
    PW_TRY(node.status_code, optional_integer(stmt, 4, "status code"), "");
    PW_TRY(std::int64_t indexable, integer(stmt, 5, "indexable"), "");
    node.indexable = indexable == 1;
    PW_TRY(node.inlinks, integer(stmt, 6, "inlinks"), "");
    graph.nodes.push_back(std::move(node));
  }
  return graph;
}

nlohmann::ordered_json to_json(const GraphNode& node) {
  auto optional = [](const std::optional<std::int64_t>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["id"] = node.id;
  j["url"] = node.url;
  j["depth"] = node.depth;
  // The parent's id may name a URL absent from the nodes, cut off by the limit or not qualifying.
  j["parent"] = optional(node.parent);
  j["statusCode"] = optional(node.status_code);
  j["indexable"] = node.indexable;
  j["inlinks"] = node.inlinks;
  return j;
}

nlohmann::ordered_json to_json(const CrawlGraph& graph) {
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  for (const GraphNode& n : graph.nodes) nodes.push_back(to_json(n));
  nlohmann::ordered_json j;
  j["nodes"] = std::move(nodes);
  j["total"] = graph.total;
  return j;
}

}  // namespace pagewick_core::storage::graph
