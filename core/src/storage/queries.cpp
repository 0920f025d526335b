#include "pagewick_core/storage/queries.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "pagewick_core/analyzer/issue_detail.h"
#include "pagewick_core/models.h"
#include "pagewick_core/storage/migrations.h"
#include "pagewick_core/text/chars.h"

namespace pagewick_core::storage::queries {
namespace {

constexpr std::int64_t kMaxPageRows = 500;

// Ids echoed in an error are cut: a megabyte of hostile text makes no
// better message than its first few hundred bytes. The message ends up in
// JSON, so it must be valid UTF-8 even when the id (or the cut) is not.
constexpr std::size_t kMaxEchoedBytes = 200;

std::string echo(std::string_view id) {
  if (id.size() <= kMaxEchoedBytes) return text::chars::to_valid_utf8(id);
  return text::chars::to_valid_utf8(id.substr(0, kMaxEchoedBytes)) + "\u2026";
}

const FilterDef* find_filter(Tab tab, std::string_view id) {
  for (const FilterDef& f : tab_filters(tab)) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

const ColumnDef* find_column(Tab tab, std::string_view id) {
  for (const ColumnDef& c : tab_columns(tab)) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether SQL text names a column of the table alias ("r." not inside "hr.").
bool names_alias(std::string_view sql, char alias) {
  for (std::size_t i = 0; i + 1 < sql.size(); ++i) {
    if (sql[i] == alias && sql[i + 1] == '.' && (i == 0 || !is_identifier_char(sql[i - 1]))) {
      return true;
    }
  }
  return false;
}

// The FROM of a count. A LEFT JOIN on a unique key never changes how many
// rows there are, so over the standard URL join the count leaves out the
// tables its conditions do not name; SQLite keeps them in an aggregate and
// pays a lookup per row for each.
//
// A page named only to be there is found by its rowid: SQLite would take
// the index of the pages' ids instead, whose seeks compare records and cost
// twice as much (2,000,000 URLs: a deep page of the internal pages 480 ms,
// 240 ms by rowid).
std::string count_from(Tab tab, std::string_view conditions) {
  if (tab_from(tab) != kUrlJoin) return std::string(tab_from(tab));
  std::string from = "urls u";
  if (names_alias(conditions, 'r')) from += " LEFT JOIN responses r ON r.url_id = u.id";
  if (names_alias(conditions, 'p')) {
    std::string rest(conditions);
    if (const auto at = rest.find(kHasPage); at != std::string::npos) rest.erase(at, kHasPage.size());
    from += names_alias(rest, 'p') ? " LEFT JOIN pages p ON p.url_id = u.id"
                                   : " LEFT JOIN pages p NOT INDEXED ON p.url_id = u.id";
  }
  return from;
}

Result<std::int64_t> count_rows(Db& db, const std::string& sql,
                                const std::vector<std::string>& params) {
  PW_TRY(Stmt stmt, db.prepare(sql), "");
  for (std::size_t i = 0; i < params.size(); ++i) stmt.bind(static_cast<int>(i + 1), params[i]);
  PW_TRY(bool row, stmt.step(), "");
  return row ? stmt.column_int64(0) : 0;
}

// A page statement's results after its columns: the row URL's id and address.
constexpr int kRowUrlResults = 2;

// The select list of a page statement: the columns, then the row's URL.
std::string page_select(std::span<const ColumnDef> columns, RowUrlSql row_url) {
  return select_list(columns) + ", (" + std::string(row_url.id) + ") AS \"row_url_id\", (" +
         std::string(row_url.url) + ") AS \"row_url\"";
}

// Reads every row of a prepared, bound page statement (page_select) into
// the page's rows and row URLs.
Status read_rows(Stmt& stmt, std::size_t columns, RowPage& page) {
  const int at = static_cast<int>(columns);
  if (stmt.column_count() < at + kRowUrlResults) return Error::storage("column index out of range");
  page.rows.clear();
  page.row_urls.clear();
  for (;;) {
    PW_TRY(bool row, stmt.step(), "");
    if (!row) return ok();
    std::vector<Cell>& cells = page.rows.emplace_back();
    cells.reserve(columns);
    for (int c = 0; c < at; ++c) cells.push_back(to_json(stmt, c));
    RowUrl& url = page.row_urls.emplace_back();
    if (stmt.column_type(at) == storage::ColumnType::integer) url.id = stmt.column_int64(at);
    if (Cell text = to_json(stmt, at + 1); text.is_string()) url.url = text.get<std::string>();
  }
}

std::string_view to_string(ColumnType kind) {
  switch (kind) {
    case ColumnType::text: return "text";
    case ColumnType::number: return "number";
    case ColumnType::boolean: return "bool";
  }
  return "text";
}

}  // namespace

std::int64_t page_limit(std::int64_t limit) { return std::clamp<std::int64_t>(limit, 1, kMaxPageRows); }
std::int64_t page_offset(std::int64_t offset) { return std::max<std::int64_t>(offset, 0); }

std::string select_list(std::span<const ColumnDef> columns) {
  std::string out;
  for (const ColumnDef& c : columns) {
    if (!out.empty()) out += ", ";
    out += '(';
    out += c.sql;
    out += ") AS \"";
    out += c.id;
    out += '"';
  }
  return out;
}

namespace {

// A request's SQL with the parts query_rows needs to read a sorted page in
// two steps.
struct Assembled {
  GridQuery q;
  std::string where;
  std::string order;
};

// Upper bound on the trigrams a search asks the index for: any subset of
// them still finds every match (the LIKE does the rest), and a long text
// would otherwise make a slow query of thousands of terms.
constexpr std::size_t kMaxSearchTrigrams = 24;
// The runs of a links search tested on their own (each a pass over the URLs).
constexpr std::size_t kMaxLinkSearchRuns = 4;

// The literal runs of a search text: its parts between the LIKE wildcards
// and spaces. A row matches "%text%" only if each run stands in it, and,
// where the row's text joins two columns with a space, wholly in one of
// them (no run holds the space).
std::vector<std::string_view> literal_runs(std::string_view search) {
  std::vector<std::string_view> runs;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= search.size(); ++i) {
    if (i < search.size() && search[i] != '%' && search[i] != '_' && search[i] != ' ') continue;
    if (i > start) runs.push_back(search.substr(start, i - start));
    start = i + 1;
  }
  return runs;
}

// The index query for a search text, or none when the text has no run of
// three characters (the index holds nothing shorter) or is not valid UTF-8.
//
// Why every match is found: each run of a matching row's text stands in the
// address or in a page text the index holds, equal up to ASCII case; the
// index folds case for both the row and the query, so each of the run's
// trigrams is among the row's. The LIKE over the tab's own expression then
// keeps exactly the rows the plain search keeps.
std::optional<std::string> search_index_match(std::string_view search) {
  if (!text::chars::is_valid_utf8(search)) return std::nullopt;
  std::vector<std::string> trigrams;
  for (std::string_view run : literal_runs(search)) {
    std::vector<std::size_t> starts;  // byte offsets of the run's code points, and its end
    for (std::size_t i = 0; i < run.size(); i += text::chars::decode(run, i).size) starts.push_back(i);
    starts.push_back(run.size());
    for (std::size_t k = 0; k + 3 < starts.size(); ++k) {
      std::string t(run.substr(starts[k], starts[k + 3] - starts[k]));
      if (std::find(trigrams.begin(), trigrams.end(), t) == trigrams.end()) trigrams.push_back(std::move(t));
    }
  }
  if (trigrams.empty()) return std::nullopt;
  std::string match;
  // Spread over the text when there are too many.
  const std::size_t step = (trigrams.size() + kMaxSearchTrigrams - 1) / kMaxSearchTrigrams;
  for (std::size_t k = 0; k < trigrams.size(); k += step) {
    if (!match.empty()) match += " AND ";
    match += '"';
    for (char ch : trigrams[k]) {
      if (ch == '"') match += '"';
      match += ch;
    }
    match += '"';
  }
  return match;
}

// The longest literal run of the search that the trigram indexes can look
// up (three characters or more, valid UTF-8), with its index query.
std::optional<std::pair<std::string_view, std::string>> longest_indexed_run(std::string_view search) {
  std::optional<std::pair<std::string_view, std::string>> best;
  for (std::string_view run : literal_runs(search)) {
    if (best && run.size() <= best->first.size()) continue;
    if (auto match = search_index_match(run)) best.emplace(run, std::move(*match));
  }
  return best;
}

// The links whose anchor text matches `pattern`, found among the distinct
// anchors by `match` and then through idx_links_anchor; and those whose
// destination's address does, found by the URLs' index and idx_links_to.
constexpr std::string_view kLinksByAnchor =
    "SELECT la.id FROM links la WHERE la.anchor_text IN (SELECT anchor FROM search_anchor_text"
    " WHERE search_anchor_text MATCH ? AND anchor LIKE ?)";
constexpr std::string_view kLinksByDestination =
    "SELECT ld.id FROM links ld WHERE ld.to_url_id IN (SELECT ud.id FROM urls ud WHERE ud.id IN"
    " (SELECT rowid FROM search_text WHERE search_text MATCH ?) AND ud.url LIKE ?)";
// More places where a match could cross from the anchor into the address
// are not looked up one by one.
constexpr std::size_t kMaxLinkSearchSpans = 8;

// The links whose joined text "<anchor> <destination>" matches "%search%",
// as a set of link ids read from the indexes alone, with its parameters;
// none where the text does not allow it. Without a '%' in the text a match
// lies wholly in the anchor, wholly in the address, or crosses the one
// space between them, which one ' ' or '_' of the text then stands for: the
// part before it ends the anchor and the part after it starts the address.
// The first two are exact sets; the links a crossing could hold (those
// whose anchor ends with the part before, or whose address starts with the
// part after) are tested against the joined text.
std::optional<std::string> exact_link_matches(std::string_view search, std::vector<std::string>& params) {
  if (search.find('%') != std::string_view::npos) return std::nullopt;
  auto match = search_index_match(search);
  if (!match) return std::nullopt;
  const std::string whole = "%" + std::string(search) + "%";
  std::string sql = std::string(kLinksByAnchor) + " UNION ALL " + std::string(kLinksByDestination);
  std::vector<std::string> out = {*match, whole, *match, whole};
  std::size_t spans = 0;
  for (std::size_t i = 0; i < search.size(); ++i) {
    if (search[i] != ' ' && search[i] != '_') continue;
    if (++spans > kMaxLinkSearchSpans) return std::nullopt;
    const std::string_view before = search.substr(0, i), after = search.substr(i + 1);
    std::string_view links = kLinksByAnchor;
    std::string pattern = "%" + std::string(before);
    auto side = search_index_match(before);
    if (!side) {
      links = kLinksByDestination;
      pattern = std::string(after) + "%";
      side = search_index_match(after);
    }
    if (!side) return std::nullopt;
    sql += " UNION ALL SELECT l.id FROM links l WHERE l.id IN (" + std::string(links) + ") AND (" +
           std::string(tab_search(Tab::links)) + ") LIKE ?";
    out.insert(out.end(), {std::move(*side), std::move(pattern), whole});
  }
  params.insert(params.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  return sql;
}

// The links tab sorted by a column of another table, or by the anchor text:
// the plain statement computes that column for every link and sorts
// millions of rows, while a join driven by the other table's index (urls by
// address, responses by status) or the anchors' index reads links already
// in order, group by group. The join leaves out links whose key is null, so
// it answers only a page it fills; nulls come last both ways, so such a page
// is the same as the plain statement's.
// Ties are broken in the order the indexes hold the links of one key: by
// type, then id (idx_links_to; of a status, destination first, as the status
// index holds them), so that the links of one destination, which a home page
// has from every page, come in order instead of being sorted. SQLite sees
// that order only when the keys are named as the indexes' columns. Every tie
// key runs the way the sort does, so that an index read backwards gives the
// descending order too.
struct LinkSortJoin {
  std::string_view column;
  std::string_view from;
  std::string_view key;
  std::vector<std::string_view> ties;       // over the plain statement's tables
  std::vector<std::string_view> join_ties;  // the same keys, as the join names them
};
const LinkSortJoin kLinkSortJoins[] = {
    {"source", "urls ls JOIN links l ON l.from_url_id = ls.id", "ls.url", {"l.kind", "l.id"}, {"l.kind", "l.id"}},
    {"destination", "urls ld JOIN links l ON l.to_url_id = ld.id", "ld.url", {"l.kind", "l.id"}, {"l.kind", "l.id"}},
    {"status_code", "responses lr JOIN links l ON l.to_url_id = lr.url_id", "lr.status_code",
     {"l.to_url_id", "l.kind", "l.id"}, {"lr.url_id", "l.kind", "l.id"}},
    // idx_links_anchor holds only links with an anchor, as this says.
    {"anchor_text", "links l", "l.anchor_text", {"l.id"}, {"l.id"}},
};

std::string join_keys(const std::vector<std::string_view>& keys, SortDir dir) {
  std::string out;
  for (std::string_view key : keys) {
    if (!out.empty()) out += ", ";
    out += key;
    if (dir == SortDir::desc) out += " DESC";
  }
  return out;
}

// The keys after a links sort column that make the order total, as the
// plain statement (`join` false) or the join names them. The links' own
// columns are tied by id alone, which runs the way the sort does as well
// (see link_sort_groups).
std::string link_sort_ties(std::string_view column, SortDir dir, bool join) {
  for (const LinkSortJoin& j : kLinkSortJoins) {
    if (j.column == column) return join_keys(join ? j.join_ties : j.ties, dir);
  }
  return join_keys({"l.id"}, dir);
}

// The links tab sorted by a column of its own. Each holds a few values
// (type, position, nofollow) or is null for most links (rel, alt text), so
// the sorted links are a run of groups: the links of one value in id order,
// or the values a partial index holds in its order, then the nulls. A group
// of a value that is not rare fills a page after a few hundred rows of the
// table; with each group's size stored after the audit, a page starts in the
// group its offset falls in. Sorting instead reads and orders every link.
struct LinkSortGroup {
  std::string column;     // the links tab's column id
  std::string condition;  // the group's links
  std::string key;        // the order within, before the id; empty: id order
  bool nulls = false;     // the group of nulls, last both ways
  bool by_rowid = true;   // read from the table (a common value); else through its index
  std::string stored_id;  // under which its size is stored with the filter counts
  // What the condition tests of the column's value, as SQLite tests it:
  // equal to `value` as text (a text, byte for byte) or as a number (an
  // integer or real of that value), null, or not null.
  enum class Test { text, number, null, not_null } test = Test::text;
  std::string value;
  double number = 0;
};

const std::vector<LinkSortGroup>& link_sort_groups() {
  static const std::vector<LinkSortGroup> groups = [] {
    std::vector<LinkSortGroup> out;
    // One group per value the writer stores, in SQLite's (binary) order.
    using Test = LinkSortGroup::Test;
    const auto values = [&](std::string_view column, std::vector<std::string_view> names, bool nullable) {
      std::sort(names.begin(), names.end());
      const std::string sql = "l." + std::string(column);
      for (std::string_view name : names) {
        out.push_back({std::string(column), sql + " = '" + std::string(name) + "'", "", false, true, "", Test::text,
                       std::string(name)});
      }
      if (nullable) out.push_back({std::string(column), sql + " IS NULL", "", true, true, "", Test::null});
    };
    std::vector<std::string_view> kinds, positions;
    for (int k = 0; k <= static_cast<int>(models::LinkKind::Amphtml); ++k) {
      kinds.push_back(models::to_string(static_cast<models::LinkKind>(k)));
    }
    for (int p = 0; p <= static_cast<int>(models::LinkPosition::Footer); ++p) {
      positions.push_back(models::to_string(static_cast<models::LinkPosition>(p)));
    }
    values("kind", kinds, false);
    values("position", positions, true);
    out.push_back({"nofollow", "l.nofollow = 0", "", false, true, "", Test::number, "", 0});
    // As the nofollow filter says it, which idx_links_nofollow holds.
    out.push_back({"nofollow", "l.nofollow = 1", "", false, false, "", Test::number, "", 1});
    for (std::string_view column : {"rel", "alt_text"}) {
      const std::string sql = "l." + std::string(column);
      out.push_back({std::string(column), sql + " IS NOT NULL", sql, false, false, "", Test::not_null});
      out.push_back({std::string(column), sql + " IS NULL", "", true, true, "", Test::null});
    }
    for (LinkSortGroup& g : out) g.stored_id = "sort:" + g.condition;
    return out;
  }();
  return groups;
}

// A column naming one row of the tab's FROM; empty where the rows come from
// a table without rowids.
std::string_view row_key(Tab tab) {
  std::string_view from = tab_from(tab);
  if (from.starts_with("urls u ") || from.starts_with("pages p JOIN urls u ")) return "u.id";
  if (from == "links l") return "l.id";
  if (from.starts_with("hreflang h ")) return "h.rowid";
  if (from == "sitemaps s") return "s.rowid";
  return {};
}

// With `indexed`, a search over an indexed tab also names the rows the
// search index offers (see search_index_match); over the links, the links
// whose anchor or destination the anchors' and the URLs' indexes offer.
Result<Assembled> assemble(const QuerySpec& spec, bool indexed = false) {
  GridQuery q;
  std::string where(tab_base_where(spec.tab));
  const bool filtered = spec.filter && !spec.filter->empty();
  std::optional<std::string> exact;  // the links a search matches, as a set of ids
  if (filtered) {
    const FilterDef* filter = find_filter(spec.tab, *spec.filter);
    if (!filter) return Error::invalid("unknown filter '" + echo(*spec.filter) + "' for this tab");
    where += " AND (";
    where += filter->sql;
    where += ')';
  }
  if (spec.search) {
    std::string_view search = text::chars::trim_whitespace(*spec.search);
    // SQLite's LIKE stops at a NUL, so such a pattern would match what the
    // user never typed.
    if (search.find('\0') != std::string_view::npos) {
      return Error::invalid("search text contains a NUL character");
    }
    if (search.size() > kMaxSearchBytes) {
      return Error::invalid("search text is too long (more than " +
                            std::to_string(kMaxSearchBytes) + " bytes)");
    }
    if (!search.empty() && spec.tab == Tab::links && indexed) exact = exact_link_matches(search, q.params);
    if (exact) {
      where += " AND l.id IN (" + *exact + ")";
    } else if (!search.empty()) {
      auto link_run = spec.tab == Tab::links && indexed ? longest_indexed_run(search) : std::nullopt;
      if (link_run) {
        // The run stands wholly in the anchor or in the destination's
        // address (it holds no space): the links carrying an anchor the
        // anchors' index offers, with those to an address the URLs' index
        // offers, are every link that can match; the LIKE below decides.
        where += " AND l.id IN (" + std::string(kLinksByAnchor) + " UNION ALL " + std::string(kLinksByDestination) + ")";
        const std::string pattern = "%" + std::string(link_run->first) + "%";
        q.params.insert(q.params.end(), {link_run->second, pattern, link_run->second, pattern});
      } else if (spec.tab == Tab::links) {
        // The links' text joins the anchor and the destination's address,
        // which is looked up per link. Each run in the anchor or among the
        // addresses (one pass over the URLs) is tested first and spares most
        // links that; a few runs are enough to narrow, the LIKE below decides.
        std::size_t tested = 0;
        for (std::string_view run : literal_runs(search)) {
          if (++tested > kMaxLinkSearchRuns) break;
          where += " AND (l.anchor_text LIKE ? OR l.to_url_id IN (SELECT id FROM urls WHERE url LIKE ?))";
          q.params.push_back("%" + std::string(run) + "%");
          q.params.push_back(q.params.back());
        }
      }
      const std::string pattern = "%" + std::string(search) + "%";
      if (spec.tab == Tab::links) {
        // A link whose anchor alone matches is spared the look-up of its destination.
        where += " AND (COALESCE(l.anchor_text, '') LIKE ? OR (" + std::string(tab_search(spec.tab)) + ") LIKE ?)";
        q.params.insert(q.params.end(), {pattern, pattern});
      } else {
        where += " AND (" + std::string(tab_search(spec.tab)) + " LIKE ?)";
        q.params.push_back(pattern);
      }
      if (const migrations::SearchIndex* index = tab_search_index(spec.tab); indexed && index) {
        if (auto match = search_index_match(search)) {
          const std::string table(index->table);
          where += " AND u.id IN (SELECT rowid FROM " + table + " WHERE " + table + " MATCH ?)";
          q.params.push_back(std::move(*match));
        }
      }
    }
  }
  std::string order;
  if (spec.sort) {
    const ColumnDef* column = find_column(spec.tab, spec.sort->column);
    if (!column) return Error::invalid("unknown sort column '" + echo(spec.sort->column) + "'");
    // Nulls last in both directions. Said as NULLS LAST rather than as a
    // leading "IS NULL" key, which orders alike but keeps SQLite from
    // reading the column's index in order and sends it to worse plans.
    order = "(" + std::string(column->sql) + ")" +
            (spec.sort->dir == SortDir::asc ? " ASC NULLS LAST" : " DESC NULLS LAST");
    // Links share their sources, destinations and statuses by the thousand:
    // a tie-break keeps the pages of equal keys apart whichever plan reads them.
    if (spec.tab == Tab::links) {
      order += ", " + link_sort_ties(column->id, spec.sort->dir, false);
    } else if (std::string_view key = row_key(spec.tab); !key.empty()) {
      // Ties in the row's own order, so that every read of the view (a
      // page chosen by its keys, the page's rows, an export of all of
      // them) sees one total order. In the sort's direction, as an index
      // of the column holds its rows.
      order += ", " + std::string(key) + (spec.sort->dir == SortDir::asc ? " ASC" : " DESC");
    }
  } else {
    order = tab_default_order(spec.tab);
  }
  std::span<const ColumnDef> columns = tab_columns(spec.tab);
  q.sql = "SELECT " + page_select(columns, tab_row_url(spec.tab)) + " FROM " + std::string(tab_from(spec.tab)) +
          " WHERE " + where + " ORDER BY " + order + " LIMIT ? OFFSET ?";
  q.count_sql = "SELECT COUNT(*) FROM " + count_from(spec.tab, where);
  if (exact && !filtered) {
    // The set alone, from the indexes: a link's row is read only to show it.
    q.count_sql = "SELECT COUNT(DISTINCT id) FROM (" + *exact + ")";
  } else if (where != "1=1") {
    // Without a WHERE clause SQLite counts the entries of the table's smallest
    // B-tree instead of reading every row.
    q.count_sql += " WHERE " + where;
  }
  q.columns.assign(columns.begin(), columns.end());
  return Assembled{std::move(q), std::move(where), std::move(order)};
}

std::optional<std::string> link_sort_key_sql(const QuerySpec& spec, const std::string& where) {
  if (spec.tab != Tab::links || !spec.sort) return std::nullopt;
  for (const LinkSortJoin& j : kLinkSortJoins) {
    if (j.column != spec.sort->column) continue;
    const char* dir = spec.sort->dir == SortDir::asc ? " ASC" : " DESC";
    return "SELECT l.id FROM " + std::string(j.from) + " WHERE " + std::string(j.key) + " IS NOT NULL AND (" +
           where + ") ORDER BY " + std::string(j.key) + dir + ", " + link_sort_ties(j.column, spec.sort->dir, true) +
           " LIMIT ? OFFSET ?";
  }
  return std::nullopt;
}

// Reads one page through `sql`: the query's parameters, then the page's
// LIMIT and OFFSET.
Status read_page(Db& db, const std::string& sql, const GridQuery& q, const QuerySpec& spec, RowPage& page) {
  PW_TRY(Stmt stmt, db.prepare(sql), "");
  int index = 1;
  for (const std::string& p : q.params) stmt.bind(index++, p);
  stmt.bind(index++, page_limit(spec.limit));
  stmt.bind(index, page_offset(spec.offset));
  return read_rows(stmt, q.columns.size(), page);
}

// The page whose rows' keys `keys` selects (its own ORDER BY, LIMIT and
// OFFSET), in `order`.
Status page_by_keys(Db& db, const GridQuery& q, std::string_view key, const std::string& keys,
                    const std::string& order, const QuerySpec& spec, RowPage& page) {
  return read_page(db,
                   "SELECT " + page_select(q.columns, tab_row_url(spec.tab)) + " FROM " +
                       std::string(tab_from(spec.tab)) + " WHERE " + std::string(key) + " IN (" + keys +
                       ") ORDER BY " + order,
                   q, spec, page);
}

// What stored counts were taken over: the file's extent, and the highest
// issue and link ids (filters count both).
Result<std::string> counts_extent(Db& db) {
  PW_TRY(std::string extent, migrations::file_extent(db), "");
  PW_TRY(Stmt stmt,
         db.cached("SELECT (SELECT COALESCE(max(id), 0) FROM issues) || ' ' ||"
                   " (SELECT COALESCE(max(id), 0) FROM links)"),
         "");
  PW_TRY(bool row, stmt.step(), "");
  if (!row) return Error::storage("no extent of the file");
  return extent + " " + std::string(stmt.column_text(0));
}

// The stored counts of the tab, when they cover the file as it is now and
// name every filter of the tab.
std::optional<std::vector<FilterCount>> stored_counts(Db& db, Tab tab) {
  auto mark = get_meta(db, migrations::kGridCountsMetaKey);
  if (!mark.has_value() || !*mark) return std::nullopt;
  auto extent = counts_extent(db);
  if (!extent.has_value() || **mark != *extent) return std::nullopt;
  auto stmt = db.cached("SELECT filter, count FROM grid_counts WHERE tab = ?1");
  if (!stmt.has_value()) return std::nullopt;
  stmt->bind(1, to_string(tab));
  std::vector<FilterCount> out;
  for (const FilterDef& f : tab_filters(tab)) out.push_back({f.id, f.label, -1});
  for (;;) {
    auto row = stmt->step();
    if (!row.has_value()) return std::nullopt;
    if (!*row) break;
    for (FilterCount& c : out) {
      if (c.id == stmt->column_text(0)) c.count = stmt->column_int64(1);
    }
  }
  for (const FilterCount& c : out) {
    if (c.count < 0) return std::nullopt;
  }
  return out;
}

// The count of every row of `tab` in `counts` (the stored counts of some
// tab, which hold the first filter, `all`, first).
std::int64_t all_rows(const std::vector<FilterCount>& counts) { return counts.front().count; }

// Whether every URL with a page is internal: the internal pages are as many
// as the pages. False when the counts are not stored (`stored`, the counts
// of a tab of internal pages).
bool every_page_internal(Db& db, const std::optional<std::vector<FilterCount>>& stored) {
  if (!stored) return false;
  // The page titles tab lists every URL with a page.
  const auto pages = stored_counts(db, Tab::pageTitles);
  return pages && tab_base_where(Tab::pageTitles) == kHasPage && all_rows(*pages) == all_rows(*stored);
}

// The key of the first row of a deep page of every row of a tab in key
// order, where the table's ids have no gaps: the row at offset n is the
// one with the n-th id after the first. None for any other page, or when
// ids are missing (links replaced by a page crawled again).
Result<std::optional<std::int64_t>> first_key_of_deep_page(Db& db, const QuerySpec& spec, const Assembled& a,
                                                           std::int64_t total,
                                                           const std::optional<std::vector<FilterCount>>& stored) {
  const std::int64_t offset = page_offset(spec.offset);
  if (!stored || spec.sort || a.where != "1=1" || offset == 0 || offset >= total) return std::nullopt;
  std::string_view table;
  if (tab_from(spec.tab) == "links l" && a.order == "l.id") table = "links";
  if (tab_from(spec.tab) == kUrlJoin && a.order == "u.id") table = "urls";
  if (table.empty()) return std::nullopt;
  // Apart: SQLite reads one end of the table for a lone min() or max(), but
  // every row for both together.
  const std::string t(table);
  PW_TRY(Stmt stmt, db.cached("SELECT (SELECT min(id) FROM " + t + "), (SELECT max(id) FROM " + t + ")"), "");
  PW_TRY(bool row, stmt.step(), "");
  if (!row || stmt.is_null(0)) return std::nullopt;
  const std::int64_t lowest = stmt.column_int64(0), highest = stmt.column_int64(1);
  if (highest - lowest + 1 != total) return std::nullopt;
  return lowest + offset;
}

// The links of a page of the links tab sorted by a column of their own,
// read group by group (see link_sort_groups) and put in order. None unless
// every link is listed (no filter or search) and the groups' stored sizes
// add up to all of them, which they do not when a link holds a value no
// group names. True when it read the page into `page`.
Result<bool> link_group_page(Db& db, const QuerySpec& spec, const Assembled& a, std::int64_t total, RowPage& page) {
  if (spec.tab != Tab::links || !spec.sort || a.where != "1=1") return false;
  std::vector<const LinkSortGroup*> groups;
  for (const LinkSortGroup& g : link_sort_groups()) {
    if (g.column == spec.sort->column) groups.push_back(&g);
  }
  if (groups.empty()) return false;
  const SortDir dir = spec.sort->dir;
  if (dir == SortDir::desc) std::reverse(groups.begin(), groups.end() - (groups.back()->nulls ? 1 : 0));
  std::vector<std::int64_t> sizes;
  std::int64_t sum = 0;
  PW_TRY(Stmt size, db.cached("SELECT count FROM grid_counts WHERE tab = 'links' AND filter = ?1"), "");
  for (const LinkSortGroup* g : groups) {
    size.reset();
    size.bind(1, g->stored_id);
    PW_TRY(bool row, size.step(), "");
    if (!row) return false;
    sizes.push_back(size.column_int64(0));
    sum += sizes.back();
  }
  if (sum != total) return false;
  const std::string desc = dir == SortDir::desc ? " DESC" : "";
  const std::int64_t limit = page_limit(spec.limit);
  std::int64_t skip = page_offset(spec.offset);
  std::string ids;
  std::int64_t found = 0;
  for (std::size_t i = 0; i < groups.size() && found < limit; ++i) {
    if (skip >= sizes[i]) {
      skip -= sizes[i];
      continue;
    }
    const LinkSortGroup& g = *groups[i];
    // A common value's links are read in the table's order: SQLite would
    // rather read a smaller index of all links and sort its ids.
    PW_TRY(Stmt stmt,
           db.prepare("SELECT l.id FROM links l" + std::string(g.by_rowid ? " NOT INDEXED" : "") + " WHERE " +
                      g.condition + " ORDER BY " + (g.key.empty() ? "" : g.key + desc + ", ") + "l.id" + desc +
                      " LIMIT ?1 OFFSET ?2"),
           "");
    stmt.bind(1, limit - found).bind(2, skip);
    for (;;) {
      PW_TRY(bool row, stmt.step(), "");
      if (!row) break;
      if (found++ > 0) ids += ',';
      ids += std::to_string(stmt.column_int64(0));
    }
    skip = 0;
  }
  if (found == 0) return true;
  QuerySpec first = spec;
  first.offset = 0;
  PW_TRY_VOID(read_page(db,
                        "SELECT " + page_select(a.q.columns, tab_row_url(Tab::links)) +
                            " FROM links l WHERE l.id IN (" + ids + ") ORDER BY " + a.order + " LIMIT ? OFFSET ?",
                        a.q, first, page),
              "");
  return true;
}

// The columns link_sort_groups groups, each once, in their order.
std::vector<std::string_view> link_sort_group_columns() {
  std::vector<std::string_view> out;
  for (const LinkSortGroup& g : link_sort_groups()) {
    if (out.empty() || out.back() != g.column) out.push_back(g.column);
  }
  return out;
}

// Whether `v` meets a group's test, as the group's SQL condition finds.
bool meets(const LinkTally::Value& v, const LinkSortGroup& g) {
  switch (g.test) {
    case LinkSortGroup::Test::null: return v.type == storage::ColumnType::null;
    case LinkSortGroup::Test::not_null: return v.type != storage::ColumnType::null;
    case LinkSortGroup::Test::text: return v.type == storage::ColumnType::text && v.text == g.value;
    case LinkSortGroup::Test::number:
      return (v.type == storage::ColumnType::integer || v.type == storage::ColumnType::real) && v.number == g.number;
  }
  return false;
}

// Each group's column among link_sort_group_columns, and what is read of
// each column: every value is read once per row (each read is a call into
// SQLite).
struct GroupColumns {
  std::vector<std::string_view> columns;
  std::vector<std::size_t> column_of;  // per group
  std::vector<bool> text_of, number_of;
};

const GroupColumns& group_columns() {
  static const GroupColumns plan = [] {
    GroupColumns out;
    out.columns = link_sort_group_columns();
    out.text_of.assign(out.columns.size(), false);
    out.number_of.assign(out.columns.size(), false);
    for (const LinkSortGroup& g : link_sort_groups()) {
      const auto col = static_cast<std::size_t>(std::find(out.columns.begin(), out.columns.end(), g.column) -
                                                out.columns.begin());
      out.column_of.push_back(col);
      out.text_of[col] = out.text_of[col] || g.test == LinkSortGroup::Test::text;
      out.number_of[col] = out.number_of[col] || g.test == LinkSortGroup::Test::number;
    }
    return out;
  }();
  return plan;
}

// The sizes of the links tab's sort groups among the links with ids in
// [first, last], in link_sort_groups' order: one pass reading each link's
// grouped columns once, each group's condition tested here as SQLite tests
// it. A pass in SQL tested every condition of every link (over a hundred
// million links, seconds each).
std::optional<std::vector<std::int64_t>> count_link_sort_groups(Db& db, std::int64_t first, std::int64_t last) {
  std::string select;
  for (std::string_view column : LinkTally::columns()) {
    select += (select.empty() ? "l." : ", l.") + std::string(column);
  }
  auto stmt = db.prepare("SELECT " + select + " FROM links l WHERE l.id BETWEEN ?1 AND ?2");
  if (!stmt.has_value()) return std::nullopt;
  stmt->bind(1, first).bind(2, last);
  LinkTally tally;
  for (;;) {
    auto row = stmt->step();
    if (!row.has_value()) return std::nullopt;
    if (!*row) return tally.sizes();
    tally.add(*stmt, 0);
  }
}

}  // namespace

LinkTally::LinkTally() : values_(group_columns().columns.size()), sizes_(link_sort_groups().size(), 0) {}

const std::vector<std::string_view>& LinkTally::columns() { return group_columns().columns; }

void LinkTally::add(const Stmt& row, int first) {
  const GroupColumns& plan = group_columns();
  for (std::size_t c = 0; c < values_.size(); ++c) {
    Value& v = values_[c];
    const int col = first + static_cast<int>(c);
    v.type = row.column_type(col);
    if (plan.text_of[c] && v.type == storage::ColumnType::text) v.text = row.column_text(col);
    if (plan.number_of[c] && v.type == storage::ColumnType::integer) {
      v.number = static_cast<double>(row.column_int64(col));
    } else if (plan.number_of[c] && v.type == storage::ColumnType::real) {
      v.number = row.column_double(col);
    }
  }
  const std::vector<LinkSortGroup>& groups = link_sort_groups();
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (meets(values_[plan.column_of[i]], groups[i])) ++sizes_[i];
  }
  ++links_;
}

void LinkTally::clear() {
  std::fill(sizes_.begin(), sizes_.end(), 0);
  links_ = 0;
}

Result<GridQuery> build(const QuerySpec& spec) {
  PW_TRY(Assembled a, assemble(spec), "");
  return std::move(a.q);
}

Result<RowPage> query_rows(Db& db, const QuerySpec& spec) {
  // The index is asked for only when it covers the file; a file being
  // crawled (or one whose index is still to be built) is searched plainly.
  auto current = [&](const migrations::SearchIndex& index) {
    auto is = migrations::search_index_current(db, index);
    return is.has_value() && *is;
  };
  bool indexed = false;
  if (spec.search && spec.tab == Tab::links) {
    indexed = current(migrations::kAnchorSearchIndex) && current(migrations::kTitleSearchIndex);
  } else if (const migrations::SearchIndex* index = tab_search_index(spec.tab); spec.search && index) {
    indexed = current(*index);
  }
  PW_TRY(Assembled a, assemble(spec, indexed), "");
  GridQuery& q = a.q;
  RowPage page;
  // Without a search the total is a filter's count, stored after the audit:
  // counting it anew reads every row of the tab.
  const bool searched = spec.search && !text::chars::trim_whitespace(*spec.search).empty();
  std::optional<std::vector<FilterCount>> stored = searched ? std::nullopt : stored_counts(db, spec.tab);
  if (stored) {
    const std::string_view filter = spec.filter && !spec.filter->empty() ? std::string_view(*spec.filter) : "all";
    for (const FilterCount& c : *stored) {
      if (c.id == filter) page.total = c.count;
    }
  } else {
    PW_TRY(page.total, count_rows(db, q.count_sql, q.params), "");
  }
  // The groups' sizes are stored with the counts, and valid with them.
  if (stored) {
    PW_TRY(bool grouped, link_group_page(db, spec, a, page.total, page), "");
    if (grouped) {
      page.columns = std::move(q.columns);
      return page;
    }
  }
  // A sorted or deep page is chosen by its rows' keys alone, over only the
  // tables its conditions and order name; only the rows on it then have
  // their columns computed. Otherwise every row the sort looks at or the
  // offset skips is joined and computed first. The rows and their order are
  // the same.
  std::string_view key = row_key(spec.tab);
  if (!key.empty() && (spec.sort || page_offset(spec.offset) > 0)) {
    if (auto joined = link_sort_key_sql(spec, a.where)) {
      PW_TRY_VOID(page_by_keys(db, q, key, *joined, a.order, spec, page), "");
      if (static_cast<std::int64_t>(page.rows.size()) == page_limit(spec.limit)) {
        page.columns = std::move(q.columns);
        return page;
      }
    }
    PW_TRY(std::optional<std::int64_t> first, first_key_of_deep_page(db, spec, a, page.total, stored), "");
    if (first) {
      // The page's keys start at a known one: none of the rows before it is stepped over.
      QuerySpec from_first = spec;
      from_first.offset = 0;
      const std::string keys = "SELECT " + std::string(key) + " FROM " + count_from(spec.tab, a.where) + " WHERE " +
                               std::string(key) + " >= " + std::to_string(*first) + " ORDER BY " + a.order +
                               " LIMIT ? OFFSET ?";
      PW_TRY_VOID(page_by_keys(db, q, key, keys, a.order, from_first, page), "");
      page.columns = std::move(q.columns);
      return page;
    }
    std::string keys = "SELECT " + std::string(key) + " FROM " + count_from(spec.tab, a.where + " " + a.order) +
                       " WHERE " + a.where + " ORDER BY " + a.order + " LIMIT ? OFFSET ?";
    // Every URL with a page, in id order: the pages' own index of ids holds
    // them, a few bytes each, where the URLs' rows would be walked and each
    // page looked up (2,000,000 pages, offset 1,000,000: 190 ms to 15 ms).
    // The internal pages are those too when no page is external, which the
    // stored counts tell (a look-up per URL: 240 ms).
    if (tab_from(spec.tab) == kUrlJoin && a.order == "u.id" &&
        (a.where == kHasPage || (a.where == kInternalPage && every_page_internal(db, stored)))) {
      keys = "SELECT p.url_id FROM pages p ORDER BY p.url_id LIMIT ? OFFSET ?";
    }
    PW_TRY_VOID(page_by_keys(db, q, key, keys, a.order, spec, page), "");
  } else {
    PW_TRY_VOID(read_page(db, q.sql, q, spec, page), "");
  }
  page.columns = std::move(q.columns);
  return page;
}

namespace {

// A links tab filter's count from a tally of every link: all links, or a
// sort group whose condition the filter's is.
std::optional<std::int64_t> tallied(Tab tab, const FilterDef& filter, const LinkTally* links) {
  if (links == nullptr || tab != Tab::links || tab_base_where(tab) != "1=1") return std::nullopt;
  if (filter.sql == "1=1") return links->links();
  const std::vector<LinkSortGroup>& groups = link_sort_groups();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].condition == filter.sql) return links->sizes()[g];
  }
  return std::nullopt;
}

