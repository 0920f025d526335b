/*
 * Checks the grid's query layer against real SQLite files: a hand-written fixture crawl, generated
 * crawls that are larger than a page, and small databases filled inside a test. Many of the tests
 * reach one answer by two routes, such as query_rows() against the statement build() returns, or
 * stored counts against counts taken afresh, so a faster route that changes the rows shows up as a
 * difference. Helpers turn pages into lists of text, which lets expectations be written as plain
 * strings. The fixture's tests share one file on disk, each through its own read-only connection,
 * so they depend on that file staying as it was set up. Tests that write make their own database
 * in a temporary directory.
 */
#include "pagewick_core/storage/queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "pagewick_core/analyzer/sqlfn.h"
#include "pagewick_core/storage/migrations.h"
#include "storage_test_util.h"
#include "support/crawl_gen.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace pagewick_core::storage::queries {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::must;
using testing::scalar_int;

// Binary mode keeps the bytes as they are on disk, so two results are equal just when the file's
// content is. A file that cannot be opened gives an empty string rather than an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A cell as text: strings bare, null as "null", numbers as JSON writes them.
std::string show(const Cell& cell) { return cell.is_string() ? cell.get<std::string>() : cell.dump(); }

// Looks the column up by id, so expectations do not depend on where the catalogue places it. An
// unknown id records a failure as well as returning an empty list; otherwise a test that expects
// no rows would pass on a misspelt id.
std::vector<std::string> column(const RowPage& page, std::string_view id) {
  // One past the last column stands for "not found" until the loop sets a real index.
  std::size_t index = page.columns.size();
  for (std::size_t i = 0; i < page.columns.size(); ++i) {
    if (page.columns[i].id == id) index = i;
  }
  if (index == page.columns.size()) {
    ADD_FAILURE() << "no column " << id;
    return {};
  }
  std::vector<std::string> out;
  for (const auto& row : page.rows) out.push_back(show(row[index]));
  return out;
}

// The grid fixture in a checkpointed crawl file, read through a read-only
// connection with the audit's functions, as the service opens a crawl.
class GridTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The writing connection is a local, so it is
  // closed when this returns and the tests start from a file that nobody is writing.
  static void SetUpTestSuite() {
    dir_ = new pagewick_test::TempDir();
    path_ = new std::filesystem::path(dir_->crawl_file("grid"));
    Db rw = must(open_rw(*path_));
    must(migrations::migrate(rw));
    // Has to follow the migration, which creates the tables the fixture's statements fill.
    must(rw.exec(pagewick_test::read_fixture(PW_TEST_DATA_DIR, "storage/grid_fixture.sql")));
    // Moves everything from the write-ahead log into the main file and cuts the log to zero
    // length. The hostile-request test depends on this: it compares the bytes of the main file and
    // expects the log to be absent or empty.
    must(rw.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  // The connections belong to the fixture objects, and each of those is destroyed with its test,
  // so none of them is still open when the directory object goes.
  static void TearDownTestSuite() {
    delete path_;
    delete dir_;
  }

  // SQLite keeps registered functions per connection, not in the file, so each new connection has
  // to register them again before it can read a tab such as the URL tab, whose SQL calls url_path.
  void SetUp() override {
    db_.emplace(must(open_ro(*path_)));
    must(analyzer::sqlfn::register_functions(*db_));
  }

  // Runs a query that is expected to succeed. On an error it records a failure with the tab's name
  // and returns an empty page, so the calling test goes on to its next case instead of crashing on
  // a missing value.
  RowPage rows(QuerySpec spec) {
    // A limit equal to the struct's default counts as "not given" and becomes 500, the largest
    // page, so that a case sees all of a fixture tab's rows. A test that passes the default value
    // itself gets 500 too; other limits, negative ones included, go through unchanged.
    if (spec.limit == QuerySpec{}.limit) spec.limit = 500;
    auto page = query_rows(*db_, spec);
    if (!page.has_value()) {
      ADD_FAILURE() << to_string(spec.tab) << ": " << page.error().chain();
      return {};
    }
    return std::move(page).value();
  }

  // Static because gtest makes a new fixture object for each test, while the directory and the
  // file have to last for the whole suite.
  static pagewick_test::TempDir* dir_;
  static std::filesystem::path* path_;
  // Optional so that it can be filled in SetUp() and emptied inside a test: the hostile-request
  // test resets it to close the connection before it reads the file's bytes.
  std::optional<Db> db_;
};
pagewick_test::TempDir* GridTest::dir_ = nullptr;
std::filesystem::path* GridTest::path_ = nullptr;

// Pins the rules other code here leans on: ids are unique within a tab because columns and filters
// are looked up by id, and the first filter is "all" with a condition that is true for each row,
// which lets its count stand for the whole tab.
TEST(Catalogue, EveryTabIsWellFormed) {
  for (Tab tab : all_tabs()) {
    SCOPED_TRACE(std::string(to_string(tab)));
    // The name has to survive the round trip, since requests carry a tab as text.
    EXPECT_EQ(tab_from_string(to_string(tab)), tab);
    std::set<std::string_view> ids;
    // insert() reports false in second when the id was already there, so a repeated id fails here
    // and is named.
    for (const ColumnDef& c : tab_columns(tab)) EXPECT_TRUE(ids.insert(c.id).second) << c.id;
    std::set<std::string_view> filters;
    for (const FilterDef& f : tab_filters(tab)) EXPECT_TRUE(filters.insert(f.id).second) << f.id;
    // An assertion, because the next two lines read element 0.
    ASSERT_FALSE(tab_filters(tab).empty());
    EXPECT_EQ(tab_filters(tab)[0].id, "all");
    EXPECT_EQ(tab_filters(tab)[0].sql, "1=1");

    // Without a filter, search or sort the statement ends in the tab's default order and two
    // placeholders. The parameter list is empty although those two exist: it holds the search
    // texts, and the caller binds limit and offset after them, as plain_rows() does.
    GridQuery q = must(build({.tab = tab}));
    EXPECT_TRUE(q.sql.ends_with("ORDER BY " + std::string(tab_default_order(tab)) +
                                " LIMIT ? OFFSET ?"))
        << q.sql;
    EXPECT_THAT(q.params, IsEmpty());
    EXPECT_EQ(q.columns.size(), tab_columns(tab).size());
  }
  // Names match exactly: a capital letter, snake case, an empty name and a trailing blank are each
  // refused rather than corrected.
  for (std::string_view name : {"Internal", "page_titles", "", "internal "}) {
    EXPECT_EQ(tab_from_string(name), std::nullopt) << name;
  }
  // Same columns, different rows and filters.
  EXPECT_EQ(tab_columns(Tab::external).data(), tab_columns(Tab::responseCodes).data());
  // The equal pointers above mean that both tabs use one column array, so a column added for one
  // of them appears on the other and changes this number for both.
  EXPECT_EQ(tab_columns(Tab::external).size(), 12u);
  EXPECT_NE(tab_base_where(Tab::external), tab_base_where(Tab::responseCodes));
}

// Each row of a page names the URL it is about: the URL of its address
// column (a link's source), by an id of that URL where the crawl holds it.
void expect_rows_name_their_urls(Db& db, Tab tab, const RowPage& page) {
  // row_urls runs parallel to rows, so one index serves both lists below. A failed assertion in
  // this function leaves just this function; the caller carries on with the page it has.
  ASSERT_EQ(page.row_urls.size(), page.rows.size());
  const std::string_view address = tab == Tab::links ? "source" : "url";
  // Subtracting begin() turns the iterator into an index. If no column has the id, the result is
  // the number of columns, which the assertion below refuses before the index is used.
  const auto at = std::find_if(page.columns.begin(), page.columns.end(),
                               [&](const ColumnDef& c) { return c.id == address; }) - page.columns.begin();
  ASSERT_LT(static_cast<std::size_t>(at), page.columns.size());
  Stmt by_url = must(db.prepare("SELECT id FROM urls WHERE url = ?1"));
  for (std::size_t i = 0; i < page.rows.size(); ++i) {
    const RowUrl& url = page.row_urls[i];
    ASSERT_TRUE(url.url.has_value()) << "row " << i;
    EXPECT_EQ(Cell(*url.url), page.rows[i][at]) << "row " << i;
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset has
    // to come before the bind on each round.
    by_url.reset();
    by_url.bind(1, *url.url);
    // A URL the crawl does not hold gives no row and so no id, and the page must then carry an
    // empty id as well. The fixture's sitemap is such a case: its row has a URL but a null id.
    const std::optional<std::int64_t> id = must(by_url.step()) ? std::optional(by_url.column_int64(0)) : std::nullopt;
    EXPECT_EQ(url.id, id) << *url.url;
  }
}

// Every filter and every sort column of every tab is valid SQL over a real
// file, and the filter counts agree with the rows the filters select.
void check_every_filter_and_sort(Db& db) {
  // The lambda below reads this by reference to know which column holds the address, so it must be
  // set to the new tab before that tab's first query.
  Tab current = Tab::internal;
  // Each page fetched through this lambda also has its row URLs checked, so all the queries below
  // test that without asking for it. A failed query is recorded and gives an empty page, which
  // lets the remaining filters and tabs still run.
  auto rows = [&](const QuerySpec& spec) {
    auto page = query_rows(db, spec);
    if (!page.has_value()) {
      ADD_FAILURE() << page.error().chain();
      return RowPage{};
    }
    expect_rows_name_their_urls(db, current, *page);
    return std::move(page).value();
  };
  for (Tab tab : all_tabs()) {
    SCOPED_TRACE(std::string(to_string(tab)));
    current = tab;
    std::vector<FilterCount> counts = filter_counts(db, tab);
    // The loop below indexes the counts and the tab's filters with the same number, so the two
    // lists must have one length.
    ASSERT_EQ(counts.size(), tab_filters(tab).size());
    // The total covers all matching rows, not just those on the page, so the default limit does
    // not matter here.
    const std::int64_t whole = rows({.tab = tab}).total;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const FilterDef& f = tab_filters(tab)[i];
      SCOPED_TRACE(std::string(f.id));
      EXPECT_EQ(counts[i].id, f.id);
      EXPECT_EQ(counts[i].label, f.label);
      RowPage page = rows({.tab = tab, .filter = std::string(f.id), .limit = 500});
      // The total must agree with the separately taken count even when the page cannot hold all
      // rows: 1500 matches give a total of 1500 and 500 rows, 7 matches give 7 and 7.
      EXPECT_EQ(page.total, counts[i].count);
      EXPECT_EQ(static_cast<std::int64_t>(page.rows.size()), std::min<std::int64_t>(page.total, 500));
      // A deeper page is the same slice of the list, whatever tables the
      // filter needs besides the ones the page's rows are chosen from.
      const auto from = page.rows.begin() + std::min<std::ptrdiff_t>(3, std::ssize(page.rows));
      // Offset 3 with limit 7 covers positions 3 up to, not including, 10. The two minimums keep
      // the iterators inside a short list: 5 rows give the slice from 3 to 5, so two rows, and 2
      // rows give an empty slice.
      const auto to = page.rows.begin() + std::min<std::ptrdiff_t>(10, std::ssize(page.rows));
      EXPECT_EQ(rows({.tab = tab, .filter = std::string(f.id), .offset = 3, .limit = 7}).rows,
                decltype(page.rows)(from, to));
    }
    // Holds because filter 0 is "all", whose condition leaves nothing out.
    EXPECT_EQ(counts[0].count, whole);
    // Unfiltered too, where the page's keys may come from another index.
    {
      const RowPage first = rows({.tab = tab, .limit = 500});
      const auto from = first.rows.begin() + std::min<std::ptrdiff_t>(3, std::ssize(first.rows));
      const auto to = first.rows.begin() + std::min<std::ptrdiff_t>(10, std::ssize(first.rows));
      EXPECT_EQ(rows({.tab = tab, .offset = 3, .limit = 7}).rows, decltype(first.rows)(from, to));
    }
    // The search plays no part in the counts.
    EXPECT_EQ(rows({.tab = tab, .search = "zzz-nothing"}).total, 0);
    for (const ColumnDef& c : tab_columns(tab)) {
      // This loop checks that each sort runs and neither loses nor adds rows. It does not look at
      // the order itself; the null and link sort tests do that.
      for (SortDir dir : {SortDir::asc, SortDir::desc}) {
        SCOPED_TRACE(std::string(c.id));
        RowPage page = rows({.tab = tab, .sort = Sort{std::string(c.id), dir}, .offset = 3, .limit = 7});
        EXPECT_EQ(page.total, whole);
        // The rows left after skipping three, at most seven: a tab of 9 rows gives 6, one of 2
        // rows gives 0, one of 1500 gives 7.
        EXPECT_EQ(static_cast<std::int64_t>(page.rows.size()),
                  std::clamp<std::int64_t>(whole - 3, 0, 7));
      }
    }
  }
}

