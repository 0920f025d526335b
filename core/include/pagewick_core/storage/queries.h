#pragma once
// The read side behind the data grid: the tab catalogue (what each tab lists,
// its columns, filters, search and default order, all static SQL) and the
// queries built from it (a page of rows with its total, the filter counts of
// a tab, the URLs carrying one audit rule).
//
// User input reaches SQL only as bound parameters (the search pattern) or as
// ids looked up in the catalogue (filter and sort column); no text of a
// request is ever pasted into a statement.
//
// Stateless: every call runs on the caller's thread and the connection it
// passes in, which the caller keeps from concurrent use. Tabs that call the
// audit's URL functions need them registered on that connection
// (analyzer::sqlfn::register_functions); without them those tabs fail with
// SQLite's "no such function". The catalogue is immutable and shared freely.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pagewick_core/config/json_read.h"
#include "pagewick_core/error.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/storage/migrations.h"

namespace pagewick_core::storage::queries {

using Json = nlohmann::ordered_json;

// The grid's tabs, in catalogue order. Their JSON form is the name as
// to_string gives it ("javascript" for javaScript).
enum class Tab : std::uint8_t {
  internal,
  external,
  responseCodes,
  pageTitles,
  metaDescription,
  h1,
  h2,
  images,
  canonicals,
  directives,
  hreflang,
  sitemaps,
  structuredData,
  links,
  security,
  url,
  content,
  metaKeywords,
  customExtraction,
  javaScript,
  pagination,
  customSearch,
  amp,
  accessibility,
  ai,
  mobile,
};
inline constexpr std::size_t kTabCount = 26;

// Every tab, in catalogue order.
const std::array<Tab, kTabCount>& all_tabs();
std::string_view to_string(Tab tab);
// The tab whose name equals text exactly (case included); none otherwise.
// "javaScript" is read as an alias of "javascript".
std::optional<Tab> tab_from_string(std::string_view text);
// The 26 names in catalogue order, as refusals list them.
const std::array<std::string_view, kTabCount>& tab_names();

// How consumers show a column's value. A bool value is 0, 1 or null.
enum class ColumnType : std::uint8_t { text, number, boolean };

// One grid column. All texts are static; `sql` never leaves the native side.
struct ColumnDef {
  std::string_view id;     // unique in its tab; the result alias and sort key
  std::string_view label;  // the heading shown
  std::string_view sql;    // expression over the tab's FROM
  ColumnType kind;
  bool default_visible;
};

// One filter of a tab: a condition over the tab's FROM.
struct FilterDef {
  std::string_view id;
  std::string_view label;
  std::string_view sql;
};

// The FROM of most tabs: one row per URL; r is null for a URL never fetched,
// p for a URL without a page record.
inline constexpr std::string_view kUrlJoin =
    "urls u LEFT JOIN responses r ON r.url_id = u.id LEFT JOIN pages p ON p.url_id = u.id";
// The condition of the tabs that list URLs with a page record.
inline constexpr std::string_view kHasPage = "p.url_id IS NOT NULL";
// The condition of the tabs that list internal URLs with a page record.
inline constexpr std::string_view kInternalPage = "u.is_internal = 1 AND p.url_id IS NOT NULL";

// The URL a row of a tab is about, as two expressions over the tab's FROM:
// its id in urls (null when the crawl holds no such URL) and its address.
// A URL's own row names that URL, a link its source page, a sitemap itself.
struct RowUrlSql {
  std::string_view id;
  std::string_view url;
};

// The per-tab items of the catalogue.
std::span<const ColumnDef> tab_columns(Tab tab);
std::string_view tab_from(Tab tab);
std::string_view tab_base_where(Tab tab);
// The first filter is always `all` ("1=1").
std::span<const FilterDef> tab_filters(Tab tab);
std::string_view tab_search(Tab tab);
std::string_view tab_default_order(Tab tab);
RowUrlSql tab_row_url(Tab tab);
// The search index that covers the tab's search: its rows are URLs and its
// search expression reads only the address and page texts of that index.
// None for other tabs.
const migrations::SearchIndex* tab_search_index(Tab tab);

enum class SortDir : std::uint8_t { asc, desc };

struct Sort {
  std::string column;  // a column id of the tab
  SortDir dir = SortDir::asc;
};

// One grid request.
struct QuerySpec {
  Tab tab = Tab::internal;
  std::optional<std::string> filter;  // absent or empty: no filter
  std::optional<std::string> search;
  std::optional<Sort> sort;
  std::int64_t offset = 0;
  std::int64_t limit = 100;
};

// The SQL of one request. `sql` ends with " LIMIT ? OFFSET ?": a consumer
// that pages binds `params`, then the limit, then the offset; one that wants
// every row cuts `sql` at the last "LIMIT ? OFFSET ?" and binds `params` only.
// Its results are the columns, then the row's URL id and address.
struct GridQuery {
  std::string sql;
  std::string count_sql;
  std::vector<std::string> params;  // empty, or the search pattern (text)
  std::vector<ColumnDef> columns;
};

// A JSON value: null, an integer, a finite real or a string.
using Cell = Json;

// The URL one row is about: what the detail pane opens and copy takes, never
// read from whichever column holds an address.
struct RowUrl {
  std::optional<std::int64_t> id;  // absent when the crawl holds no such URL
  std::optional<std::string> url;
};

struct RowPage {
  std::vector<ColumnDef> columns;
  std::vector<std::vector<Cell>> rows;  // one Cell per column, in column order
  std::int64_t total = 0;               // rows matching before offset and limit
  std::vector<RowUrl> row_urls;         // one per row, in row order
};

struct FilterCount {
  std::string_view id;
  std::string_view label;
  std::int64_t count = 0;
};

// Search texts are refused beyond this size: SQLite refuses LIKE patterns
// longer than 50,000 bytes with a cryptic error, and nobody types this much.
inline constexpr std::size_t kMaxSearchBytes = 4096;

// A page holds 1..500 rows; a negative offset counts as 0.
std::int64_t page_limit(std::int64_t limit);
std::int64_t page_offset(std::int64_t offset);

// For each column "(<sql>) AS \"<id>\"", joined with ", ".
std::string select_list(std::span<const ColumnDef> columns);

// Assembles the request's SQL without touching the database. Errors
// (invalid): "unknown filter '<id>' for this tab", "unknown sort column
// '<id>'" (the filter is checked first), a search that is too long or holds
// a NUL character.
Result<GridQuery> build(const QuerySpec& spec);

// One page of the request, with the total taken first by a count over the
// same rows. On a tab whose search the index covers, and while the index is
// current, a search's candidates come from the index; the rows are those
// of the plain search. Errors: those of build, before any database access; otherwise
// the database's own (a missing SQL function, a locked or damaged file).
Result<RowPage> query_rows(Db& db, const QuerySpec& spec);

// The count of every filter of the tab, in catalogue order, over the whole
// tab (no search). Never fails: a count that cannot be taken is 0. Read
// from the stored counts while they cover the file (see migrations).
std::vector<FilterCount> filter_counts(Db& db, Tab tab);

// Every tab's filter counts as store_filter_counts stores them: the tabs
// whose counts could all be taken (their SQL functions present), in tab
// order. The links tab's also hold the sizes of the groups its sorts by a
// column of the links' own read (ids "sort:<condition>"), which no filter
// names.
struct TabCounts {
  Tab tab;
  std::vector<FilterCount> counts;
};
using GridCounts = std::vector<TabCounts>;

// The links counted from their rows as a reader of every link reads them
// (the link graph does, in one pass over the table): all of them, and the
// sizes of the links tab's sort groups, from each row's grouped columns
// (columns(), in that order). One thread at a time.
class LinkTally {
 public:
  LinkTally();
  // The links' columns each row must hold from the one given to add().
  static const std::vector<std::string_view>& columns();
  void add(const Stmt& row, int first);
  void clear();
  std::int64_t links() const { return links_; }
  // In the groups' order.
  const std::vector<std::int64_t>& sizes() const { return sizes_; }