// The counts as the tab's queries take them, or from `links` (see
// tallied); `complete` is cleared when a count could not be taken (it then
// reads 0).
std::vector<FilterCount> count_filters(Db& db, Tab tab, bool& complete, const LinkTally* links = nullptr) {
  complete = true;
  std::span<const FilterDef> filters = tab_filters(tab);
  const std::string base(tab_base_where(tab));
  std::vector<FilterCount> out;
  for (const FilterDef& f : filters) out.push_back({f.id, f.label, 0});

  // Reads one row of counts into `into`; false when the statement fails (a
  // missing SQL function, say) or asks for parameters.
  auto count = [&](const std::string& sql, std::span<FilterCount> into) {
    auto stmt = db.prepare(sql);
    if (!stmt.has_value() || sqlite3_bind_parameter_count(stmt->raw()) != 0) return false;
    auto row = stmt->step();
    if (!row.has_value() || !*row) return false;
    for (std::size_t i = 0; i < into.size(); ++i) into[i].count = stmt->column_int64(static_cast<int>(i));
    return true;
  };

  if (tab_from(tab) == kUrlJoin) {
    // All counts in one pass over the URLs: each filter counts the rows for
    // which its condition is true, as its own COUNT(*) would.
    std::string counts, conditions = base;
    for (const FilterDef& f : filters) {
      if (!counts.empty()) counts += ", ";
      counts += "COUNT(CASE WHEN (" + std::string(f.sql) + ") THEN 1 END)";
      conditions += " " + std::string(f.sql);
    }
    if (count("SELECT " + counts + " FROM " + count_from(tab, conditions) + " WHERE " + base, out)) {
      return out;
    }
  }
  // Elsewhere, or when that pass failed, each filter on its own: over the
  // links tab's millions of rows indexes answer most filters far quicker
  // than one pass can test them all, and only a failing count reads 0.
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (const std::optional<std::int64_t> known = tallied(tab, filters[i], links)) {
      out[i].count = *known;
      continue;
    }
    const std::string where = "(" + base + ") AND (" + std::string(filters[i].sql) + ")";
    std::string sql = "SELECT COUNT(*) FROM " + count_from(tab, where);
    // Without a WHERE clause SQLite counts the entries of the table's smallest
    // B-tree instead of reading every row.
    if (base != "1=1" || filters[i].sql != "1=1") sql += " WHERE " + where;
    if (!count(sql, std::span(out).subspan(i, 1))) complete = false;
  }
  return out;
}

}  // namespace

