// Reads of one open crawl for the workspace: grid pages and tab counts, the
// issue summary and one rule's URLs, a URL's detail and stored HTML, and the
// crawl graph. Each holds the crawl's connection from its first statement to
// its last, inside one read snapshot.

#include "commands/common.h"
#include "pagewick_core/analyzer.h"
#include "pagewick_core/analyzer/rules.h"
#include "pagewick_core/crawler/render.h"
#include "pagewick_core/storage/graph.h"
#include "pagewick_core/storage/queries.h"
#include "pagewick_service/query.h"

namespace pagewick_app::commands {
namespace {

namespace q = pagewick_core::storage::queries;
namespace sq = pagewick_service::query;
namespace storage = pagewick_core::storage;

Json columns_json(std::span<const q::ColumnDef> columns) {
  Json out = Json::array();
  for (const q::ColumnDef& c : columns) out.push_back(q::to_json(c));
  return out;
}

// A request the query builder refused (an unknown filter or sort column, a
// search too long) is the caller's: "invalid", not an internal failure.
AppError page_error(pagewick_core::Error&& e) {
  // The kind decides the status the UI sees: "invalid" is sent as 422 with the full error chain as
  // its text, while other kinds are mapped by AppError::from.
  if (e.kind() == pagewick_core::ErrorKind::invalid) return AppError::invalid(e.chain());
  return AppError::from(std::move(e));
}

// Shows the order the bodies here share: read all arguments, find the crawl, lock its connection,
// open the snapshot, query. Bad arguments are thus refused without waiting for the connection.
Answer query_urls(Context& ctx, const Args& args) {
  PW_ARG(std::string handle, args.string("handle"));
  PW_ARG(q::QuerySpec spec, args.read<q::QuerySpec>("spec", q::read_query_spec));
  PW_APP_TRY(SharedCrawl crawl, ctx.state->crawl(handle));
  PW_APP_TRY(auto conn, crawl->lock_conn());
  ReadSnapshot snapshot(*conn);
  auto page = q::query_rows(*conn, spec);
  if (!page.has_value()) return Answer::error(page_error(std::move(page).error()));
  return Answer::value(q::to_json(*page));
}

Answer get_tab_info(Context& ctx, const Args& args) {
  PW_ARG(std::string handle, args.string("handle"));
  PW_ARG(q::Tab tab, args.read<q::Tab>("tab", q::read_tab));
  PW_APP_TRY(SharedCrawl crawl, ctx.state->crawl(handle));
  PW_APP_TRY(auto conn, crawl->lock_conn());
  ReadSnapshot snapshot(*conn);
  Json filters = Json::array();
  for (const q::FilterCount& f : q::filter_counts(*conn, tab)) filters.push_back(q::to_json(f));
  Json j;
  j["tab"] = q::to_string(tab);
  // The column definitions come from the tab alone and need no query; only the filter counts above
  // read the database.
  j["columns"] = columns_json(q::tab_columns(tab));
  j["filters"] = std::move(filters);
  return Answer::value(std::move(j));
}

// Answers one entry per rule in the summary, in the order issue_summary gives them.
Answer query_issues(Context& ctx, const Args& args) {
  PW_ARG(std::string handle, args.string("handle"));
  PW_APP_TRY(SharedCrawl crawl, ctx.state->crawl(handle));
  std::vector<pagewick_core::models::IssueSummary> summary;
  {
    // The inner block limits how long the connection is held: the summary is moved out to the
    // outer variable, the lock is released at the closing brace, and the JSON is built without
    // blocking other commands on this crawl.
    PW_APP_TRY(auto conn, crawl->lock_conn());
    auto read = pagewick_core::analyzer::issue_summary(*conn);
    if (!read.has_value()) return Answer::error(AppError::from(std::move(read).error()));
    summary = std::move(read).value();
  }
  Json out = Json::array();
  for (const auto& s : summary) {
    Json j;
    j["rule"] = s.rule;
    j["name"] = s.name;
    j["severity"] = pagewick_core::analyzer::to_string(s.severity);
    j["description"] = s.description;
    j["howToFix"] = s.how_to_fix;
    j["count"] = s.count;
    out.push_back(std::move(j));
  }
  return Answer::value(std::move(out));
}

Answer query_issue_urls(Context& ctx, const Args& args) {
  PW_ARG(std::string handle, args.string("handle"));
  PW_ARG(std::string rule, args.string("rule"));
  PW_ARG(std::int64_t offset, args.integer("offset"));
  PW_ARG(std::int64_t limit, args.integer("limit"));
  // A missing or null sort reads as none and is passed on as such, leaving the order to the query.
  PW_ARG(std::optional<q::Sort> sort, args.optional_read<q::Sort>("sort", q::read_sort));
  PW_APP_TRY(SharedCrawl crawl, ctx.state->crawl(handle));
  PW_APP_TRY(auto conn, crawl->lock_conn());
  ReadSnapshot snapshot(*conn);
  auto page = q::query_issue_urls(*conn, rule, offset, limit, sort);
  if (!page.has_value()) return Answer::error(page_error(std::move(page).error()));
  return Answer::value(q::to_json(*page));
}

// Applies to each link list of a URL's detail separately, not to their sum.
constexpr std::int64_t kDefaultLinkLimit = 200;
constexpr std::int64_t kMaxLinkLimit = 500;

// Gathers everything the detail view shows in one answer. All reads share one snapshot, so the
// lists and their totals agree even if a crawl is writing. An error from any of the PW_APP_TRY
// reads ends the whole call; no partial detail is sent.
Answer get_url_detail(Context& ctx, const Args& args) {
  PW_ARG(std::string handle, args.string("handle"));
  PW_ARG(std::int64_t url_id, args.integer("urlId"));
  PW_ARG(std::optional<std::int64_t> link_limit_arg, args.optional_integer("linkLimit"));
  // A missing linkLimit gives 200. A given one is forced into 1 to 500: 0 or -5 becomes 1, 50
  // stays 50, and 1000 becomes 500.
  const std::int64_t link_limit =
      link_limit_arg ? std::clamp<std::int64_t>(*link_limit_arg, 1, kMaxLinkLimit) : kDefaultLinkLimit;

  PW_APP_TRY(SharedCrawl crawl, ctx.state->crawl(handle));
  PW_APP_TRY(auto conn, crawl->lock_conn());
  storage::Db& db = *conn;
  ReadSnapshot snapshot(db);
  const auto columns = q::tab_columns(q::Tab::internal);

  // The row may be empty without being an error. The answer then has a null "row", the inlink kind
  // stays "anchor", and the remaining reads still run.
  PW_APP_TRY(auto row, sq::row_for_url(db, url_id, columns));
  // An image's inlinks are the pages that embed it, a page's its hyperlinks.
  std::string_view inlink_kind = "anchor";
  if (row) {
    // Cells are matched to columns by position, which works because row_for_url was given this
    // same column list. The type is looked up by column id, so reordering the columns does not
    // break it.
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const q::Cell& type = (*row)[i];
      // The is_string test must pass before get_ref, which throws on a cell of another type, such
      // as null.
      if (columns[i].id == "content_type_group" && type.is_string()) {
        inlink_kind = sq::inlink_kind(type.get_ref<const std::string&>());
      }
    }
  }
  PW_APP_TRY(auto inlinks, sq::links(db, url_id, sq::Direction::incoming, inlink_kind, link_limit));
  // Counted apart from the list because the list stops at link_limit: with 1200 matching inlinks
  // and the default limit, 200 are listed and inlinksTotal is 1200. Both calls must use the same
  // kind, or the total would describe other links.
  const std::int64_t inlinks_total = sq::link_count(db, url_id, sq::Direction::incoming, inlink_kind);
  PW_APP_TRY(auto outlinks, sq::links(db, url_id, sq::Direction::outgoing, "anchor", link_limit));
  const std::int64_t outlinks_total = sq::link_count(db, url_id, sq::Direction::outgoing, "anchor");
  PW_APP_TRY(auto images, sq::links(db, url_id, sq::Direction::outgoing, "image", link_limit));
  PW_APP_TRY(auto issues, sq::issues_on(db, url_id));
  PW_APP_TRY(auto chain, sq::redirect_chain(db, url_id));
  auto stored = sq::has_stored_html(db, url_id);
  // A failed lookup counts as "no stored HTML" and does not fail the rest of the detail.
  const bool has_html = stored.has_value() && *stored != 0;