  // A grouped column's value in the row being added, as the groups' tests
  // read it.
  struct Value {
    storage::ColumnType type = storage::ColumnType::null;
    std::string_view text;
    double number = 0;
  };

 private:
  std::vector<Value> values_;        // the row being added's
  std::vector<std::int64_t> sizes_;  // per sort group
  std::int64_t links_ = 0;
};

// Takes every tab's counts, the tabs shared out among `readers`: each a
// connection to the same file (with the audit's functions) that one thread
// uses, the first on the calling thread. Threads that cannot be started
// leave their tabs to the others. With `links` (a tally of every link of
// the file as it is), the sort groups' sizes and the links tab's filters
// that are a group's condition (or all links) are taken from it instead of
// reading the links again.
GridCounts take_filter_counts(std::span<Db> readers, const LinkTally* links = nullptr);

// Stores `counts`, taken over the file as it is, marked with the file's
// extent, in one transaction; with them each image's link counts, which the
// images tab reads. A tab left out is counted when asked. A read-write
// connection outside a transaction. Errors: SQLite's.
Status store_filter_counts(Db& db, const GridCounts& counts);
// Takes the counts on `db` (with the audit's functions) and stores them.
Status store_filter_counts(Db& db);

// The URLs on which the audit recorded `rule`, in id order or by one of its
// columns as a tab sorts, with the `internal` tab's columns and then the
// issue's detail twice: as the phrase a person reads (issue_detail::phrase)
// and, hidden by default, as the rule stored it; issues on external URLs are
// listed too. A rule without issues gives total 0. Errors (invalid): "unknown sort column
// '<id>'", before any database access.
Result<RowPage> query_issue_urls(Db& db, std::string_view rule, std::int64_t offset,
                                 std::int64_t limit, const std::optional<Sort>& sort = std::nullopt);

// What query_issue_urls reads, for a consumer that wants every row: its
// columns, and its statement without the page clause (the rule bound to ?1).
// The statement gives the stored detail in both detail columns; a reader
// shows the first as its phrase (issue_detail_cell).
inline constexpr std::string_view kIssueDetailColumn = "issue_detail";
inline constexpr std::string_view kIssueDetailDataColumn = "issue_detail_data";
std::vector<ColumnDef> issue_url_columns();
std::string issue_urls_sql();
Result<std::string> issue_urls_sql(const std::optional<Sort>& sort);
// The stored detail (a Cell of the statement) as the phrase a person reads;
// null for none.
Cell issue_detail_cell(const Cell& stored);

// Column `col` of the statement's current row as a Cell: NULL as null,
// integers as numbers, reals as numbers (NaN and infinities as null), text
// as a string with invalid UTF-8 replaced by U+FFFD, a BLOB as "<N bytes>".
Cell to_json(const Stmt& stmt, int col);

// JSON forms for the UI. ColumnDef: {"id","label","type","defaultVisible"};
// RowPage: {"columns","rows","total","rowUrls"}, each row URL {"id","url"}
// (null where absent); FilterCount: {"id","label","count"}.
Json to_json(const ColumnDef& column);
Json to_json(const RowPage& page);
Json to_json(const FilterCount& count);
Json to_json(const QuerySpec& spec);

// The readers of the command boundary's forms, with the configuration
// reader's error texts ("missing field `dir`", "invalid type: floating point
// `1.5`, expected i64", "unknown variant `x`, expected one of ...").
//   Tab: the name, or {"<name>": null}.
//   Sort: {"column", "dir"}, both required, or [column, dir]; dir "asc" or
//     "desc" (the name or a one-key object).
//   QuerySpec: {"tab","filter","search","sort","offset","limit"}, every key
//     optional (tab "internal", offset 0, limit 100); "filter", "search" and
//     "sort" may be null, "tab", "offset" and "limit" may not; offsets and
//     limits are signed 64-bit integers. An array of at most six values in
//     that order stands for the object.
Result<Tab> read_tab(const config::json_read::Reader& r, config::json_read::View v);
Result<Sort> read_sort(const config::json_read::Reader& r, config::json_read::View v);
Result<QuerySpec> read_query_spec(const config::json_read::Reader& r, config::json_read::View v);
// read_query_spec over a tree.
Result<QuerySpec> query_spec_from_json(const Json& json);

}  // namespace pagewick_core::storage::queries