std::vector<FilterCount> filter_counts(Db& db, Tab tab) {
  if (auto stored = stored_counts(db, tab)) return std::move(*stored);
  bool complete = true;
  return count_filters(db, tab, complete);
}

GridCounts take_filter_counts(std::span<Db> readers, const LinkTally* links) {
  const auto& tabs = all_tabs();
  std::vector<std::optional<std::vector<FilterCount>>> taken(tabs.size());
  // The links' sort groups first (unless tallied), the longest jobs, a
  // range of link ids each; then a tab each.
  const std::size_t link_ranges = links != nullptr ? 0 : 4;
  std::int64_t last_link = 0;
  if (!readers.empty() && links == nullptr) {
    if (auto stmt = readers.front().prepare("SELECT COALESCE(max(id), 0) FROM links"); stmt.has_value()) {
      if (auto row = stmt->step(); row.has_value() && *row) last_link = stmt->column_int64(0);
    }
  }
  const std::int64_t range = last_link / static_cast<std::int64_t>(std::max<std::size_t>(link_ranges, 1)) + 1;
  std::vector<std::optional<std::vector<std::int64_t>>> group_sizes(link_ranges);
  std::atomic<std::size_t> next{0};
  const auto take = [&](Db& db) {
    for (std::size_t i = next++; i < link_ranges + tabs.size(); i = next++) {
      if (i < link_ranges) {
        const auto first = static_cast<std::int64_t>(i) * range;
        group_sizes[i] = count_link_sort_groups(db, first, i + 1 == link_ranges ? INT64_MAX : first + range - 1);
        continue;
      }
      bool complete = true;
      const std::size_t tab = i - link_ranges;
      std::vector<FilterCount> counts = count_filters(db, tabs[tab], complete, links);
      // A tab whose counts could not all be taken is counted when asked.
      if (complete) taken[tab] = std::move(counts);
    }
  };
  std::vector<std::thread> threads;
  try {
    for (Db& reader : readers.subspan(readers.empty() ? 0 : 1)) threads.emplace_back(take, std::ref(reader));
  } catch (const std::system_error&) {
    // The threads started and this one share the tabs out.
  }
  if (!readers.empty()) take(readers.front());
  for (std::thread& t : threads) t.join();
  // The groups' sizes, when every range was counted.
  std::optional<std::vector<std::int64_t>> sizes =
      links != nullptr ? links->sizes() : std::vector<std::int64_t>(link_sort_groups().size(), 0);
  for (const auto& part : group_sizes) {
    if (!part) {
      sizes.reset();
      break;
    }
    for (std::size_t g = 0; g < part->size(); ++g) (*sizes)[g] += (*part)[g];
  }
  GridCounts out;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (!taken[i]) continue;
    // Stored with the links' filters, read only by link_group_page (without
    // them the links are sorted plainly).
    if (tabs[i] == Tab::links && sizes) {
      for (std::size_t g = 0; g < sizes->size(); ++g) {
        taken[i]->push_back({link_sort_groups()[g].stored_id, "", (*sizes)[g]});
      }
    }
    out.push_back({tabs[i], std::move(*taken[i])});
  }
  return out;
}

