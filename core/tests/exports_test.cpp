/*
 * Exports tabs, issues and a report from crawl databases and checks that rows, labels and counts
 * agree with what the grid queries return. Most exports run into a MemorySink, which keeps labels
 * and rows for comparison and can be told to refuse a row. The tab tests share one generated crawl
 * that each test opens read-only, while the issue tests expect exact rows from a small fixture
 * crawl. The rest covers what surrounds an export: text for a cell, formula detection, the JSON
 * form of a target, staged files that appear under their name on commit, and permissions of
 * written files.
 */
#include "pagewick_core/exports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "exports/export_test_support.h"
#include "pagewick_core/analyzer/rules.h"
#include "pagewick_core/exports/csv.h"
#include "pagewick_core/exports/reports.h"
#include "pagewick_core/exports/sitemap.h"
#include "pagewick_core/exports/xlsx.h"
#include "support/crawl_gen.h"
#include "support/temp_dir.h"

namespace pagewick_core::exports {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using storage::queries::QuerySpec;
using storage::queries::Sort;
using storage::queries::SortDir;
using storage::queries::Tab;
using testing::MemorySink;
using testing::must;

// A generated crawl of a few hundred URLs, so a tab holds more rows than one
// grid page.
class TabExportTest : public ::testing::Test {
 protected:
  // The crawl is generated once for the whole suite, since building 700 URLs for each test would
  // be slow. That sharing holds only as long as no test writes to it.
  static void SetUpTestSuite() {
    dir_ = new pagewick_test::TempDir();
    must(pagewick_test::generate_crawl(dir_->crawl_file("gen"), {.urls = 700, .links_per_page = 8}));
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    // A fresh read-only connection for each test, so no test can change the crawl the others read.
    db_.emplace(must(storage::open_ro(dir_->crawl_file("gen"))));
    // The functions are registered on this one connection, so a newly opened one needs the same
    // call before it runs queries that use them.
    must(analyzer::sqlfn::register_functions(*db_));
  }

  // Every row the grid shows for the query, page by page.
  std::vector<std::vector<Cell>> grid_rows(QuerySpec query) {
    std::vector<std::vector<Cell>> rows;
    // The caller's own limit and offset are overwritten here. A case with offset 400 and limit 10
    // therefore still yields the full list, which is what an export must match.
    query.limit = 500;
    // The loop has no end condition of its own and stops at the first page shorter than 500. With
    // 1000 rows it reads 500, 500 and then an empty page. The step, the limit and the test for a
    // short page must stay the same number, or rows are skipped, repeated or cut off.
    for (query.offset = 0;; query.offset += 500) {
      auto page = must(storage::queries::query_rows(*db_, query));
      rows.insert(rows.end(), page.rows.begin(), page.rows.end());
      if (page.rows.size() < 500) return rows;
    }
  }