  auto list = [](const auto& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(sq::to_json(item));
    return out;
  };
  Json j;
  j["columns"] = columns_json(columns);
  j["row"] = row ? Json(*row) : Json(nullptr);
  j["inlinks"] = list(inlinks);
  j["inlinksTotal"] = inlinks_total;
  j["inlinksKind"] = inlink_kind;
  j["outlinks"] = list(outlinks);
  j["outlinksTotal"] = outlinks_total;
  j["images"] = list(images);
  j["issues"] = list(issues);
  j["redirectChain"] = list(chain);
  j["hasStoredHtml"] = has_html;
  return Answer::value(std::move(j));
}

// Answers the decompressed page as one JSON string, or null when there is nothing to show. Only a
// failed decompression after that point is reported as an error.
Answer get_stored_html(Context& ctx, const Args& args) {
  PW_ARG(std::string handle, args.string("handle"));
  PW_ARG(std::int64_t url_id, args.integer("urlId"));
  PW_APP_TRY(SharedCrawl crawl, ctx.state->crawl(handle));
  // The UI gets no more of a page than a fetch would have kept of it.
  const std::size_t cap = static_cast<std::size_t>(
      std::min<std::uint64_t>(crawl->config().max_response_bytes, storage::kMaxStoredHtmlBytes));
  PW_APP_TRY(auto conn, crawl->lock_conn());
  auto stmt = conn->prepare("SELECT html_gz FROM responses WHERE url_id = ?1");
  if (!stmt.has_value()) return Answer::null();
  stmt->bind(1, url_id);
  auto row = stmt->step();
  // The order of the tests matters: the step must have succeeded before *row is read, and there
  // must be a row before its column is looked at. A failed step, no row for this id and a NULL
  // column all answer null.
  if (!row.has_value() || !*row || stmt->is_null(0)) return Answer::null();
  // gz is a view into the statement's current row, not a copy, so it has to be decompressed before
  // stmt is stepped again or destroyed.
  const std::string_view gz =
      stmt->column_type(0) == storage::ColumnType::blob ? stmt->column_blob(0) : stmt->column_text(0);
  PW_APP_TRY(std::string html, sq::gunzip_to_string(gz));
  // Cutting exactly at cap could split a multi-byte character, and the JSON library by default
  // throws when it serialises invalid UTF-8. The length to keep therefore comes from utf8_prefix;
  // text within the cap is left whole.
  if (html.size() > cap) html.resize(pagewick_core::crawler::render::imp::utf8_prefix(html, cap).size());
  return Answer::value(Json(std::move(html)));
}

Answer get_crawl_graph(Context& ctx, const Args& args) {
  PW_ARG(std::string handle, args.string("handle"));
  PW_ARG(std::optional<std::int64_t> limit, args.optional_integer("limit"));
  PW_APP_TRY(SharedCrawl crawl, ctx.state->crawl(handle));
  PW_APP_TRY(auto conn, crawl->lock_conn());
  ReadSnapshot snapshot(*conn);
  // A call without a limit gets 3000.
  auto graph = storage::graph::crawl_graph(*conn, limit.value_or(3000));
  if (!graph.has_value()) return Answer::error(AppError::from(std::move(graph).error()));
  return Answer::value(storage::graph::to_json(*graph));
}

}  // namespace

// All of these run on the short lane, the one the UI's polling depends on. A body that waits for a
// crawl's connection keeps its worker while it waits, so a slow read added here would take
// capacity from the others.
void register_query_commands(CommandTable& table) {
  table.add("query_urls", Lane::short_work, query_urls);
  table.add("get_tab_info", Lane::short_work, get_tab_info);
  table.add("query_issues", Lane::short_work, query_issues);
  table.add("query_issue_urls", Lane::short_work, query_issue_urls);
  table.add("get_url_detail", Lane::short_work, get_url_detail);
  table.add("get_stored_html", Lane::short_work, get_stored_html);
  table.add("get_crawl_graph", Lane::short_work, get_crawl_graph);
}

}  // namespace pagewick_app::commands