Status store_filter_counts(Db& db, const GridCounts& counts) {
  PW_TRY(Transaction tx, Transaction::begin(db), "");
  PW_TRY_VOID(db.exec("DELETE FROM grid_counts"), "");
  // One pass over the image links' index, in target order.
  PW_TRY_VOID(db.exec("DELETE FROM image_link_counts;"
                      " INSERT INTO image_link_counts (url_id, inlinks, missing_alt)"
                      " SELECT l.to_url_id, COUNT(*), COUNT(CASE WHEN l.alt_text IS NULL OR l.alt_text = '' THEN 1 END)"
                      " FROM links l WHERE l.kind = 'image' GROUP BY l.to_url_id"),
              "counting the images' links");
  PW_TRY(Stmt insert, db.prepare("INSERT INTO grid_counts (tab, filter, count) VALUES (?1, ?2, ?3)"), "");
  for (const TabCounts& tab : counts) {
    for (const FilterCount& c : tab.counts) {
      insert.reset();
      insert.bind(1, to_string(tab.tab)).bind(2, c.id).bind(3, c.count);
      PW_TRY_VOID(insert.run(), "");
    }
  }
  PW_TRY(std::string extent, counts_extent(db), "");
  PW_TRY_VOID(put_meta(db, migrations::kGridCountsMetaKey, extent), "");
  return tx.commit();
}