// The fixture's tabs are short, internal with its 9 rows for example, so here the slices run off
// the end of the list; the generated crawl covers full pages.
TEST_F(GridTest, EveryFilterAndSortRunsAndCountsAgree) { check_every_filter_and_sort(*db_); }

// A generated crawl as the writer and the audit leave it, where the planner
// has statistics to go by and the tables are larger than a page, read as the
// service reads it.
Db generated_grid(const pagewick_test::TempDir& dir, std::int64_t urls) {
  // The returned connection reads a file inside the caller's directory, so the caller must declare
  // the directory first: locals are destroyed in reverse order, which closes the connection before
  // the directory goes. Asking the same directory for crawl_file() again gives this same path, and
  // tests that also write use that to open a second connection.
  auto path = dir.crawl_file();
  must(pagewick_test::generate_crawl(path, {.urls = urls, .links_per_page = 20}));
  Db db = must(open_ro(path));
  must(analyzer::sqlfn::register_functions(db));
  return db;
}

TEST(GeneratedGrid, EveryFilterAndSortRunsAndCountsAgree) {
  pagewick_test::TempDir dir;
  // Three times the largest page, so a tab that lists all URLs cannot fit on one page and the
  // 500-row cap comes into play.
  Db db = generated_grid(dir, 1500);
  check_every_filter_and_sort(db);
}

// One query and what one of its columns must show. An empty filter means no filter, and the wanted
// values stand in the tab's default order.
struct FilterCase {
  Tab tab;
  std::string_view filter;
  std::string_view column;
  std::vector<std::string> want;
};