  static pagewick_test::TempDir* dir_;
  // Optional because the database is opened in SetUp, after the fixture is constructed. It closes
  // with the fixture object, before the suite deletes the directory.
  std::optional<storage::Db> db_;
};
pagewick_test::TempDir* TabExportTest::dir_ = nullptr;

TEST_F(TabExportTest, HoldsEveryRowTheGridShowsInItsOrder) {
  struct Case {
    const char* name;
    QuerySpec spec;
  };
  // The tie cases sort by columns where many rows share a value. Rows are compared in order, so
  // the export must break ties exactly as the paged query does, in both directions and with a
  // search active.
  const Case cases[] = {
      {"internal, default order", {.tab = Tab::internal}},
      {"paging has no effect", {.tab = Tab::internal, .offset = 400, .limit = 10}},
      {"filter, search and sort",
       {.tab = Tab::internal, .filter = "html", .search = "a", .sort = Sort{"response_ms", SortDir::desc}}},
      {"ties of a sort", {.tab = Tab::internal, .sort = Sort{"status_code", SortDir::asc}}},
      {"ties of a descending sort", {.tab = Tab::internal, .sort = Sort{"status_code", SortDir::desc}}},
      {"ties of a searched sort", {.tab = Tab::internal, .search = "a", .sort = Sort{"indexable", SortDir::desc}}},
      {"links tab", {.tab = Tab::links, .sort = Sort{"anchor_text", SortDir::asc}}},
      {"images tab", {.tab = Tab::images}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink sink;
    std::uint64_t count = must(run_export(*db_, TabTarget{c.spec}, sink));
    // As the grid shows them: its booleans as Yes/No, everything else as read.
    auto expected = grid_rows(c.spec);
    // Cells and columns are paired by index, so a grid row must not hold more cells than the tab
    // has columns. The column's kind decides how the raw cell is shown.
    const auto columns = storage::queries::tab_columns(c.spec.tab);
    for (auto& row : expected) {
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = shown_cell(row[i], columns[i].kind);
    }
    EXPECT_EQ(count, expected.size());
    // Compares whole vectors, so a row out of place fails just as a missing one does.
    EXPECT_EQ(sink.rows, expected);
    // However many rows are read, the header is written once.
    EXPECT_EQ(sink.headers, 1);
    std::vector<std::string> labels;
    for (const auto& col : storage::queries::tab_columns(c.spec.tab)) labels.emplace_back(col.label);
    EXPECT_EQ(sink.labels, labels);
  }
  // The case above that pages must have had more than a page to show.
  EXPECT_GT(grid_rows({.tab = Tab::internal}).size(), 410u);
}

// The filter name is resolved only after the header has gone out. A sink must therefore cope with
// an export that has a header, no rows and an error.
TEST_F(TabExportTest, AnUnknownFilterFailsAfterTheHeader) {
  MemorySink sink;
  auto r = run_export(*db_, TabTarget{{.tab = Tab::internal, .filter = "nope"}}, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid);
  EXPECT_EQ(r.error().chain(), "unknown filter 'nope' for this tab");
  EXPECT_EQ(sink.headers, 1);
  EXPECT_TRUE(sink.rows.empty());
}

class IssueExportTest : public testing::FixtureCrawlTest {};

TEST_F(IssueExportTest, OneRulesIssuesCarryTheInternalColumnsAndTheDetail) {
  MemorySink sink;
  EXPECT_EQ(must(run_export(*db_, IssueTarget{"link.broken"}, sink)), 1u);
  // Taken from the column list instead of written as a number, so a new column does not break the
  // test. The checks below still pin the first two and the last two labels.
  const std::size_t columns = storage::queries::issue_url_columns().size();
  ASSERT_EQ(sink.labels.size(), columns);
  EXPECT_EQ(sink.labels.front(), "ID");
  EXPECT_EQ(sink.labels[1], "Address");
  EXPECT_THAT(std::vector(sink.labels.end() - 2, sink.labels.end()), ElementsAre("Detail", "Detail Data"));
  // The URL is external: the internal tab's own condition does not apply.
  ASSERT_EQ(sink.rows.size(), 1u);
  // Cells are JSON values, so the id compares as a number and the address as a string.
  EXPECT_EQ(sink.rows[0][0], 10);
  EXPECT_EQ(sink.rows[0][1], "https://ext.test/");
  EXPECT_EQ(sink.rows[0].back(), "Connection refused");

  // The detail as the grid says it; the rule's own values beside it.
  MemorySink phrased;
  // This rule stores its detail as a JSON object. The Detail column turns it into a phrase, and
  // Detail Data keeps the stored values, so both forms of the same fact are checked side by side.
  EXPECT_EQ(must(run_export(*db_, IssueTarget{"title.short"}, phrased)), 1u);
  ASSERT_EQ(phrased.rows.size(), 1u);
  EXPECT_THAT(std::vector(phrased.rows[0].end() - 2, phrased.rows[0].end()),
              ElementsAre("4 characters", R"({"chars":4})"));
  MemorySink picked;
  // Columns are picked by key, not by label, and come out in the order asked for.
  must(run_export(*db_, IssueTarget{.rule = "title.short", .columns = {"url", "issue_detail"}}, picked));
  // Each row is shown as one string with its cells joined by a bar, which gives two cells here.
  EXPECT_THAT(picked.shown(), ElementsAre("https://s.test/|4 characters"));

  MemorySink none;
  // A rule nobody knows is not an error: the export succeeds with zero rows and still writes the
  // full header.
  EXPECT_EQ(must(run_export(*db_, IssueTarget{"no.such.rule"}, none)), 0u);
  EXPECT_EQ(none.labels.size(), columns);
  EXPECT_TRUE(none.rows.empty());
}

TEST_F(IssueExportTest, AllIssuesNameTheirRulesInRuleThenAddressOrder) {
  MemorySink sink;
  // Four issues, ordered by rule id as text: img.opp, link.broken, title.short, x.error.
  EXPECT_EQ(must(run_export(*db_, AllIssuesTarget{}, sink)), 4u);
  EXPECT_THAT(sink.labels, ElementsAre("Issue Name", "Issue Type", "Rule", "Address", "Detail", "Detail Data"));
  // Looks the name and severity up in the rule registry, so rewording a rule does not break this
  // test. An id the registry lacks is expected to export as Unknown with severity warning.
  auto known = [](std::string_view id) -> std::string {
    for (const analyzer::Rule* r : analyzer::rules::all()) {
      if (r->id() == id) return std::string(r->name()) + "|" + std::string(analyzer::to_string(r->severity()));
    }
    return "Unknown|warning";
  };
  // The three shapes of a detail: none gives null in both columns, plain text is repeated in both,
  // and a JSON object gives a phrase beside its raw form.
  EXPECT_THAT(sink.shown(),
              ElementsAre(known("img.opp") + "|img.opp|https://s.test/b|null|null",
                          known("link.broken") + "|link.broken|https://ext.test/|Connection refused|Connection refused",
                          known("title.short") + "|title.short|https://s.test/|4 characters|{\"chars\":4}",
                          known("x.error") + "|x.error|https://s.test/a|null|null"));
}

TEST_F(IssueExportTest, SinkAndDatabaseErrorsEndTheExport) {
  MemorySink sink;
  // The sink takes the row at index 0 and refuses the one at index 1. One stored row and no more
  // shows that the export stops at the first refusal, and the sink's error comes back unchanged.
  sink.fail_at = 1;
  auto r = run_export(*db_, AllIssuesTarget{}, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), "sink refused");
  EXPECT_EQ(sink.rows.size(), 1u);

  must(db_->exec("SELECT 1"));  // still usable
  storage::Db broken = must(storage::open_rw(dir_.crawl_file("empty")));  // no schema
  MemorySink other;
  // The file opens but has no tables, so the failure comes from the query itself. Only the failure
  // is asserted, not its wording.
  EXPECT_FALSE(run_export(broken, AllIssuesTarget{}, other).has_value());
}

TEST(CellToString, WritesEachKindOfCell) {
  struct Case {
    Cell cell;
    std::string text;
  };
  // Null becomes empty text, while containers become compact JSON. The largest 64-bit integer must
  // survive digit for digit, which a detour through double would not allow, and 87.0 keeps its
  // decimal so that a float does not read as an integer.
  const Case cases[] = {
      {nullptr, ""},
      {true, "TRUE"},
      {false, "FALSE"},
      {"text, as is", "text, as is"},
      {42, "42"},
      {-7, "-7"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {0.25, "0.25"},
      {87.0, "87.0"},
      {Json::array({1, "a"}), "[1,\"a\"]"},
      {Json{{"k", nullptr}}, "{\"k\":null}"},
  };
  for (const Case& c : cases) EXPECT_EQ(cell_to_string(c.cell), c.text) << c.cell.dump();
}

// Spreadsheets may run a cell that starts with one of these characters. Only the very first
// character counts, so a leading space or quote makes it plain text, and empty text must be
// handled without reading a character.
TEST(FormulaPrefix, IsRecognisedOnTheFirstCharacterOnly) {
  for (std::string_view t : {"=1+1", "+33", "-x", "@SUM(A1)", "\tlead", "\rlead"}) {
    EXPECT_TRUE(looks_like_formula(t)) << t;
  }
  for (std::string_view t : {"", "a=1", " =1", "https://x/?a=-1", "'=1"}) {
    EXPECT_FALSE(looks_like_formula(t)) << t;
  }
}

TEST(TargetJson, ReadsEveryKindAndRefusesBadOnes) {
  for (const char* text :
       {R"({"kind":"allIssues"})", R"({"kind":"issue","rule":"title.missing"})",
        R"({"kind":"report","report":"orphan_pages"})",
        R"({"kind":"tab","spec":{"tab":"images","filter":null,"search":"x","sort":{"column":"url","dir":"desc"},"offset":5,"limit":9}})"}) {
    SCOPED_TRACE(text);
    Json in = Json::parse(text);
    Target t = must(target_from_json(in));
    // Writes the target out and reads it back. The two written forms are compared with each other
    // and not with the input, because writing fills in fields the input may omit.
    Target again = must(target_from_json(to_json(t)));
    EXPECT_EQ(to_json(again), to_json(t));
    EXPECT_EQ(to_json(t)["kind"], in["kind"]);
  }
  // The array form, the one-key form of a report id, and keys beside the
  // variant's own.
  struct Same {
    const char* text;
    const char* as;
  };
  // Left is an accepted spelling, right is the one form that is written. A bare tab gains null
  // filter, search and sort, offset 0 and limit 100. Keys belonging to another kind are not even
  // read: the bad tab name beside allIssues does no harm.
  const Same same[] = {
      {R"(["allIssues"])", R"({"kind":"allIssues"})"},
      {R"({"kind":"allIssues","spec":{"tab":"nope"}})", R"({"kind":"allIssues"})"},
      {R"(["issue","title.missing"])", R"({"kind":"issue","rule":"title.missing"})"},
      {R"({"kind":"report","report":{"orphan_pages":null}})", R"({"kind":"report","report":"orphan_pages"})"},
      {R"(["report","http_headers"])", R"({"kind":"report","report":"http_headers"})"},
      {R"(["tab",{"tab":"h1"}])",
       R"({"kind":"tab","spec":{"tab":"h1","filter":null,"search":null,"sort":null,"offset":0,"limit":100}})"},
  };
  for (const Same& s : same) {
    auto r = target_from_json(Json::parse(s.text));
    ASSERT_TRUE(r.has_value()) << s.text << ": " << r.error().chain();
    // Compared as text, so the order of the keys is checked as well as their values.
    EXPECT_EQ(to_json(*r).dump(), s.as) << s.text;
  }

  struct Bad {
    const char* text;
    const char* message;
  };
  // In the array form the reported length leaves out the kind: ["issue","a","b"] has length 2
  // where 1 is expected. Kinds and report ids are matched with exact case, and a report's display
  // label is not accepted as its id.
  const Bad bad[] = {
      {R"([])", "invalid length 0, expected struct variant Target with 1 or 2 elements"},
      {R"("allIssues")", "invalid type: string \"allIssues\", expected internally tagged enum Target"},
      {R"({"kind":"sheet"})", "unknown variant `sheet`, expected one of `tab`, `issue`, `allIssues`, `report`"},
      {R"({"kind":"AllIssues"})", "unknown variant `AllIssues`, expected one of `tab`, `issue`, `allIssues`, `report`"},
      {R"({"rule":"x"})", "missing field `kind`"},
      {R"({"kind":"issue"})", "missing field `rule`"},
      {R"({"kind":"issue","rule":null})", "invalid type: null, expected a string"},
      {R"({"kind":"report","report":"nope"})",
       "unknown variant `nope`, expected one of `crawl_overview`, `issues_overview`, `all_inlinks`, "
       "`all_outlinks`, `all_anchor_text`, `redirect_chains`, `redirect_and_canonical_chains`, "
       "`canonical_chains`, `orphan_pages`, `insecure_content`, `http_headers`, `custom_extraction`, "
       "`structured_data_validation`"},
      {R"({"kind":"report","report":"Crawl Overview"})", "unknown variant `Crawl Overview`"},
      {R"({"kind":"report","report":"CRAWL_OVERVIEW"})", "unknown variant `CRAWL_OVERVIEW`"},
      {R"({"kind":"tab"})", "missing field `spec`"},
      {R"({"kind":"tab","spec":{"tab":"nope"}})", "unknown variant `nope`"},
      {R"(["allIssues",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["issue"])", "invalid length 0, expected 1 element in sequence"},
      {R"(["issue","a","b"])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const Bad& b : bad) {
    auto r = target_from_json(Json::parse(b.text));
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid);
    // Only the start is compared, which lets some cases leave out the long list of accepted names.
    EXPECT_THAT(r.error().chain(), ::testing::StartsWith(b.message)) << b.text;
  }
}

TEST(StagedFile, TakesTheNameOnlyWhenCommitted) {
  pagewick_test::TempDir dir;
  const auto dest = dir.path() / "out.csv";
  // The staged file is a temporary, destroyed at the end of this statement without a commit.
  must(must(StagedFile::create(dest)).write("never"));  // dropped: nothing stays
  EXPECT_TRUE(testing::names_in(dir.path()).empty());

  {
    // This stream is also a temporary, so the old content is flushed and closed before staging
    // begins.
    std::ofstream(dest) << "old";
    StagedFile file = must(StagedFile::create(dest));
    must(file.write("new "));
    must(file.write("content"));
    EXPECT_EQ(testing::read_file(dest), "old");  // untouched until the commit
    // The destination and the staged file lie side by side in the same folder.
    EXPECT_EQ(testing::names_in(dir.path()).size(), 2u);
    // The commit comes before the scope ends, so the destructor that follows must leave the
    // committed file in place.
    must(file.commit());
  }
  EXPECT_EQ(testing::read_file(dest), "new content");
  EXPECT_THAT(testing::names_in(dir.path()), ElementsAre("out.csv"));

  // A destination whose folder is a file cannot be staged.
  auto r = StagedFile::create(dest / "x.csv");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::io);
  EXPECT_THAT(r.error().chain(), HasSubstr("Not a directory"));
}

class ExportFileModeTest : public testing::FixtureCrawlTest {};

TEST_F(ExportFileModeTest, EveryWrittenFileIsTheUsersAlone) {
  namespace fs = std::filesystem;
  const fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
  // Replacing a file another export left readable by all.
  const fs::path csv = out_ / "issues.csv", xlsx = out_ / "issues.xlsx";
  // Both files start with mode 0744 and must end with 0600. An export that wrote into the existing
  // file, or copied its mode, would leave it readable by everyone.
  for (const fs::path& p : {csv, xlsx}) {
    std::ofstream(p) << "old";
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  must(csv::export_file(*db_, AllIssuesTarget{}, csv));
  must(xlsx::export_file(*db_, ReportTarget{reports::Report::crawl_overview}, xlsx));
  auto sitemaps = must(sitemap::generate(*db_, out_ / "sitemaps", {}));
  // Without a sitemap file the final loop would pass while checking only the two issue files.
  ASSERT_FALSE(sitemaps.files.empty());
  std::vector<fs::path> written = {csv, xlsx};
  written.insert(written.end(), sitemaps.files.begin(), sitemaps.files.end());
  // The comparison is exact, so a leftover execute bit for the owner fails too.
  for (const fs::path& p : written) EXPECT_EQ(fs::status(p).permissions(), kOwnerOnly) << p;
}

}  // namespace
}  // namespace pagewick_core::exports