Status store_filter_counts(Db& db) { return store_filter_counts(db, take_filter_counts(std::span(&db, 1))); }

namespace {

// Issue rows are about the URL that carries the issue.
constexpr RowUrlSql kIssueRowUrl{"u.id", "u.url"};

std::string issue_urls_from() {
  return std::string(tab_from(Tab::internal)) + " JOIN issues i ON i.url_id = u.id";
}

}  // namespace

std::vector<ColumnDef> issue_url_columns() {
  static constexpr ColumnDef kDetail{kIssueDetailColumn, "Detail", "i.detail", ColumnType::text, true};
  static constexpr ColumnDef kData{kIssueDetailDataColumn, "Detail Data", "i.detail", ColumnType::text, false};
  std::span<const ColumnDef> internal = tab_columns(Tab::internal);
  std::vector<ColumnDef> columns(internal.begin(), internal.end());
  columns.push_back(kDetail);
  columns.push_back(kData);
  return columns;
}

Cell issue_detail_cell(const Cell& stored) {
  if (!stored.is_string()) return nullptr;
  auto phrase = analyzer::issue_detail::phrase(stored.get_ref<const std::string&>());
  if (!phrase) return nullptr;
  return text::chars::to_valid_utf8(*phrase);
}

std::string issue_urls_sql() { return issue_urls_sql(std::nullopt).value(); }