TEST_F(GridTest, FiltersSelectTheirRows) {
  // Values are the text show() gives, so numbers are quoted and a missing value is "null". Cases
  // with an empty filter list the whole tab, so two of them can be read side by side: hreflang's
  // lang is de_DE, en, en-GB and its valid is 0, 1, 1, which makes de_DE the row that the
  // "invalid" filter then selects alone.
  const std::vector<FilterCase> cases = {
      {Tab::internal, "", "id", {"1", "2", "3", "4", "5", "6", "9", "10", "11"}},
      {Tab::internal, "all", "id", {"1", "2", "3", "4", "5", "6", "9", "10", "11"}},
      {Tab::internal, "non_indexable", "id", {"3"}},
      {Tab::internal, "redirection", "id", {"3"}},
      {Tab::internal, "no_response", "id", {"6"}},
      {Tab::internal, "css_js", "id", {"11"}},
      {Tab::external, "", "url", {"http://cdn.test/x.png", "https://other.test/"}},
      {Tab::responseCodes, "blocked_robots", "url", {"https://a.test/private.png"}},
      {Tab::responseCodes, "no_response", "status_group", {"Error", "Error"}},
      {Tab::pageTitles, "missing", "url", {"https://a.test/s_p/Shop/x/shop?q=1"}},
      {Tab::pageTitles, "duplicate", "url", {"https://a.test/", "http://a.test/old"}},
      {Tab::pageTitles, "same_as_h1", "title", {"Home", "Space"}},
      {Tab::h1, "", "h1_1_len", {"4", "null", "3", "4", "5"}},
      {Tab::h1, "missing", "url", {"https://a.test/about"}},
      {Tab::images, "", "inlinks", {"1", "1", "2"}},
      {Tab::images, "", "missing_alt", {"0", "1", "1"}},
      // A robots-blocked image was never requested: not broken. A failed
      // fetch is.
      {Tab::images, "broken", "url", {"http://cdn.test/x.png"}},
      {Tab::images, "large", "url", {"https://a.test/big.png"}},
      {Tab::images, "empty_alt", "url", {"https://a.test/private.png"}},
      {Tab::images, "missing_alt_attr", "url", {"http://cdn.test/x.png"}},
      {Tab::images, "alt_too_long", "url", {"https://a.test/big.png"}},
      {Tab::canonicals, "", "self_referencing", {"1", "1", "0", "null", "null"}},
      {Tab::canonicals, "relative", "url", {"https://a.test/about"}},
      {Tab::canonicals, "canonicalised", "canonical_target", {"https://a.test/"}},
      {Tab::directives, "index", "url", {"https://a.test/about", "https://a.test/s_p/Shop/x/shop?q=1"}},
      {Tab::directives, "follow", "url", {"http://a.test/old"}},
      {Tab::directives, "nofollow", "url", {"https://a.test/about"}},
      {Tab::directives, "none", "url", {"https://a.test/", "https://a.test/a%20b"}},
      {Tab::hreflang, "", "lang", {"de_DE", "en", "en-GB"}},
      {Tab::hreflang, "", "valid", {"0", "1", "1"}},
      {Tab::hreflang, "invalid", "lang", {"de_DE"}},
      {Tab::hreflang, "missing_self", "lang", {"en-GB"}},
      {Tab::hreflang, "from_sitemap", "lang", {"en-GB"}},
      {Tab::sitemaps, "", "url", {"https://a.test/sitemap-2.xml", "https://a.test/sitemap.xml"}},
      {Tab::sitemaps, "errors", "url", {"https://a.test/sitemap-2.xml"}},
      // Broken destinations: 4xx and failed fetches, not robots-blocked or
      // never-fetched ones.
      {Tab::links, "broken", "destination",
       {"https://a.test/gone", "http://cdn.test/x.png", "http://cdn.test/x.png"}},
      {Tab::links, "", "status_code", {"200", "404", "null", "null", "null", "null", "200", "200", "200"}},
      {Tab::links, "generic_anchor", "destination", {"https://a.test/gone"}},
      {Tab::links, "empty_anchor", "destination", {"https://other.test/"}},
      {Tab::links, "external", "destination",
       {"http://cdn.test/x.png", "https://other.test/", "http://cdn.test/x.png"}},
      // Mixed content exists only on HTTPS pages.
      {Tab::security, "", "mixed_content", {"1", "0", "0", "0", "0"}},
      {Tab::security, "mixed_content", "url", {"https://a.test/"}},
      {Tab::security, "", "hsts", {"max-age=31536000", "max-age=31536000", "max-age=31536000",
                                   "max-age=31536000", "max-age=31536000"}},
      {Tab::security, "missing_xfo", "url",
       {"http://a.test/old", "https://a.test/s_p/Shop/x/shop?q=1", "https://a.test/a%20b"}},
      {Tab::url, "", "path", {"/", "/about", "/old", "/s_p/Shop/x/shop", "/a%20b"}},
      {Tab::url, "", "query", {"null", "null", "null", "q=1", "null"}},
      {Tab::url, "underscores", "url", {"https://a.test/s_p/Shop/x/shop?q=1"}},
      {Tab::url, "uppercase", "url", {"https://a.test/s_p/Shop/x/shop?q=1"}},
      {Tab::url, "repetitive", "url", {"https://a.test/s_p/Shop/x/shop?q=1"}},
      {Tab::url, "space", "url", {"https://a.test/a%20b"}},
      {Tab::content, "", "readability",
       {"Easy", "Difficult", "Very Difficult", "null", "Fairly Difficult"}},
      {Tab::content, "", "flesch_score", {"72.3", "45.0", "20.0", "null", "55.5"}},
      {Tab::content, "low_content", "url", {"https://a.test/about"}},
      {Tab::content, "readability_difficult", "url", {"https://a.test/about"}},
      {Tab::metaKeywords, "duplicate", "url", {"https://a.test/", "https://a.test/about"}},
      {Tab::customExtraction, "", "position", {"1", "1", "2", "1"}},
      {Tab::customExtraction, "first", "extractor", {"ai:summary", "price", "ai:summary"}},
      {Tab::ai, "", "prompt", {"summary", "summary"}},
      {Tab::ai, "errors", "url", {"https://a.test/about"}},
      {Tab::pagination, "loop", "url", {"https://a.test/"}},
      {Tab::pagination, "paginated", "url", {"http://a.test/old"}},
      {Tab::customSearch, "missing", "url", {"https://a.test/about"}},
      // Whole tags: "wcag2a" is not "wcag2aa", "wcag2aa" not "wcag2aaa".
      {Tab::accessibility, "wcag2a", "rule", {"image-alt"}},
      {Tab::accessibility, "wcag2aa", "rule", {"color-contrast"}},
      {Tab::accessibility, "wcag22aa", "rule", {"target-size"}},
      {Tab::accessibility, "best_practice", "rule", {"region"}},
      {Tab::accessibility, "serious", "rule", {"color-contrast", "link-in-text"}},
      {Tab::mobile, "small_text", "url", {"https://a.test/about"}},
      {Tab::mobile, "missing_viewport", "url", {"http://a.test/old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.tab)) + " " + std::string(c.filter));
    // The full list is compared in order, so an extra row, a missing one or a changed default
    // order fails as much as a wrong value. The spec sets no limit, which rows() widens to 500.
    EXPECT_THAT(column(rows({.tab = c.tab, .filter = std::string(c.filter)}), c.column),
                ElementsAreArray(c.want));
  }
}

// In a crawl without rendering or the mobile audit (no page of the fixture
// was rendered or audited), the JavaScript tab's raw columns hold the page's
// own values and its rendered ones stay empty; the mobile tab's measures are
// empty, not their columns' defaults.
TEST_F(GridTest, ColumnsOfFeaturesThatWereOffAreEmpty) {
  // The lists describe the same five pages in the same order. The fourth raw_title is null because
  // that page has no title, not because rendering was off. has_viewport keeps real values without
  // the audit: the 0 in third place is the page that the "missing_viewport" filter finds.
  const std::vector<FilterCase> cases = {
      {Tab::javaScript, "", "raw_title", {"Home", "About us", "Old page 50% off", "null", "Space"}},
      {Tab::javaScript, "", "title", {"null", "null", "null", "null", "null"}},
      {Tab::javaScript, "", "raw_word_count", {"500", "150", "80", "300", "250"}},
      {Tab::javaScript, "", "word_count", {"null", "null", "null", "null", "null"}},
      {Tab::mobile, "", "has_viewport", {"1", "1", "0", "1", "1"}},
      {Tab::mobile, "", "mobile_small_text_pct", {"null", "null", "null", "null", "null"}},
      {Tab::mobile, "", "mobile_overflow", {"null", "null", "null", "null", "null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.tab)) + " " + std::string(c.column));
    EXPECT_THAT(column(rows({.tab = c.tab, .filter = std::string(c.filter)}), c.column),
                ElementsAreArray(c.want));
  }
}

// Values out of range are moved to the nearest allowed one instead of being refused: a limit below
// 1 becomes 1, one above 500 becomes 500, and a negative offset becomes 0.
TEST_F(GridTest, PagingBringsLimitAndOffsetIntoRange) {
  struct Case {
    std::int64_t offset, limit;
    std::vector<std::string> want;
  };
  // The tab has 9 rows with ids 1 to 6 and 9 to 11. Offset -3 with limit 2 therefore starts at the
  // first row and gives 1 and 2, not an empty or shortened page; offset 7 leaves the last two;
  // offset 9 is exactly past the end. The last case checks that the extremes of the integer type
  // do not overflow on the way.
  const std::vector<Case> cases = {
      {0, 0, {"1"}},
      {0, -5, {"1"}},
      {-3, 2, {"1", "2"}},
      {2, 2, {"3", "4"}},
      {7, 10000, {"10", "11"}},
      {9, 200, {}},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    RowPage page = rows({.tab = Tab::internal, .offset = c.offset, .limit = c.limit});
    // The total stays the same for each window, also when the page is empty because the offset
    // lies past the end.
    EXPECT_EQ(page.total, 9);
    EXPECT_THAT(column(page, "id"), ElementsAreArray(c.want));
  }
  EXPECT_EQ(page_limit(10000), 500);
}

TEST(GridPaging, PageOfAtMost500Rows) {
  pagewick_test::TempDir dir;
  auto path = dir.crawl_file();
  Db db = must(open_rw(path));
  must(migrations::migrate(db));
  // Makes 600 links, more than one page may hold. Their ids point at no row in urls, and the tab
  // is still expected to count and list them.
  must(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
               "INSERT INTO links (from_url_id, to_url_id, kind) SELECT 1, i, 'anchor' FROM n"));
  // The cap cuts the rows to 500 but leaves the total at 600, from which a caller can tell that
  // there is more to fetch.
  auto page = must(query_rows(db, {.tab = Tab::links, .limit = 10000}));
  EXPECT_EQ(page.total, 600);
  EXPECT_EQ(page.rows.size(), 500u);
}

// The search text is trimmed at both ends, a no-break space included, and then matched anywhere in
// the tab's search text. "%" and "_" keep their LIKE meaning, so "p_ge" finds "page".
TEST_F(GridTest, SearchMatchesTheTabsSearchTextAsALikePattern) {
  struct Case {
    Tab tab;
    std::string search;
    std::vector<std::string> want;  // the url column
  };
  const std::vector<Case> cases = {
      // Blanks only: no condition at all.
      {Tab::pageTitles, " \t\u00a0 ",
       {"https://a.test/", "https://a.test/about", "http://a.test/old",
        "https://a.test/s_p/Shop/x/shop?q=1", "https://a.test/a%20b"}},
      // The title is searched too; ASCII case is ignored.
      {Tab::pageTitles, "  ABOUT us ", {"https://a.test/about"}},
      // A typed "%" is a wildcard: "50%" matches "50" followed by anything.
      {Tab::pageTitles, "50%", {"http://a.test/old"}},
      {Tab::pageTitles, "p_ge", {"http://a.test/old"}},
      {Tab::images, "png", {"https://a.test/big.png", "https://a.test/private.png", "http://cdn.test/x.png"}},
      {Tab::hreflang, "de_DE", {"https://a.test/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    // The url column identifies the row whichever text matched: "de_DE" is found in the hreflang
    // row's language but reported by the page's address.
    EXPECT_THAT(column(rows({.tab = c.tab, .search = c.search}), "url"), ElementsAreArray(c.want));
  }
  // Looks at the statement's parameters without running it: " x " is trimmed and wrapped to "%x%",
  // while blanks alone leave no parameter, so the caller's next placeholder is already the limit.
  EXPECT_THAT(must(build({.tab = Tab::internal, .search = " x "})).params, ElementsAre("%x%"));
  EXPECT_THAT(must(build({.tab = Tab::internal, .search = "   "})).params, IsEmpty());
  // The links tab searches the anchor text and the destination.
  EXPECT_THAT(column(rows({.tab = Tab::links, .search = "click"}), "destination"),
              ElementsAre("https://a.test/gone"));
}

// The rows of the statement build() gives (it never asks the search index
// nor takes another plan), each cell as text ("null" for null).
std::vector<std::vector<std::string>> plain_rows(Db& db, const QuerySpec& spec, std::int64_t limit = 500) {
  // The comparison side for the tests below. The offset is fixed at 0 and the limit comes from the
  // argument, so the spec's own offset and limit have no effect on the rows returned here.
  GridQuery q = must(build(spec));
  Stmt stmt = must(db.prepare(q.sql));
  // SQLite numbers placeholders from 1. With one search text, that text is number 1, the limit 2
  // and the offset 3; without one the limit is 1 and the offset 2.
  int index = 1;
  for (const std::string& p : q.params) stmt.bind(index++, p);
  // Bound as given, without the 500-row cap that query_rows() applies, so a caller can fetch a
  // whole list at once by passing a large number.
  stmt.bind(index, limit);
  stmt.bind(index + 1, std::int64_t{0});
  std::vector<std::vector<std::string>> out;
  while (must(stmt.step())) {
    auto& row = out.emplace_back();
    for (std::size_t c = 0; c < q.columns.size(); ++c) {
      const int col = static_cast<int>(c);
      // Null is tested first so that it does not look like an empty text. The copy into a string
      // is needed because SQLite's text for a column is good only until the next step.
      row.emplace_back(stmt.is_null(col) ? "null" : std::string(stmt.column_text(col)));
    }
  }
  return out;
}

// Reduces the plain statement's rows to their addresses, keeping order and repeats. It is meant
// for tabs that have a url column; the position is looked up once because it is the same for each
// row.
std::vector<std::string> plain_search(Db& db, const QuerySpec& spec) {
  std::size_t url_col = 0;
  for (std::size_t c = 0; c < tab_columns(spec.tab).size(); ++c) {
    if (tab_columns(spec.tab)[c].id == "url") url_col = c;
  }
  std::vector<std::string> urls;
  for (const auto& row : plain_rows(db, spec)) urls.push_back(row[url_col]);
  return urls;
}

// The links tab narrows its search by each run of the text on its own; the
// rows must be those whose joined anchor and destination SQLite's LIKE
// matches, also where a match spans the two.
TEST_F(GridTest, LinksSearchFindsWhatTheJoinedTextMatches) {
  // The whole tab, read once. The two lists taken from it share their index, so entry i of each
  // belongs to the same link.
  const RowPage all = rows({.tab = Tab::links});
  const auto anchors = column(all, "anchor_text"), destinations = column(all, "destination");
  Stmt like = must(db_->prepare("SELECT (COALESCE(?1, '') || ' ' || ?2) LIKE ?3"));
  // The texts cover a match inside one part, matches over the joint, wildcards next to or at the
  // joint ("ere_htt"), wildcards alone, and a text with no match.
  for (const char* search : {"click", "CLICK HERE", "here https", "ere_htt", "k%gone", "Home https://a",
                             "a.test/", "%", "_", "e h", "about x", "no such"}) {
    SCOPED_TRACE(search);
    std::vector<std::string> want;
    for (std::size_t i = 0; i < all.rows.size(); ++i) {
      like.reset();
      // column() has turned a null anchor into the text "null". It has to become a real null
      // again, or the search would be tried against those four letters.
      if (anchors[i] == "null") {
        like.bind(1, std::nullopt);
      } else {
        like.bind(1, anchors[i]);
      }
      like.bind(2, destinations[i]).bind(3, "%" + std::string(search) + "%");
      ASSERT_TRUE(must(like.step()));
      if (like.column_int64(0) == 1) want.push_back(anchors[i] + "|" + destinations[i]);
    }
    const RowPage found = rows({.tab = Tab::links, .search = search});
    std::vector<std::string> got;
    for (std::size_t i = 0; i < found.rows.size(); ++i) {
      // Anchor and destination together identify a link better than either alone. Comparing the
      // lists in order also catches a link that is reported twice.
      got.push_back(column(found, "anchor_text")[i] + "|" + column(found, "destination")[i]);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(found.total, static_cast<std::int64_t>(want.size()));
  }
}

// The links tab sorted by a column of another table, or by its anchor, is
// read through a join or an index that leaves out null keys, and by a
// column of its own group by group; walked page by page it must give the
// plain statement's rows in its order, nulls (last) and ties included.
void check_link_sorts(Db& db, std::int64_t page_size) {
  // Reads each sort twice, once as a single list from the plain statement and once page by page.
  // The page size must not exceed 500: query_rows() would cut a longer page, and the walk would
  // take that for the last one.
  for (const ColumnDef& column : tab_columns(Tab::links)) {
    for (SortDir dir : {SortDir::asc, SortDir::desc}) {
      SCOPED_TRACE(std::string(column.id) + (dir == SortDir::asc ? " asc" : " desc"));
      QuerySpec spec{.tab = Tab::links, .sort = Sort{std::string(column.id), dir}, .limit = page_size};
      // The limit is far above the number of links in these files, so this is the complete list in
      // one read.
      const auto want = plain_rows(db, spec, 1000000);
      std::vector<std::vector<std::string>> walked;
      // Ends at the first page that is not full. The fixture's 9 links at size 2 give four full
      // pages and one of a single row; a total that divides evenly ends with an empty page
      // instead.
      for (spec.offset = 0;; spec.offset += page_size) {
        RowPage page = must(query_rows(db, spec));
        // Checked on each page, since the total must not depend on how far the walk has gone.
        EXPECT_EQ(page.total, static_cast<std::int64_t>(want.size()));
        for (const auto& row : page.rows) {
          auto& cells = walked.emplace_back();
          for (const Cell& cell : row) cells.push_back(show(cell));
        }
        if (static_cast<std::int64_t>(page.rows.size()) < page_size) break;
      }
      // Whole rows in exact order. A tie broken differently on two neighbouring pages would repeat
      // one link and lose another, and that shows here even though the totals agree.
      EXPECT_EQ(walked, want);
    }
  }
}

TEST_F(GridTest, LinksSortedByAnyColumnPageAsThePlainStatement) { check_link_sorts(*db_, 2); }

TEST(GeneratedGrid, LinksSortedByAnyColumnPageAsThePlainStatement) {
  pagewick_test::TempDir dir;
  Db db = generated_grid(dir, 400);
  // Just below the largest page, so the pages are as long as asked, yet their borders do not fall
  // on round numbers.
  check_link_sorts(db, 499);
  // A second connection to the same file, used for changes while the read-only one keeps doing the
  // reading. Each new read on that one sees what has been committed here, so it needs no
  // reopening.
  Db rw = must(open_rw(dir.crawl_file()));
  must(analyzer::sqlfn::register_functions(rw));
  {
    SCOPED_TRACE("with the groups' sizes stored");
    must(store_filter_counts(rw));
    check_link_sorts(db, 499);
  }
  {
    // Links of a position no group names: the stored sizes fall short of
    // every link, and those links must not go missing from the pages.
    SCOPED_TRACE("with a value no group names");
    must(rw.exec("UPDATE links SET position = 'aside' WHERE id % 7 = 0"));
    // Has to come after the update: sizes taken before it would still count the changed links
    // under their old position.
    must(store_filter_counts(rw));
    check_link_sorts(db, 499);
  }
}

// The links tab's sort groups' stored sizes, counted in one pass, are what
// each group's condition counts in SQL, also for values of another type
// than the writer stores (a blob type, a real or a text nofollow).
TEST(GeneratedGrid, StoredSortGroupSizesAreWhatTheirConditionsCount) {
  pagewick_test::TempDir dir;
  Db db = generated_grid(dir, 300);
  Db rw = must(open_rw(dir.crawl_file()));
  must(analyzer::sqlfn::register_functions(rw));
  // The updates run in order and overlap, so a later one wins: link 35 is set by the first and
  // then by the second, link 55 ends with 'no'. The cast matters because SQLite does not treat a
  // blob as equal to a text of the same bytes, so such a kind must not be counted as an anchor.
  must(rw.exec("UPDATE links SET nofollow = 0.0 WHERE id % 5 = 0;"
               " UPDATE links SET nofollow = 1.0 WHERE id % 7 = 0;"
               " UPDATE links SET nofollow = 'no' WHERE id % 11 = 0;"
               " UPDATE links SET kind = CAST('anchor' AS BLOB) WHERE id % 13 = 0;"
               " UPDATE links SET position = NULL WHERE id % 17 = 0;"
               " UPDATE links SET rel = '' WHERE id % 19 = 0;"
               " UPDATE links SET alt_text = 'x' WHERE id % 23 = 0"));
  must(store_filter_counts(rw));
  const auto sizes = testing::rows(rw, "SELECT filter, count FROM grid_counts WHERE tab = 'links' AND filter LIKE 'sort:%'");
  // Stops the test from passing on an empty list, where the loop below would check nothing.
  ASSERT_GT(sizes.size(), 15u);
  for (const std::string& size : sizes) {
    // Each entry reads "sort:", the condition, "|" and the count. The prefix is 5 characters long,
    // and the last "|" is searched for because a condition may contain that character itself:
    // "sort:C|42" gives the condition "C".
    const std::string condition = size.substr(5, size.rfind('|') - 5);
    SCOPED_TRACE(condition);
    // Rebuilds the entry with a count taken by SQL and compares the two. The table is named l
    // because the stored conditions refer to it by that name.
    EXPECT_EQ(size, "sort:" + condition + "|" +
                        std::to_string(scalar_int(rw, "SELECT COUNT(*) FROM links l WHERE " + condition)));
  }
}

// Texts where an index of folded trigrams and SQLite's LIKE could part
// ways: the index must only narrow the rows, never change them.
TEST(IndexedSearch, FindsExactlyWhatThePlainSearchFinds) {
  pagewick_test::TempDir dir;
  const auto path = dir.crawl_file("search");
  {
    // The scope closes the writing connection before the file is opened read-only for the
    // searches.
    Db rw = must(open_rw(path));
    must(migrations::migrate(rw));
    // The texts pair up cases where the two ways of matching differ. LIKE ignores case for ASCII
    // letters only, so "über" does not match "Über", while a folded index may offer that row as a
    // candidate. Others hold "%", "_" and quotation marks, which mean something to LIKE or to the
    // index's query language, or scripts whose characters take several bytes.
    must(rw.exec(R"sql(
      INSERT INTO crawl_meta (key, value) VALUES ('status', 'completed');
      INSERT INTO urls (id, url, host, is_internal, type) VALUES
        (1, 'https://a.test/', 'a.test', 1, 'html'),
        (2, 'https://a.test/Über-uns', 'a.test', 1, 'html'),
        (3, 'https://a.test/caf%C3%A9?q=1', 'a.test', 1, 'html'),
        (4, 'https://a.test/a_b/c%20d', 'a.test', 1, 'html'),
        (5, 'https://a.test/50%25-off', 'a.test', 1, 'html'),
        (6, 'https://a.test/kelvin', 'a.test', 1, 'html'),
        (7, 'https://a.test/page', 'a.test', 1, 'html'),
        (8, 'https://other.test/日本語/ページ', 'other.test', 0, 'html'),
        (9, 'https://a.test/MiXeD/CaSe', 'a.test', 1, 'html'),
        (10, 'https://a.test/say"hi"', 'a.test', 1, 'html'),
        (11, 'https://a.test/img/Logo.PNG', 'a.test', 1, 'image');
      INSERT INTO responses (url_id, status_code) SELECT id, 200 FROM urls;
      INSERT INTO pages (url_id, title, meta_description, h1_1, meta_robots) VALUES
        (1, 'Home', 'Welcome to the Café', 'Main heading', NULL),
        (2, 'ÜBER UNS — Café', NULL, 'Über uns', 'noindex, follow'),
        (3, 'Café crème', 'Crème brûlée, 50% off', NULL, NULL), (4, NULL, NULL, NULL, 'NOINDEX'),
        (5, '50% OFF sale', NULL, NULL, NULL), (6, 'Kelvin scale', NULL, 'kelvin heading', NULL),
        (7, 'Title here', 'here title', NULL, NULL), (9, 'UPPER lower', NULL, NULL, NULL),
        (10, 'She said "hi"', 'say "hi"', NULL, NULL);
      INSERT INTO links (from_url_id, to_url_id, kind, anchor_text) VALUES
        (1, 2, 'anchor', 'Über uns'), (1, 3, 'anchor', 'Café Crème'), (1, 5, 'anchor', '50% OFF'),
        (1, 4, 'anchor', NULL), (1, 6, 'anchor', ''), (2, 7, 'anchor', 'click HERE'),
        (3, 9, 'anchor', 'a_b c%20d'), (1, 8, 'anchor', '日本語のページ'), (1, 11, 'image', NULL),
        (7, 10, 'anchor', 'say "hi"'), (9, 1, 'anchor', 'Home page title'), (6, 6, 'anchor', 'Kelvin');
    )sql"));
    // Built after the inserts, so that it covers these texts.
    must(migrations::build_search_index(rw));
  }
  Db db = must(open_ro(path));
  must(analyzer::sqlfn::register_functions(db));
  // If the index were not current, the comparisons below would say nothing about it.
  ASSERT_TRUE(must(migrations::search_index_current(db)));

  // Texts of one or two characters are too short for a trigram; "日本" is one of them, since
  // characters count and not bytes. A wildcard splits a text into runs: "50% off" leaves "50",
  // again too short, and " off", which can be looked up.
  const char* searches[] = {
      "home", "HOME", "über", "ÜBER", "Über-UNS", "café", "CAFÉ", "%C3%A9", "c3%a9", "caf%C3",
      "a_b", "a_b/c", "%20", "50%", "50%25", "50% off", "_", "%", "%%%", "a", "ab", "e t",
      "日本", "日本語", "語/ペ", "ページ", "kelvin", "kelvin scale", "Kelvin", "page title",
      "page  title", "mixed/case", "MIXED", "say\"hi", "\"hi\"", "a.test", "test/", "//a.",
      "png", "logo.png", "ess", "ü", "x y z", "no such text", "welcome", "WELCOME to", "heading",
      "crème brûlée", "brû", "noindex", "index, fo", "here title", "test/ here",
      // Across a link's anchor and its destination, at a space or a '_'.
      "here https", "HERE_https://a.test/p", "e https", "kelvin https://a.test/kel", "title_https",
      "uns https://a.test/caf", "a_b c", "b_c%20d https", "x https",
  };
  int indexed_tabs = 0;
  for (Tab tab : all_tabs()) {
    // A tab without a search index has just one way to search, so there is nothing to compare. The
    // tabs that do take part are counted, so the loop cannot quietly end up checking none.
    if (tab_search_index(tab) == nullptr) continue;
    ++indexed_tabs;
    for (const char* search : searches) {
      SCOPED_TRACE(std::string(to_string(tab)) + " \"" + search + "\"");
      const QuerySpec spec{.tab = tab, .search = search, .limit = 500};
      RowPage page = must(query_rows(db, spec));
      const std::vector<std::string> want = plain_search(db, spec);
      // Order matters as well as content: rows found through the index must still come in the
      // tab's default order.
      EXPECT_EQ(column(page, "url"), want);
      EXPECT_EQ(page.total, static_cast<std::int64_t>(want.size()));
    }
  }
  // Every tab whose rows are URLs and whose search reads only page texts.
  EXPECT_GE(indexed_tabs, 10);
  // The links, through the anchors' index and the URLs'.
  ASSERT_TRUE(must(migrations::search_index_current(db, migrations::kAnchorSearchIndex)));
  // The links are compared as whole rows, because several links can share a page or a destination
  // and an address alone would not tell them apart.
  for (const char* search : searches) {
    SCOPED_TRACE(std::string("links \"") + search + "\"");
    const QuerySpec spec{.tab = Tab::links, .search = search, .limit = 500};
    RowPage page = must(query_rows(db, spec));
    std::vector<std::vector<std::string>> got;
    for (const auto& row : page.rows) {
      auto& cells = got.emplace_back();
      for (const Cell& cell : row) cells.push_back(show(cell));
    }
    const auto want = plain_rows(db, spec);
    EXPECT_EQ(got, want);
    EXPECT_EQ(page.total, static_cast<std::int64_t>(want.size()));
  }

  // The index is what answered: emptied but still marked current, it finds
  // nothing for a text of three letters, while two letters are searched plainly.
  EXPECT_EQ(must(query_rows(db, {.tab = Tab::links, .search = "crème"})).total, 1);
  {
    // 'delete-all' is an FTS5 command, given as an insert into the column named like the table,
    // which drops all entries of an index that does not keep its own content. The anchors' table
    // is emptied with an ordinary DELETE.
    Db rw = must(open_rw(path));
    must(rw.exec("INSERT INTO search_text(search_text) VALUES ('delete-all'); DELETE FROM search_anchor_text"));
  }
  EXPECT_EQ(must(query_rows(db, {.tab = Tab::internal, .search = "home"})).total, 0);
  EXPECT_EQ(must(query_rows(db, {.tab = Tab::links, .search = "crème"})).total, 0);
  const QuerySpec short_text{.tab = Tab::internal, .search = "ho"};
  EXPECT_EQ(must(query_rows(db, short_text)).total,
            static_cast<std::int64_t>(plain_search(db, short_text).size()));
  // Guards the comparison before it: two zeros would agree as well, and would not show that the
  // short text was searched for in the tables.
  EXPECT_GT(must(query_rows(db, short_text)).total, 0);
}

// A URL never fetched says why in the status column of the tabs that list
// every URL, and the "Not Crawled" filter lists exactly those; a page that
// was cut short shows its Cut column on the internal tab unasked.
TEST(NeverFetchedUrls, SayWhyTheyWereNotCrawled) {
  pagewick_test::TempDir dir;
  const auto path = dir.crawl_file();
  Db rw = must(open_rw(path));
  must(migrations::migrate(rw));
  // One URL for each reason. With a depth limit of 3, URL 3 at depth 4 lies beyond it; URL 4 was
  // skipped at depth 1, so the settings excluded it; URL 5 is external; URL 2 was still queued.
  // URLs 1 and 6 were fetched, and 6 was cut.
  must(rw.exec(R"sql(
    INSERT INTO urls (id, url, host, is_internal, type, depth, status) VALUES
      (1, 'https://a.test/', 'a.test', 1, 'html', 0, 'done'),
      (2, 'https://a.test/left', 'a.test', 1, 'html', 1, 'queued'),
      (3, 'https://a.test/deep', 'a.test', 1, 'html', 4, 'skipped'),
      (4, 'https://a.test/private/x', 'a.test', 1, 'html', 1, 'skipped'),
      (5, 'https://b.test/', 'b.test', 0, 'html', 1, 'skipped'),
      (6, 'https://a.test/big', 'a.test', 1, 'html', 1, 'done');
    INSERT INTO responses (url_id, status_code, cut) VALUES (1, 200, NULL), (6, 200, 'body cut at 5 MiB');
    INSERT INTO crawl_meta (key, value) VALUES ('config_json', '{"max_depth":3}'), ('status', 'completed');
  )sql"));
  // The reason appears in a different column by tab: status on the internal tab, status_group on
  // the other two asked here.
  auto statuses = [&](Tab tab) {
    RowPage page = must(query_rows(rw, {.tab = tab, .filter = "not_crawled"}));
    return column(page, tab == Tab::internal ? "status" : "status_group");
  };
  // The reasons of URLs 3 and 4, in that order. They do not change with the crawl's status, so
  // each case below reuses them.
  const std::vector<std::string> skipped = {"Not crawled: beyond the depth limit",
                                            "Not crawled: excluded by the crawl settings"};
  struct Case {
    std::string_view crawl_status;
    std::string_view left;  // what the URL still queued says
  };
  // Only the queued URL's reason depends on how the crawl ended. A status that is not recognised
  // falls back to the bare "Not crawled".
  for (const Case& c : {Case{"completed", "Not crawled: limit reached"}, Case{"running", "Queued"},
                        Case{"stopped", "Not crawled: crawl stopped"}, Case{"failed", "Not crawled: crawl failed"},
                        Case{"something new", "Not crawled"}}) {
    SCOPED_TRACE(std::string(c.crawl_status));
    Stmt set = must(rw.prepare("UPDATE crawl_meta SET value = ?1 WHERE key = 'status'"));
    must(set.bind(1, c.crawl_status).run());
    // Built up in id order: URL 2 first, then 3 and 4, which is the internal tab's list. URL 5 is
    // added further down, because the response codes tab lists external URLs as well.
    std::vector<std::string> internal = {std::string(c.left)};
    internal.insert(internal.end(), skipped.begin(), skipped.end());
    EXPECT_THAT(statuses(Tab::internal), ElementsAreArray(internal));
    EXPECT_THAT(statuses(Tab::external), ElementsAre("Not crawled: external"));
    internal.push_back("Not crawled: external");
    EXPECT_THAT(statuses(Tab::responseCodes), ElementsAreArray(internal));
  }
  // A settings text that is not JSON says nothing about depth, and fails nothing.
  must(rw.exec("UPDATE crawl_meta SET value = '{not json' WHERE key = 'config_json'"));
  // The first entry is the bare "Not crawled" because the loop's last case left an unknown crawl
  // status in the file. URL 3 now reads as excluded by the settings: without a readable limit its
  // depth gives no reason any more.
  EXPECT_THAT(statuses(Tab::internal), ElementsAre("Not crawled", skipped[1], skipped[1]));
  const RowPage internal = must(query_rows(rw, {.tab = Tab::internal}));
  // Without the filter the five internal URLs 1, 2, 3, 4 and 6 appear, so the fetched ones stand
  // around the others; URL 5 is external and absent.
  EXPECT_THAT(column(internal, "status"), ElementsAre("Success", "Not crawled", skipped[1], skipped[1], "Success"));
  EXPECT_THAT(column(internal, "cut"), ElementsAre("null", "null", "null", "null", "body cut at 5 MiB"));
  for (const ColumnDef& c : internal.columns) {
    if (c.id == "cut" || c.id == "status") {
      EXPECT_TRUE(c.default_visible) << c.id;
    }
  }
}

// Writes each count as "id=count" in the filters' order, so that whole lists can be compared and a
// difference names its filter.
std::vector<std::string> counts_of(Db& db, Tab tab) {
  std::vector<std::string> out;
  for (const FilterCount& c : filter_counts(db, tab)) out.push_back(std::string(c.id) + "=" + std::to_string(c.count));
  return out;
}

// The counts stored after the audit are those counting would give, and are
// read only while they cover the file.
TEST(StoredFilterCounts, EqualTheCountsTakenUntilTheFileChanges) {
  pagewick_test::TempDir dir;
  const auto path = dir.crawl_file();
  must(pagewick_test::generate_crawl(path, {.urls = 1000, .links_per_page = 12}));
  Db db = must(open_rw(path));
  must(analyzer::sqlfn::register_functions(db));
  std::vector<std::vector<std::string>> counted;
  // Taken before anything is stored, as the reference for the rest of the test. The lists are
  // later found by the tab's enum value, which relies on all_tabs() listing the tabs in that
  // order.
  for (Tab tab : all_tabs()) counted.push_back(counts_of(db, tab));
  // The two values per image that come from its links, joined into one list: first inlinks for all
  // rows, then missing_alt.
  const auto image_counts = [&] {
    RowPage images = must(query_rows(db, {.tab = Tab::images, .limit = 500}));
    std::vector<std::string> out = column(images, "inlinks"), alt = column(images, "missing_alt");
    out.insert(out.end(), alt.begin(), alt.end());
    return out;
  };
  const std::vector<std::string> images_counted = image_counts();
  // Taken on several connections, a few tabs each, they are those taken on one.
  {
    std::vector<Db> readers;
    for (int i = 0; i < 3; ++i) {
      // Each reader needs its own functions, or the counts that call them could not be taken on
      // that connection.
      readers.push_back(must(open_ro(path)));
      must(analyzer::sqlfn::register_functions(readers.back()));
    }
    // Flattens the result without sorting it, so the comparison below also requires the tabs to
    // come back in the same order however the work was shared out.
    const auto text = [](const GridCounts& counts) {
      std::vector<std::string> out;
      for (const TabCounts& t : counts) {
        for (const FilterCount& c : t.counts) {
          out.push_back(std::string(to_string(t.tab)) + " " + std::string(c.id) + "=" + std::to_string(c.count));
        }
      }
      return out;
    };
    const GridCounts shared = take_filter_counts(readers);
    EXPECT_EQ(shared.size(), kTabCount);
    EXPECT_EQ(text(shared), text(take_filter_counts(std::span(&db, 1))));
  }
  must(store_filter_counts(db));
  // The images' link counts are stored too, and read from there.
  EXPECT_GT(scalar_int(db, "SELECT COUNT(*) FROM image_link_counts WHERE inlinks > 0"), 0);
  EXPECT_EQ(image_counts(), images_counted);
  // A value that counting could not produce: if -1 turns up in the grid, it was read from the
  // stored table.
  must(db.exec("UPDATE image_link_counts SET inlinks = -1"));
  EXPECT_THAT(image_counts(), ::testing::Contains("-1"));
  // Marking the indexes stale also empties the stored link counts, after which the grid has to
  // count the links again and must arrive at the first values.
  must(migrations::mark_read_indexes_stale(db));
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM image_link_counts"), 0);
  EXPECT_EQ(image_counts(), images_counted);
  // Stored once more, because the checks that follow need stored counts to read.
  must(store_filter_counts(db));
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(DISTINCT tab) FROM grid_counts"), static_cast<std::int64_t>(kTabCount));
  // Adding a million makes the stored value easy to recognise. A count below 10000 keeps the
  // leading "100", for example 870 becomes 1000870, so the prefix is enough to tell it from a
  // fresh count.
  must(db.exec("UPDATE grid_counts SET count = count + 1000000 WHERE tab = 'internal' AND filter = 'html'"));
  EXPECT_THAT(counts_of(db, Tab::internal), ::testing::Contains(::testing::StartsWith("html=100")));
  // A page's total without a search is the stored count; with one it is counted.
  const QuerySpec html_page{.tab = Tab::internal, .filter = "html", .limit = 1};
  EXPECT_GT(must(query_rows(db, html_page)).total, 1000000);
  QuerySpec searched = html_page;
  // A slash occurs in each URL, so this search barely narrows the list; what changes is that the
  // total is counted rather than read, and so stays below a million.
  searched.search = "/";
  EXPECT_LT(must(query_rows(db, searched)).total, 1000000);
  // Takes the added million away again, so that the stored counts can be compared with the ones
  // counted at the start.
  must(db.exec("UPDATE grid_counts SET count = count - 1000000 WHERE tab = 'internal' AND filter = 'html'"));
  for (Tab tab : all_tabs()) {
    EXPECT_EQ(counts_of(db, tab), counted[static_cast<std::size_t>(tab)]) << to_string(tab);
  }
  // A URL added since: counted again, and it counts.
  must(db.exec("INSERT INTO urls (url, host, is_internal, type) VALUES ('https://site.test/new', 'site.test', 1, 'html')"));
  // Asks for the counts anew on each call. The -1 marks a missing filter and cannot be mistaken
  // for a count.
  const auto html = [&] {
    for (const FilterCount& c : filter_counts(db, Tab::internal)) {
      if (c.id == "html") return c.count;
    }
    return std::int64_t{-1};
  };
  // The internal tab's second filter, in the form "html=870". Skipping the 5 characters of "html="
  // leaves the number, and the new URL must raise it by exactly one.
  const std::string before = counted[0][1];
  EXPECT_EQ("html=" + std::to_string(html()), "html=" + std::to_string(std::stoll(before.substr(5)) + 1));
}

// A deep page that starts from a key the stored counts let it know (ids
// without gaps; the internal pages when every page is internal) is the page
// stepping over every row before it gives, also once that no longer holds.
TEST(DeepPages, StartWhereSteppingOverTheRowsBeforeThemStarts) {
  pagewick_test::TempDir dir;
  const auto path = dir.crawl_file();
  must(pagewick_test::generate_crawl(path, {.urls = 1200, .links_per_page = 12}));
  Db db = must(open_rw(path));
  must(analyzer::sqlfn::register_functions(db));
  // Runs the same query as if no counts were stored. The entry in crawl_meta is deleted inside a
  // savepoint and comes back with the rollback, so the next offset finds the stored counts again.
  // ROLLBACK TO leaves the savepoint open, which is why the RELEASE has to follow.
  const auto unstored = [&](const QuerySpec& spec) {
    must(db.exec("SAVEPOINT unstored; DELETE FROM crawl_meta WHERE key = 'grid_counts'"));
    RowPage page = must(query_rows(db, spec));
    must(db.exec("ROLLBACK TO unstored; RELEASE unstored"));
    return page;
  };
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    // Stored at the start of each round, since the changes made between the rounds put the earlier
    // counts out of date.
    must(store_filter_counts(db));
    for (Tab tab : {Tab::links, Tab::responseCodes, Tab::security, Tab::url, Tab::internal}) {
      const std::int64_t total = must(query_rows(db, {.tab = tab, .limit = 1})).total;
      // Enough rows for the offsets below to be spread out: the one seven from the end then lies
      // beyond 17.
      ASSERT_GT(total, 30) << to_string(tab);
      // From just past the start to exactly past the end. An offset of total - 7 must give the
      // last 7 rows although 20 were asked for, total - 1 gives one, and total gives an empty
      // page.
      for (std::int64_t offset : {std::int64_t{1}, std::int64_t{17}, total / 2, total - 7, total - 1, total}) {
        SCOPED_TRACE(std::string(to_string(tab)) + " at " + std::to_string(offset));
        const QuerySpec spec{.tab = tab, .offset = offset, .limit = 20};
        const RowPage stored = must(query_rows(db, spec)), counted = unstored(spec);
        EXPECT_EQ(stored.total, counted.total);
        EXPECT_EQ(stored.rows, counted.rows);
        EXPECT_EQ(std::ssize(stored.rows), std::min<std::int64_t>(20, total - offset));
      }
    }
  };
  // As generated, the ids have no gaps and every page is internal.
  EXPECT_EQ(scalar_int(db, "SELECT max(id) - min(id) + 1 - COUNT(*) FROM links"), 0);
  // Zero means ids without gaps: ids 3 to 7 with five rows give 7 - 3 + 1 - 5 = 0, and with one
  // row missing the result is 1. The test would not reach the shortcut it is about if this did not
  // hold.
  EXPECT_EQ(scalar_int(db, "SELECT max(id) - min(id) + 1 - COUNT(*) FROM urls"), 0);
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM pages p JOIN urls u ON u.id = p.url_id WHERE u.is_internal = 0"), 0);
  check("as generated");
  // Gaps among the ids, a page of an external URL.
  must(db.exec("DELETE FROM links WHERE id IN (5, 6, 400);"
               " INSERT INTO urls (id, url, host, is_internal, type)"
               "   SELECT max(id) + 10, 'https://site.test/far', 'site.test', 1, 'html' FROM urls;"
               " INSERT INTO pages (url_id, title) SELECT max(id), 'far' FROM urls;"
               " INSERT INTO pages (url_id, title) SELECT min(u.id), 'external' FROM urls u WHERE u.is_internal = 0"
               "   AND NOT EXISTS (SELECT 1 FROM pages p WHERE p.url_id = u.id)"));
  // Now an offset can no longer be turned into an id by adding: with ids from 1 and links 5 and 6
  // gone, the link at offset 4 is number 7. The counts are stored again first, so the query has to
  // notice the gaps from those.
  check("with gaps and an external page");
}

// SQLite by itself puts nulls first in ascending order, so the query has to arrange for this, and
// in both directions.
TEST_F(GridTest, SortPutsNullsLastBothWays) {
  struct Case {
    std::string column;
    SortDir dir;
    std::vector<std::string> valued;    // in order
    std::set<std::string> nulls;        // after them, in no set order
  };
  // In each pair the valued ids are exact reverses of one another, because no two values tie. The
  // ids without a value form a set, as their order among themselves is left open.
  const std::vector<Case> cases = {
      {"response_ms", SortDir::asc, {"11", "4", "5", "10", "9", "2", "1"}, {"3", "6"}},
      {"response_ms", SortDir::desc, {"1", "2", "9", "10", "5", "4", "11"}, {"3", "6"}},
      // An indexed column: the index must not bring its nulls first.
      {"title", SortDir::desc, {"10", "3", "1", "2"}, {"4", "5", "6", "9", "11"}},
      {"title", SortDir::asc, {"2", "1", "3", "10"}, {"4", "5", "6", "9", "11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    auto ids = column(rows({.tab = Tab::internal, .sort = Sort{c.column, c.dir}}), "id");
    // Checked before the list is split, so that the iterators below stay inside it.
    ASSERT_EQ(ids.size(), c.valued.size() + c.nulls.size());
    EXPECT_THAT(std::vector<std::string>(ids.begin(), ids.begin() + c.valued.size()),
                ElementsAreArray(c.valued));
    EXPECT_EQ(std::set<std::string>(ids.begin() + c.valued.size(), ids.end()), c.nulls);
  }
}

TEST(Build, RefusesWhatTheCatalogueDoesNotHold) {
  struct Case {
    QuerySpec spec;
    std::string message;
  };
  // The last two cases are texts that no LIKE should see. The NUL is written with an explicit
  // length, or the string would end before it; the long text is one byte over the limit, and the
  // hostile-request test shows that a text of exactly the limit is accepted.
  const std::vector<Case> cases = {
      {{.tab = Tab::internal, .filter = "nope"}, "unknown filter 'nope' for this tab"},
      // A filter or column of another tab is unknown here.
      {{.tab = Tab::h1, .filter = "over_60"}, "unknown filter 'over_60' for this tab"},
      {{.tab = Tab::h1, .sort = Sort{"title", SortDir::asc}}, "unknown sort column 'title'"},
      // The filter is checked before the sort.
      {{.tab = Tab::h1, .filter = "x", .sort = Sort{"y", SortDir::asc}},
       "unknown filter 'x' for this tab"},
      {{.tab = Tab::h1, .search = std::string("a\0b", 3)}, "search text contains a NUL character"},
      {{.tab = Tab::h1, .search = std::string(kMaxSearchBytes + 1, 'a')}, "search text is too long"},
  };
  for (const auto& c : cases) {
    auto q = build(c.spec);
    ASSERT_FALSE(q.has_value()) << c.message;
    EXPECT_EQ(q.error().kind(), ErrorKind::invalid);
    // Compares the start of the message, which fixes the wording a user reads but leaves room for
    // added detail.
    EXPECT_THAT(q.error().chain(), StartsWith(c.message));
  }
  // An empty filter id is no filter; `all` adds its condition and nothing else.
  GridQuery none = must(build({.tab = Tab::h1, .filter = ""}));
  GridQuery all = must(build({.tab = Tab::h1, .filter = "all"}));
  // The base condition alone limits the tab to URLs that have a page. A filter is joined to it in
  // parentheses, so that a condition containing OR cannot reach past the base condition.
  EXPECT_THAT(none.count_sql, ::testing::EndsWith("WHERE p.url_id IS NOT NULL"));
  EXPECT_THAT(all.count_sql, ::testing::EndsWith("WHERE p.url_id IS NOT NULL AND (1=1)"));
}

// Hostile requests on every tab: each one is refused with a short, clear
// error or answered with a correct page, and the file does not change.
TEST_F(GridTest, HostileRequestsOnEveryTabLeaveTheFileUnchanged) {
  // Taken while the test's own connection is open; nothing in the loop is meant to write.
  const std::string before = read_file(*path_);
  const std::string megabyte(1 << 20, '\'');
  // Attempts to break out of a quoted text, an identifier or a comment, followed by odd bytes and
  // sheer size. The text with the NUL and the one that is not valid UTF-8 carry explicit lengths,
  // because a plain literal would stop at the NUL.
  const std::vector<std::string> hostile = {
      "'",
      "\"",
      "' OR 1=1 --",
      "\" OR \"\"=\"",
      "x'); DROP TABLE urls; --",
      "1; DELETE FROM pages",
      "url) AS x FROM urls; --",
      "(SELECT url FROM urls)",
      "-- comment",
      "/*",
      "\\",
      "url ASC",
      std::string("url\0 DESC", 9),
      std::string("\xff\xfe\xc3(", 4),
      megabyte,
  };
  for (Tab tab : all_tabs()) {
    SCOPED_TRACE(std::string(to_string(tab)));
    const std::int64_t whole = rows({.tab = tab}).total;
    for (const std::string& text : hostile) {
      SCOPED_TRACE(text.substr(0, 40));
      // Filters and sort columns are looked up in the catalogue, so any such text must fail as
      // unknown before it becomes SQL. The bound of 300 bytes means that a megabyte of input is
      // not repeated in full in the message.
      auto refused = [&](const QuerySpec& spec) {
        auto page = query_rows(*db_, spec);
        ASSERT_FALSE(page.has_value());
        EXPECT_EQ(page.error().kind(), ErrorKind::invalid);
        EXPECT_THAT(page.error().chain(), StartsWith("unknown "));
        EXPECT_LT(page.error().chain().size(), 300u);
      };
      refused({.tab = tab, .filter = text});
      refused({.tab = tab, .sort = Sort{text, SortDir::desc}});
      // Either outcome is accepted here, but not a wrong page: the text is treated as plain search
      // text, or refused with a message about the search. The offset and limit of -1 are brought
      // into range and must not cause an error themselves.
      auto searched = query_rows(*db_, {.tab = tab, .search = text, .offset = -1, .limit = -1});
      if (searched.has_value()) {
        // Nothing in the fixture holds these texts.
        EXPECT_EQ(searched->total, 0);
        EXPECT_THAT(searched->rows, IsEmpty());
      } else {
        EXPECT_EQ(searched.error().kind(), ErrorKind::invalid) << searched.error().chain();
        EXPECT_THAT(searched.error().chain(), StartsWith("search text "));
      }
    }
    // Wildcards only widen the match; a pattern of nothing but "%" and "_"
    // matches everything the tab holds with text to match.
    auto wild = query_rows(*db_, {.tab = tab, .search = std::string(kMaxSearchBytes, '%')});
    ASSERT_TRUE(wild.has_value()) << wild.error().chain();
    EXPECT_EQ(wild->total, whole);
    // Each "_" stands for one character, so this asks for a text of at least 3000 characters, and
    // the fixture has none.
    auto underscores = query_rows(*db_, {.tab = tab, .search = std::string(3000, '_')});
    ASSERT_TRUE(underscores.has_value());
    EXPECT_EQ(underscores->total, 0);
  }
  // Closes the connection before the file is read, so that the comparison sees its final state on
  // disk.
  db_.reset();
  EXPECT_EQ(read_file(*path_), before);
  // A change could also sit in the write-ahead log and leave the main file as it was, so the log
  // must be missing or empty. The size is asked for only when the file exists, since asking for
  // the size of a missing file would throw.
  EXPECT_FALSE(std::filesystem::exists(path_->string() + "-wal") &&
               std::filesystem::file_size(path_->string() + "-wal") > 0);
}

TEST(QuerySpecJson, ReadsRequestsAndRefusesMalformedOnes) {
  QuerySpec spec = must(query_spec_from_json(Json::parse(
      R"({"tab":"pageTitles","filter":"missing","search":"x","sort":{"column":"title","dir":"desc"},
          "offset":400,"limit":200})")));
  EXPECT_EQ(spec.tab, Tab::pageTitles);
  EXPECT_EQ(spec.filter, "missing");
  ASSERT_TRUE(spec.sort.has_value());
  EXPECT_EQ(spec.sort->dir, SortDir::desc);
  EXPECT_EQ(spec.offset, 400);
  // Compares the exact text, so the order of the keys is fixed too, and a request survives being
  // read and written.
  EXPECT_EQ(to_json(spec).dump(),
            R"({"tab":"pageTitles","filter":"missing","search":"x","sort":{"column":"title","dir":"desc"},"offset":400,"limit":200})");

  // Every key may be left out: the internal tab, its first 100 rows.
  QuerySpec empty = must(query_spec_from_json(Json::parse("{}")));
  EXPECT_EQ(empty.tab, Tab::internal);
  EXPECT_EQ(empty.offset, 0);
  EXPECT_EQ(empty.limit, 100);
  EXPECT_FALSE(empty.sort.has_value());

  // An accepted request and what must come out of it; an empty dir means that no sort may result.
  struct Good {
    const char* json;
    Tab tab;
    std::int64_t offset;
    std::int64_t limit;
    std::optional<SortDir> dir;
  };
  // A tab or direction may be a string or a map with that name as its one key and null as its
  // value. An object may also be an array with its fields in order, where missing ones at the end
  // take their defaults. Unknown keys are ignored. Negative numbers are kept as they are, because
  // the range is applied when the query runs, not when it is read.
  const std::vector<Good> good = {
      {R"({"tab":"h1","sort":null})", Tab::h1, 0, 100, std::nullopt},
      {R"({"tab":{"images":null}})", Tab::images, 0, 100, std::nullopt},
      {R"({"tab":"javascript"})", Tab::javaScript, 0, 100, std::nullopt},
      {R"({"tab":"javaScript"})", Tab::javaScript, 0, 100, std::nullopt},
      {R"({"tab":{"javaScript":null}})", Tab::javaScript, 0, 100, std::nullopt},
      {R"({"sort":{"column":"url","dir":{"desc":null},"extra":1}})", Tab::internal, 0, 100, SortDir::desc},
      {R"({"sort":["url","asc"]})", Tab::internal, 0, 100, SortDir::asc},
      {R"({"offset":-10,"limit":-5})", Tab::internal, -10, -5, std::nullopt},
      {R"({"offset":9223372036854775807})", Tab::internal, INT64_MAX, 100, std::nullopt},
      {R"([])", Tab::internal, 0, 100, std::nullopt},
      {R"(["h2", null, "x", ["url","desc"], 5, 10])", Tab::h2, 5, 10, SortDir::desc},
      {R"({"tab":"h1","unknown":[1,2,3]})", Tab::h1, 0, 100, std::nullopt},
  };
  for (const Good& g : good) {
    auto r = query_spec_from_json(Json::parse(g.json));
    ASSERT_TRUE(r.has_value()) << g.json << ": " << r.error().chain();
    EXPECT_EQ(r->tab, g.tab) << g.json;
    EXPECT_EQ(r->offset, g.offset) << g.json;
    EXPECT_EQ(r->limit, g.limit) << g.json;
    // Turns "no sort" and "sorted by a direction" into one comparable value, so a single line
    // covers both kinds of case.
    EXPECT_EQ(r->sort ? std::optional<SortDir>(r->sort->dir) : std::nullopt, g.dir) << g.json;
  }

  struct Case {
    const char* json;
    const char* message;
  };
  // Offsets and limits must be written as integers: 3.0 and 3e2 are refused although their values
  // are whole. 9223372036854775808 is one more than the largest 64-bit signed value, which the
  // accepted cases include. A sort given as an array needs both of its elements, and a request
  // array may hold at most six.
  const std::vector<Case> cases = {
      {R"("internal")", "invalid type: string \"internal\", expected struct QuerySpec"},
      {R"({"tab":null})", "invalid type: null, expected string or map"},
      {R"({"tab":"Internal"})", "unknown variant `Internal`, expected one of `internal`, `external`"},
      {R"({"tab":"javaScript "})", "unknown variant `javaScript `"},
      {R"({"tab":{"h1":1}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"tab":{"h1":null,"h2":null}})", "invalid value: map, expected map with a single key"},
      {R"({"tab":"h1","filter":3})", "invalid type: integer `3`, expected a string"},
      {R"({"tab":"h1","search":["x"]})", "invalid type: sequence, expected a string"},
      {R"({"tab":"h1","sort":"title"})", "invalid type: string \"title\", expected struct Sort"},
      {R"({"sort":{"column":"id"}})", "missing field `dir`"},
      {R"({"sort":{"dir":"asc"}})", "missing field `column`"},
      {R"({"sort":{"column":"h1_1","dir":"up"}})", "unknown variant `up`, expected `asc` or `desc`"},
      {R"({"sort":{"column":"h1_1","dir":"ASC"}})", "unknown variant `ASC`"},
      {R"({"sort":["url"]})", "invalid length 1, expected struct Sort with 2 elements"},
      {R"({"sort":["url","asc","x"]})", "invalid length 3, expected fewer elements in array"},
      {R"({"offset":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"offset":3.0})", "invalid type: floating point `3.0`, expected i64"},
      {R"({"limit":3e2})", "invalid type: floating point `300.0`, expected i64"},
      {R"({"offset":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"offset":18446744073709551615})", "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"limit":"200"})", "invalid type: string \"200\", expected i64"},
      {R"({"limit":null})", "invalid type: null, expected i64"},
      {R"(["h1",null,null,null,0,100,"x"])", "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = query_spec_from_json(Json::parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid);
    EXPECT_THAT(r.error().chain(), StartsWith(c.message)) << c.json;
  }
}

TEST_F(GridTest, IssueUrlsListEveryUrlOfTheRuleWithItsDetail) {
  // The same limits apply as in the grid: offset -4 becomes 0 and limit 0 becomes 1, so one row
  // comes back while the total still counts both URLs.
  RowPage page = must(query_issue_urls(*db_, "title.duplicate", -4, 0));
  EXPECT_EQ(page.total, 2);
  ASSERT_EQ(page.columns.size(), tab_columns(Tab::internal).size() + 2);
  // The two extra columns follow the internal tab's own, so end()[-2] is the first of them. The
  // second is hidden unless asked for.
  EXPECT_EQ(page.columns.end()[-2].id, "issue_detail");
  EXPECT_EQ(page.columns.back().id, "issue_detail_data");
  EXPECT_FALSE(page.columns.back().default_visible);
  EXPECT_THAT(column(page, "id"), ElementsAre("1"));
  ASSERT_EQ(page.row_urls.size(), 1u);
  EXPECT_EQ(page.row_urls[0].id, 1);
  EXPECT_EQ(page.row_urls[0].url, "https://a.test/");
  EXPECT_THAT(column(must(query_issue_urls(*db_, "title.duplicate", 1, 10)), "issue_detail"),
              ElementsAre("Old page 50% off"));
  // Issues on external URLs are listed too.
  EXPECT_THAT(column(must(query_issue_urls(*db_, "image.broken", 0, 10)), "url"),
              ElementsAre("http://cdn.test/x.png"));
  // A rule id containing quotes is just an id that no issue has: the answer is an empty page, not
  // an error and not all issues.
  RowPage none = must(query_issue_urls(*db_, "no.such' OR '1'='1", 0, 10));
  EXPECT_EQ(none.total, 0);
  EXPECT_THAT(none.rows, IsEmpty());
}

TEST_F(GridTest, WithoutTheAuditFunctionsOnlyTheirTabsFail) {
  // Opened like the fixture's connection but without registering the functions, so SQL that calls
  // them cannot be prepared here.
  Db plain = must(open_ro(*path_));
  auto page = query_rows(plain, {.tab = Tab::url});
  ASSERT_FALSE(page.has_value());
  EXPECT_THAT(page.error().chain(), HasSubstr("no such function: url_path"));
  // A count that cannot be taken is 0; the others are still counted.
  std::vector<FilterCount> counts = filter_counts(plain, Tab::url);
  std::vector<FilterCount> real = filter_counts(*db_, Tab::url);
  ASSERT_EQ(counts.size(), real.size());
  for (std::size_t i = 0; i < counts.size(); ++i) {
    SCOPED_TRACE(std::string(counts[i].id));
    // The filters whose condition mentions a function are recognised by the "url_" in their SQL.
    // Those must come back as 0, and the others must equal the count taken on the full connection,
    // so one failing count does not spoil the rest.
    bool uses_function = tab_filters(Tab::url)[i].sql.find("url_") != std::string_view::npos;
    EXPECT_EQ(counts[i].count, uses_function ? 0 : real[i].count);
  }
  // This tab's SQL does without the functions, so it works on the same connection.
  EXPECT_TRUE(query_rows(plain, {.tab = Tab::internal}).has_value());
}

TEST(CellJson, EveryStorageClassBecomesAJsonValue) {
  Db db = must(Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  // One value for each kind SQLite can return, with the awkward ones included: 9e999 overflows to
  // infinity, the cast makes a text with bytes that are not valid UTF-8, and there is both a large
  // and an empty blob.
  Stmt stmt = must(db.prepare(
      "SELECT NULL, 42, -7, 1.5, 9e999, -9e999, 'plain', CAST(x'41ff42c3' AS TEXT), zeroblob(2048),"
      " x''"));
  ASSERT_TRUE(must(stmt.step()));
  std::vector<Cell> cells;
  for (int c = 0; c < stmt.column_count(); ++c) cells.push_back(to_json(stmt, c));
  // Infinity becomes null because JSON has no way to write it. Each invalid byte turns into the
  // replacement character U+FFFD, whose UTF-8 form is EF BF BD. A blob is shown by its size, and
  // an empty one stays distinct from null. The literal is split before "B" because the hexadecimal
  // escape would otherwise take that letter as another digit.
  EXPECT_EQ(Json(cells).dump(),
            "[null,42,-7,1.5,null,null,\"plain\",\"A\xEF\xBF\xBD" "B\xEF\xBF\xBD\",\"<2048 bytes>\","
            "\"<0 bytes>\"]");
}

TEST_F(GridTest, JsonFormsForTheUi) {
  // This filter leaves one sitemap, which keeps the complete JSON short enough to compare as text.
  // It fixes the key names the interface reads, such as defaultVisible and rowUrls, and shows that
  // a bool column still carries a number, here 1.
  RowPage page = rows({.tab = Tab::sitemaps, .filter = "index"});
  EXPECT_EQ(to_json(page).dump(),
            R"({"columns":[)"
            R"({"id":"url","label":"Sitemap","type":"text","defaultVisible":true},)"
            R"({"id":"status_code","label":"Status Code","type":"number","defaultVisible":true},)"
            R"({"id":"url_count","label":"URLs","type":"number","defaultVisible":true},)"
            R"({"id":"is_index","label":"Sitemap Index","type":"bool","defaultVisible":true},)"
            R"({"id":"error","label":"Error","type":"text","defaultVisible":true}],)"
            R"("rows":[["https://a.test/sitemap.xml",200,8,1,null]],"total":1,)"
            // Nothing linked to the sitemap: it is not among the crawl's URLs.
            R"("rowUrls":[{"id":null,"url":"https://a.test/sitemap.xml"}]})");
  // Picks the count by its place in the catalogue, so moving the "errors" filter would fail here
  // although the counts themselves were right.
  EXPECT_EQ(to_json(filter_counts(*db_, Tab::sitemaps)[2]).dump(),
            R"({"id":"errors","label":"Errors","count":1})");
}

}  // namespace
}  // namespace pagewick_core::storage::queries
