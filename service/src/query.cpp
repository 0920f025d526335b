/*
 * Reads the details of one URL from the crawl database: links, grid row, redirect hops and issues;
 * it also unpacks stored HTML. The inner read functions get a statement, bind the URL id and map
 * the rows, passing failures up as core errors through PW_TRY; most public functions turn these
 * into AppError. Two differ: link_count answers 0 on failure, and has_stored_html returns the core
 * result as it is. The to_json overloads shape the results for output.
 */
#include "pagewick_service/query.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "pagewick_core/analyzer/issue_detail.h"
#include "pagewick_core/text/chars.h"

namespace pagewick_service::query {
namespace {

using pagewick_core::Error;
using pagewick_core::storage::ColumnType;
using pagewick_core::storage::Stmt;
namespace queries = pagewick_core::storage::queries;

AppError storage_error(const Error& e) { return AppError::storage(e.chain()); }

Error unexpected_type(int col) {
  return Error::storage("unexpected value type in result column " + std::to_string(col));
}

// Typed reads: a value of another storage class is an error, never coerced.
pagewick_core::Result<std::optional<std::string>> optional_text(const Stmt& stmt, int col) {
  // NULL is a valid answer here, unlike in text(), where it fails the type check.
  if (stmt.is_null(col)) return std::optional<std::string>{};
  if (stmt.column_type(col) != ColumnType::text) return unexpected_type(col);
  // SQLite does not check that stored text is valid UTF-8, while nlohmann's dump throws on bad
  // bytes by default.
  return std::optional<std::string>{pagewick_core::text::chars::to_valid_utf8(stmt.column_text(col))};
}

pagewick_core::Result<std::string> text(const Stmt& stmt, int col) {
  if (stmt.column_type(col) != ColumnType::text) return unexpected_type(col);
  return pagewick_core::text::chars::to_valid_utf8(stmt.column_text(col));
}

pagewick_core::Result<std::optional<std::int64_t>> optional_integer(const Stmt& stmt, int col) {
  if (stmt.is_null(col)) return std::optional<std::int64_t>{};
  if (stmt.column_type(col) != ColumnType::integer) return unexpected_type(col);
  return std::optional<std::int64_t>{stmt.column_int64(col)};
}

pagewick_core::Result<std::int64_t> integer(const Stmt& stmt, int col) {
  if (stmt.column_type(col) != ColumnType::integer) return unexpected_type(col);
  return stmt.column_int64(col);
}

// Runs a statement to its end, mapping each row; the first failure wins.
template <typename T, typename Map>
pagewick_core::Result<std::vector<T>> collect(Stmt& stmt, Map&& map) {
  std::vector<T> out;
  for (;;) {
    // PW_TRY returns from collect on an error, so rows mapped so far are dropped: the caller gets
    // the whole list or an error, never a part.
    PW_TRY(bool row, stmt.step(), "");
    if (!row) return out;
    PW_TRY(T value, map(stmt), "");
    out.push_back(std::move(value));
  }
}

template <typename T>
AppResult<T> to_app(pagewick_core::Result<T>&& r) {
  if (!r.has_value()) return storage_error(r.error());
  return std::move(r).value();
}

// Column names for each direction: outlinks are filtered by their source and
// joined to their target, inlinks the other way about.
struct LinkEnds {
  const char* filtered;
  const char* joined;
};
// For the outgoing links of URL 7 the filter is from_url_id = 7 and the join on to_url_id finds
// the URLs it points at; incoming swaps the two.
LinkEnds ends(Direction d) {
  return d == Direction::outgoing ? LinkEnds{"from_url_id", "to_url_id"}
                                  : LinkEnds{"to_url_id", "from_url_id"};
}

pagewick_core::Result<std::vector<LinkRow>> read_links(Db& db, std::int64_t url_id, Direction d,
                                                       std::string_view kind, std::int64_t limit) {
  LinkEnds e = ends(d);
  // Just column names from ends() are pasted into the text, which gives one statement per
  // direction for the cache; id, kind and limit are bound. ORDER BY l.id makes the cut at LIMIT
  // repeatable. The status subquery gives NULL for a URL without a response, so its link is still
  // listed.
  std::string sql = std::string(
                        "SELECT other.url, l.anchor_text, l.alt_text, l.kind, l.nofollow, "
                        "l.position, (SELECT r.status_code FROM responses r WHERE r.url_id = "
                        "other.id) FROM links l JOIN urls other ON other.id = l.") +
                    e.joined + " WHERE l." + e.filtered + " = ?1 AND l.kind = ?2 ORDER BY l.id LIMIT ?3";
  PW_TRY(Stmt stmt, db.cached(sql), "");
  stmt.bind(1, url_id).bind(2, kind).bind(3, queries::page_limit(limit));
  return collect<LinkRow>(stmt, [](const Stmt& s) -> pagewick_core::Result<LinkRow> {
    LinkRow link;
    PW_TRY(link.url, text(s, 0), "");
    PW_TRY(link.anchor_text, optional_text(s, 1), "");
    PW_TRY(link.alt_text, optional_text(s, 2), "");
    PW_TRY(link.kind, text(s, 3), "");
    PW_TRY(std::int64_t nofollow, integer(s, 4), "");
    link.nofollow = nofollow != 0;
    PW_TRY(link.position, optional_text(s, 5), "");
    PW_TRY(link.status_code, optional_integer(s, 6), "");
    return link;
  });
}

pagewick_core::Result<std::optional<GridRow>> read_row(Db& db, std::int64_t url_id,
                                                       std::span<const queries::ColumnDef> columns) {
  PW_TRY(Stmt stmt, db.prepare("SELECT " + queries::select_list(columns) + " FROM " +
                               std::string(queries::tab_from(queries::Tab::internal)) +
                               " WHERE u.id = ?1"),
         "");
  stmt.bind(1, url_id);
  PW_TRY(bool row, stmt.step(), "");
  // An empty optional means the id has no row; an error means the query failed.
  if (!row) return std::optional<GridRow>{};
  // Guards the loop below, which reads one result column per ColumnDef: cell c belongs to
  // columns[c], so select_list must keep their order.
  if (stmt.column_count() < static_cast<int>(columns.size())) {
    return Error::storage("column index out of range");
  }
  GridRow cells;
  cells.reserve(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    cells.push_back(queries::to_json(stmt, static_cast<int>(c)));
  }
  return std::optional<GridRow>{std::move(cells)};
}

// Hops come back sorted by rd.hop. The inner join leaves out a hop whose target has no row in
// urls.
pagewick_core::Result<std::vector<RedirectHop>> read_chain(Db& db, std::int64_t url_id) {
  PW_TRY(Stmt stmt, db.cached("SELECT rd.hop, rd.status_code, t.url FROM redirects rd JOIN urls t "
                              "ON t.id = rd.to_url_id WHERE rd.from_url_id = ?1 ORDER BY rd.hop"),
         "");
  stmt.bind(1, url_id);
  return collect<RedirectHop>(stmt, [](const Stmt& s) -> pagewick_core::Result<RedirectHop> {
    RedirectHop hop;
    PW_TRY(hop.hop, integer(s, 0), "");
    PW_TRY(hop.status_code, integer(s, 1), "");
    PW_TRY(hop.url, text(s, 2), "");
    return hop;
  });
}

struct StoredIssue {
  std::string rule;
  std::optional<std::string> detail;
};

pagewick_core::Result<std::vector<StoredIssue>> read_issues(Db& db, std::int64_t url_id) {
  PW_TRY(Stmt stmt, db.cached("SELECT rule, detail FROM issues WHERE url_id = ?1"), "");
  stmt.bind(1, url_id);
  return collect<StoredIssue>(stmt, [](const Stmt& s) -> pagewick_core::Result<StoredIssue> {
    StoredIssue issue;
    PW_TRY(issue.rule, text(s, 0), "");
    PW_TRY(issue.detail, optional_text(s, 1), "");
    return issue;
  });
}

Json optional_json(const auto& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Maps a URL's type to the link kind to look for among its inlinks: "css" gives "stylesheet". A
// type not listed here falls back to "anchor".
std::string_view inlink_kind(std::string_view url_type) {
  if (url_type == "image") return "image";
  if (url_type == "css") return "stylesheet";
  if (url_type == "js") return "script";
  return "anchor";
}

// A failed statement and a URL without matching links look the same to the caller: both give 0.
// Use links where the error matters.
std::int64_t link_count(Db& db, std::int64_t url_id, Direction direction, std::string_view kind) {
  auto stmt = db.cached(std::string("SELECT COUNT(*) FROM links WHERE ") + ends(direction).filtered +
                        " = ?1 AND kind = ?2");
  if (!stmt.has_value()) return 0;
  stmt->bind(1, url_id).bind(2, kind);
  auto row = stmt->step();
  return row.has_value() && *row ? stmt->column_int64(0) : 0;
}

AppResult<std::vector<LinkRow>> links(Db& db, std::int64_t url_id, Direction direction,
                                      std::string_view kind, std::int64_t limit) {
  return to_app(read_links(db, url_id, direction, kind, limit));
}

AppResult<std::optional<GridRow>> row_for_url(Db& db, std::int64_t url_id,
                                              std::span<const queries::ColumnDef> columns) {
  return to_app(read_row(db, url_id, columns));
}

AppResult<std::vector<RedirectHop>> redirect_chain(Db& db, std::int64_t url_id) {
  return to_app(read_chain(db, url_id));
}

AppResult<std::vector<IssueOnUrl>> issues_on(Db& db, std::int64_t url_id) {
  // The vector lives until the call below returns, which is enough: the result copies the rule
  // texts into its own strings.
  std::vector<const pagewick_core::analyzer::Rule*> catalogue = pagewick_core::analyzer::rules::all();
  return issues_on(db, url_id, catalogue);
}

AppResult<std::vector<IssueOnUrl>> issues_on(
    Db& db, std::int64_t url_id, std::span<const pagewick_core::analyzer::Rule* const> catalogue) {
  auto stored = read_issues(db, url_id);
  if (!stored.has_value()) return storage_error(stored.error());
  // The keys are views of the rule ids, so the rules must outlive this map. If two rules share an
  // id, emplace keeps the first.
  std::unordered_map<std::string_view, const pagewick_core::analyzer::Rule*> by_id;
  for (const auto* rule : catalogue) by_id.emplace(rule->id(), rule);

  // Keeps the severity as its enum beside the issue, which holds just the word for it, so the sort
  // has a rank to compare.
  struct Ranked {
    pagewick_core::analyzer::Severity severity;
    IssueOnUrl issue;
  };
  std::vector<Ranked> ranked;
  for (StoredIssue& s : *stored) {
    auto it = by_id.find(s.rule);
    // A stored rule that the catalogue lacks is left out without an error: there is no name,
    // severity or description to show for it.
    if (it == by_id.end()) continue;
    const auto& rule = *it->second;
    ranked.push_back({rule.severity(),
                      {std::move(s.rule), std::string(rule.name()),
                       std::string(pagewick_core::analyzer::to_string(rule.severity())),
                       std::string(rule.description()), std::string(rule.how_to_fix()),
                       std::move(s.detail)}});
  }
  // By rank (error, warning, opportunity) as every other issue list orders
  // them, not by the severity word, which would put opportunities first.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.severity < b.severity; });
  // The sort is stable, so issues of one severity keep the order they were read in: warning A,
  // error B, warning C becomes B, A, C.
  std::vector<IssueOnUrl> out;
  out.reserve(ranked.size());
  for (Ranked& r : ranked) out.push_back(std::move(r.issue));
  return out;
}

AppResult<std::string> gunzip_to_string(std::string_view gz) {
  auto html = pagewick_core::storage::gunzip_html(gz);
  if (!html.has_value()) {
    return AppError::storage("stored HTML is unreadable: " + html.error().root_message());
  }
  return std::move(html).value();
}

// Gives 1 or 0 from the IS NOT NULL test when the URL has a response row. Without a row it is an
// error, so a missing response can be told from a response stored without HTML.
pagewick_core::Result<std::int64_t> has_stored_html(Db& db, std::int64_t url_id) {
  PW_TRY(Stmt stmt, db.cached("SELECT html_gz IS NOT NULL FROM responses WHERE url_id = ?1"), "");
  stmt.bind(1, url_id);
  PW_TRY(bool row, stmt.step(), "");
  if (!row) return Error::storage("no rows returned");
  return stmt.column_int64(0);
}

Json to_json(const LinkRow& link) {
  Json j;
  j["url"] = link.url;
  j["anchorText"] = optional_json(link.anchor_text);
  j["altText"] = optional_json(link.alt_text);
  j["kind"] = link.kind;
  j["nofollow"] = link.nofollow;
  j["position"] = optional_json(link.position);
  j["statusCode"] = optional_json(link.status_code);
  return j;
}

Json to_json(const RedirectHop& hop) {
  Json j;
  j["hop"] = hop.hop;
  j["statusCode"] = hop.status_code;
  j["url"] = hop.url;
  return j;
}

Json to_json(const IssueOnUrl& issue) {
  Json j;
  j["rule"] = issue.rule;
  j["name"] = issue.name;
  j["severity"] = issue.severity;
  j["description"] = issue.description;
  j["howToFix"] = issue.how_to_fix;
  j["detail"] = optional_json(issue.detail);
  // Sent beside the stored detail, so the receiver has both the raw value and its phrased form;
  // null when phrase returns nothing.
  j["detailText"] = optional_json(pagewick_core::analyzer::issue_detail::phrase(issue.detail));
  return j;
}

}  // namespace pagewick_service::query