Result<std::string> issue_urls_sql(const std::optional<Sort>& sort) {
  std::string order = "u.id";
  if (sort) {
    const std::vector<ColumnDef> columns = issue_url_columns();
    auto column = std::find_if(columns.begin(), columns.end(),
                               [&](const ColumnDef& c) { return c.id == sort->column; });
    if (column == columns.end()) return Error::invalid("unknown sort column '" + echo(sort->column) + "'");
    // As a tab sorts: nulls last either way, ties in id order.
    order = "(" + std::string(column->sql) + ")" +
            (sort->dir == SortDir::asc ? " ASC NULLS LAST" : " DESC NULLS LAST") + ", u.id";
  }
  return "SELECT " + page_select(issue_url_columns(), kIssueRowUrl) + " FROM " + issue_urls_from() +
         " WHERE i.rule = ?1 ORDER BY " + order;
}

Result<RowPage> query_issue_urls(Db& db, std::string_view rule, std::int64_t offset,
                                 std::int64_t limit, const std::optional<Sort>& sort) {
  PW_TRY(std::string sql, issue_urls_sql(sort), "");
  RowPage page;
  page.columns = issue_url_columns();

  PW_TRY(Stmt count, db.prepare("SELECT COUNT(*) FROM " + issue_urls_from() + " WHERE i.rule = ?1"),
         "");
  count.bind(1, rule);
  PW_TRY(bool counted, count.step(), "");
  page.total = counted ? count.column_int64(0) : 0;

  PW_TRY(Stmt stmt, db.prepare(sql + " LIMIT ?2 OFFSET ?3"), "");
  stmt.bind(1, rule).bind(2, page_limit(limit)).bind(3, page_offset(offset));
  PW_TRY_VOID(read_rows(stmt, page.columns.size(), page), "");
  const auto detail = std::find_if(page.columns.begin(), page.columns.end(),
                                   [](const ColumnDef& c) { return c.id == kIssueDetailColumn; });
  const auto at = static_cast<std::size_t>(detail - page.columns.begin());
  for (std::vector<Cell>& row : page.rows) row[at] = issue_detail_cell(row[at]);
  return page;
}

Cell to_json(const Stmt& stmt, int col) {
  switch (stmt.column_type(col)) {
    case storage::ColumnType::null: return nullptr;
    case storage::ColumnType::integer: return stmt.column_int64(col);
    case storage::ColumnType::real: {
      double v = stmt.column_double(col);
      if (!std::isfinite(v)) return nullptr;
      return v;
    }
    case storage::ColumnType::text: return text::chars::to_valid_utf8(stmt.column_text(col));
    case storage::ColumnType::blob:
      return "<" + std::to_string(stmt.column_blob(col).size()) + " bytes>";
  }
  return nullptr;
}

// ---- JSON forms ----

Json to_json(const ColumnDef& column) {
  Json j;
  j["id"] = column.id;
  j["label"] = column.label;
  j["type"] = to_string(column.kind);
  j["defaultVisible"] = column.default_visible;
  return j;
}

Json to_json(const RowPage& page) {
  Json columns = Json::array();
  for (const ColumnDef& c : page.columns) columns.push_back(to_json(c));
  Json rows = Json::array();
  for (const auto& row : page.rows) rows.push_back(Json(row));
  Json j;
  j["columns"] = std::move(columns);
  j["rows"] = std::move(rows);
  j["total"] = page.total;
  Json urls = Json::array();
  for (const RowUrl& u : page.row_urls) {
    urls.push_back(Json{{"id", u.id ? Json(*u.id) : Json(nullptr)}, {"url", u.url ? Json(*u.url) : Json(nullptr)}});
  }
  j["rowUrls"] = std::move(urls);
  return j;
}

Json to_json(const FilterCount& count) {
  Json j;
  j["id"] = count.id;
  j["label"] = count.label;
  j["count"] = count.count;
  return j;
}

Json to_json(const QuerySpec& spec) {
  Json j;
  j["tab"] = to_string(spec.tab);
  j["filter"] = spec.filter ? Json(*spec.filter) : Json(nullptr);
  j["search"] = spec.search ? Json(*spec.search) : Json(nullptr);
  if (spec.sort) {
    j["sort"] = {{"column", spec.sort->column},
                 {"dir", spec.sort->dir == SortDir::asc ? "asc" : "desc"}};
  } else {
    j["sort"] = nullptr;
  }
  j["offset"] = spec.offset;
  j["limit"] = spec.limit;
  return j;
}

namespace {

namespace jr = config::json_read;

constexpr std::array<std::string_view, 2> kSortDirs = {"asc", "desc"};

template <typename T>
Status assign(Result<T> value, T& out) {
  if (!value.has_value()) return std::move(value).error();
  out = std::move(value).value();
  return ok();
}

const std::array<jr::Field<Sort>, 2> kSortFields = {{
    {"column", true, [](const jr::Reader& r, jr::View v, Sort& s) { return assign(r.string(v), s.column); }},
    {"dir", true,
     [](const jr::Reader& r, jr::View v, Sort& s) -> Status {
       auto i = jr::read_name(r, v, kSortDirs);
       if (!i.has_value()) return std::move(i).error();
       s.dir = *i == 0 ? SortDir::asc : SortDir::desc;
       return ok();
     }},
}};

const std::array<jr::Field<QuerySpec>, 6> kQuerySpecFields = {{
    {"tab", false, [](const jr::Reader& r, jr::View v, QuerySpec& q) { return assign(read_tab(r, v), q.tab); }},
    {"filter", false,
     [](const jr::Reader& r, jr::View v, QuerySpec& q) { return assign(r.optional_string(v), q.filter); }},
    {"search", false,
     [](const jr::Reader& r, jr::View v, QuerySpec& q) { return assign(r.optional_string(v), q.search); }},
    {"sort", false,
     [](const jr::Reader& r, jr::View v, QuerySpec& q) -> Status {
       if (v.kind() == jr::Kind::null) {
         q.sort.reset();
         return ok();
       }
       auto sort = read_sort(r, v);
       if (!sort.has_value()) return std::move(sort).error();
       q.sort = std::move(sort).value();
       return ok();
     }},
    {"offset", false, [](const jr::Reader& r, jr::View v, QuerySpec& q) { return assign(r.signed_int(v), q.offset); }},
    {"limit", false, [](const jr::Reader& r, jr::View v, QuerySpec& q) { return assign(r.signed_int(v), q.limit); }},
}};

}  // namespace

Result<Tab> read_tab(const jr::Reader& r, jr::View v) {
  // The alias is read before the strict name list, which does not know it.
  if (v.kind() == jr::Kind::string && v.string() == "javaScript") return Tab::javaScript;
  if (v.kind() == jr::Kind::object && v.size() == 1) {
    const auto members = v.members();
    if (members[0].key == "javaScript" && members[0].value.kind() == jr::Kind::null) {
      return Tab::javaScript;
    }
  }
  auto i = jr::read_name(r, v, tab_names());
  if (!i.has_value()) return std::move(i).error();
  return all_tabs()[*i];
}

Result<Sort> read_sort(const jr::Reader& r, jr::View v) {
  return jr::read_record(r, v, kSortFields, "Sort", "struct Sort with 2 elements", Sort{});
}

Result<QuerySpec> read_query_spec(const jr::Reader& r, jr::View v) {
  return jr::read_record(r, v, kQuerySpecFields, "QuerySpec", "", QuerySpec{});
}

Result<QuerySpec> query_spec_from_json(const Json& json) {
  const nlohmann::json tree = json;
  return read_query_spec(jr::Reader::tree(), jr::View(tree));
}

}  // namespace pagewick_core::storage::queries
