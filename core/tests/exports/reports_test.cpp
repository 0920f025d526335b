/*
 * Checks the report writers by running them on small crawl databases and comparing the headers,
 * rows and counts that reach an in-memory sink. Tests on the fixture crawl go through one helper
 * that writes a report and checks the returned count against the delivered rows. Others build
 * their own database to fix rule counts, the output of a crawl with no data, and how failures
 * surface. The last test covers the catalogue itself: ids, labels and the JSON form. Expected rows
 * are compared in order, so a changed sort order fails as surely as a changed cell.
 */
#include "pagewick_core/exports/reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "export_test_support.h"
#include "pagewick_core/analyzer/rules.h"
#include "support/temp_dir.h"

namespace pagewick_core::exports::reports {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::MemorySink;
using testing::must;

class ReportTest : public testing::FixtureCrawlTest {
 protected:
  // Hands back the filled sink so that a test can look at labels and rows. The checks here are
  // EXPECT and not ASSERT because GoogleTest's ASSERT macros need a function returning void.
  MemorySink run(Report report) {
    MemorySink sink;
    std::uint64_t count = must(write(*db_, report, sink));
    EXPECT_EQ(count, sink.rows.size());
    EXPECT_EQ(sink.headers, 1);
    return sink;
  }
};

TEST_F(ReportTest, EachDatasetListsWhatItsRowsAreFor) {
  struct Case {
    Report report;
    std::vector<std::string> rows;  // cells joined by "|", null as "null"
  };
  // Stands between a hop's status code and the URL it leads to in the chain cells.
  const std::string kArrow = " \u2192 ";
  // The datasets describe one crawl and must agree. Of the eight outlinks, dropping the image, the
  // script and the external link leaves the five inlinks. "About" points at /a from the start page
  // and from /canon, hence 2|2, and the link to /b without a text counts under an empty anchor,
  // not null. Since /a names /b as its canonical, both redirects to /a also show up as
  // redirect-and-canonical chains ending at /b.
  const Case cases[] = {
      {Report::all_inlinks,
       {"https://s.test/|https://s.test/a|Home|null|null|follow|nav|200",
        "https://s.test/a|https://s.test/|About|null|null|follow|nav|200",
        "https://s.test/a|https://s.test/b|A page|null|null|follow|content|200",
        "https://s.test/a|https://s.test/canon|About|null|null|follow|content|200",
        "https://s.test/b|https://s.test/|null|null|nofollow|nofollow|footer|200"}},
      {Report::all_outlinks,
       {"https://s.test/|https://s.test/a|anchor|About|null|null|follow|nav|200|yes",
        "https://s.test/|https://s.test/b|anchor|null|null|nofollow|nofollow|footer|200|yes",
        "https://s.test/|http://s.test/logo.png|image|null|Logo|null|follow|header|200|yes",
        "https://s.test/|https://ext.test/|anchor|Partner|null|sponsored|follow|content|null|no",
        "https://s.test/|https://s.test/app.js|script|null|null|null|follow|head|404|yes",
        "https://s.test/a|https://s.test/|anchor|Home|null|null|follow|nav|200|yes",
        "https://s.test/b|https://s.test/a|anchor|A page|null|null|follow|content|200|yes",
        "https://s.test/canon|https://s.test/a|anchor|About|null|null|follow|content|200|yes"}},
      {Report::all_anchor_text,
       {"https://s.test/|Home|1|1", "https://s.test/a|About|2|2", "https://s.test/a|A page|1|1",
        "https://s.test/b||1|1"}},
      // The three-hop chain comes first.
      {Report::redirect_chains,
       {"https://s.test/r3|3|301" + kArrow + "https://s.test/r3b  |  302" + kArrow +
            "https://s.test/r3c  |  301" + kArrow + "https://s.test/a|https://s.test/a|200",
        "https://s.test/old|1|301" + kArrow + "https://s.test/a|https://s.test/a|200"}},
      {Report::redirect_and_canonical_chains,
       {"https://s.test/old|https://s.test/a|301|https://s.test/b",
        "https://s.test/r3|https://s.test/a|301|https://s.test/b"}},
      {Report::canonical_chains, {"https://s.test/canon|https://s.test/a|https://s.test/b"}},
      // The start page has no inlinks either, but is never an orphan.
      {Report::orphan_pages, {"https://s.test/orphan|sitemap|yes|yes|Orphan"}},
      {Report::insecure_content, {"https://s.test/|http://s.test/logo.png|image|200"}},
      {Report::structured_data_validation,
       {"https://s.test/|json-ld|Product|yes|[\"missing: offers\"]|null",
        "https://s.test/a|microdata|Article|no|null|[\"missing: image\"]"}},
      // Extractors in byte order (capitals first), values in position order.
      {Report::custom_extraction,
       {"https://s.test/|Ann|10 | 12", "https://s.test/a|null|null", "https://s.test/canon|Bo | Cy|null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.report));
    EXPECT_THAT(run(c.report).shown(), ElementsAreArray(c.rows));
  }
  // The columns of this report depend on the crawl's extractors, so its labels are checked apart
  // from the rows. "Author" sorts before "price" because of its capital.
  EXPECT_THAT(run(Report::custom_extraction).labels, ElementsAre("Address", "Author", "price"));
}

TEST_F(ReportTest, HttpHeadersListEveryCrawledInternalUrl) {
  MemorySink sink = run(Report::http_headers);
  // Nine is also the "Internal URLs crawled" figure of the overview. A fatal check, as the lines
  // below index into the rows.
  ASSERT_EQ(sink.rows.size(), 9u);
  EXPECT_EQ(testing::show_row(sink.rows[0]),
            "https://s.test/|200|text/html|null|max-age=31536000|nosniff|DENY|null|no-referrer|"
            "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(sink.rows.back()[0], "https://s.test/app.js");
}

TEST_F(ReportTest, CrawlOverviewCountsEachValueOnItsOwn) {
  MemorySink sink = run(Report::crawl_overview);
  EXPECT_THAT(sink.labels, ElementsAre("Metric", "Value"));
  // The counts can be cross-checked: 9 internal and 1 external make the 10 URLs crawled, and so do
  // 6 successes, 2 redirections, 1 client error and 1 without a response.
  EXPECT_THAT(sink.shown(),
              ElementsAre("Start URL|https://s.test/", "Status|finished", "Started (unix)|1700000000",
                          "Finished (unix)|null", "Pagewick version|0.1.0", "Total URLs encountered|12",
                          "Internal URLs encountered|11", "URLs crawled|10", "Internal URLs crawled|9",
                          "External URLs checked|1", "HTML pages parsed|5", "Indexable pages|5",
                          "Non-indexable pages|0", "Success (2xx)|6", "Redirection (3xx)|2",
                          "Client error (4xx)|1", "Server error (5xx)|0", "Rate limited (429)|0",
                          "No response|1", "Blocked by robots.txt|0", "Images|1", "CSS & JavaScript|1",
                          "Average response time (ms)|33", "Sitemaps found|1", "URLs in sitemaps|1",
                          // 100 - 10 * (1 + 3 + 0.25) / 5 = 91.5, rounded away from zero
                          "Site health score (0\u2013100)|92.0", "Issues \u2014 errors|2",
                          "Issues \u2014 warnings|1", "Issues \u2014 opportunities|1"));
  // Row 25 is the health score. It has to stay a floating-point value even when whole, or it would
  // be shown as 92 instead of 92.0.
  EXPECT_TRUE(sink.rows[25][1].is_number_float());
}

TEST_F(ReportTest, IssuesOverviewListsTheSummarysRulesWithTheirTexts) {
  const auto rules = analyzer::rules::all();
  // Two rules are taken by position, so the test holds whatever the catalogue lists first, as long
  // as it has two.
  ASSERT_GE(rules.size(), 2u);
  const analyzer::Rule& once = *rules[0];
  const analyzer::Rule& twice = *rules[1];
  pagewick_test::TempDir dir;
  // The stored severity 'x' is no real one: the Type column must come from the catalogue's rule,
  // not from the issue row. The fourth issue names an unknown rule and must be dropped, which
  // leaves two rows from four issues.
  storage::Db db = testing::make_crawl(
      dir.crawl_file(),
      "INSERT INTO urls (id, url, host, is_internal, type) VALUES"
      " (1, 'https://s.test/', 's.test', 1, 'html'), (2, 'https://s.test/2', 's.test', 1, 'html');"
      "INSERT INTO issues (url_id, rule, severity) VALUES (1, '" + std::string(once.id()) + "', 'x'),"
      " (1, '" + std::string(twice.id()) + "', 'x'), (2, '" + std::string(twice.id()) + "', 'x'),"
      " (2, 'not.in.the.catalogue', 'error');");
  MemorySink sink;
  EXPECT_EQ(must(write(db, Report::issues_overview, sink)), 2u);
  EXPECT_THAT(sink.labels, ElementsAre("Issue", "Type", "Rule", "URLs", "Description", "How to Fix"));
  // Builds the expected line from the rule object, so rewording a rule's texts does not break this
  // test.
  auto row = [](const analyzer::Rule& r, int count) {
    return std::string(r.name()) + "|" + std::string(analyzer::to_string(r.severity())) + "|" +
           std::string(r.id()) + "|" + std::to_string(count) + "|" + std::string(r.description()) +
           "|" + std::string(r.how_to_fix());
  };
  // Most severe first, then the most issues.
  const bool once_first = once.severity() < twice.severity();
  // With equal severities once_first is false, and the rule with two issues leads the one with a
  // single issue.
  EXPECT_THAT(sink.shown(), once_first ? ElementsAre(row(once, 1), row(twice, 2))
                                       : ElementsAre(row(twice, 2), row(once, 1)));
}

TEST(ReportsOnAnEmptyCrawl, GiveHeadersZerosAndNulls) {
  pagewick_test::TempDir dir;
  storage::Db db = testing::make_crawl(dir.crawl_file(), "");
  MemorySink overview;
  // The overview has a fixed set of 29 metrics, so its row count does not shrink when there is no
  // data.
  EXPECT_EQ(must(write(db, Report::crawl_overview, overview)), 29u);
  for (const auto& row : overview.rows) {
    SCOPED_TRACE(row[0].get<std::string>());
    // Metadata, the start URL, the average and the score are missing; every count is 0.
    EXPECT_TRUE(row[1].is_null() || row[1] == 0);
  }
  // Null and not 0: with no responses there is no average, and a 0 would read as a measured time.
  EXPECT_TRUE(overview.rows[22][1].is_null());  // average response time
  for (Report report : all()) {
    // Skipped because it has rows even for an empty crawl; the other reports give a header and
    // nothing else.
    if (report == Report::crawl_overview) continue;
    SCOPED_TRACE(to_string(report));
    MemorySink sink;
    EXPECT_EQ(must(write(db, report, sink)), 0u);
    EXPECT_EQ(sink.headers, 1);
  }
  MemorySink extraction;
  must(write(db, Report::custom_extraction, extraction));
  // Without extractors there are no extractor columns, and the address column stands alone.
  EXPECT_THAT(extraction.labels, ElementsAre("Address"));
}

TEST_F(ReportTest, SinkAndDatabaseErrorsEndTheReport) {
  MemorySink sink;
  // The sink accepts two rows and refuses the next, so the report stops with two of its eight rows
  // delivered. The sink's own message comes back without added context.
  sink.fail_at = 2;
  auto r = write(*db_, Report::all_outlinks, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), "sink refused");
  EXPECT_EQ(sink.rows.size(), 2u);

  storage::Db bare = must(storage::open_rw(dir_.crawl_file("bare")));  // no tables at all
  MemorySink overview;
  // With no tables the overview still yields its full set of rows, while the two reports below
  // return an error instead of an empty result.
  EXPECT_EQ(must(write(bare, Report::crawl_overview, overview)), 29u);  // never fails on its data
  MemorySink links;
  EXPECT_FALSE(write(bare, Report::all_inlinks, links).has_value());
  MemorySink issues;
  EXPECT_FALSE(write(bare, Report::issues_overview, issues).has_value());
  EXPECT_TRUE(issues.rows.empty());
}

TEST(ReportCatalogue, IdsLabelsAndJson) {
  ASSERT_EQ(all().size(), kReportCount);
  EXPECT_EQ(info(Report::crawl_overview).label, "Crawl Overview");
  EXPECT_EQ(info(Report::structured_data_validation).label,
            "Structured Data: Validation Errors & Warnings");
  EXPECT_EQ(info(Report::custom_extraction).description,
            "One row per page, one column per extractor; multiple matches joined with \" | \".");
  for (Report r : all()) {
    // Every id must survive the trip to text and back, so a report added without its string
    // mapping fails here.
    EXPECT_EQ(report_from_string(to_string(r)), r);
    EXPECT_FALSE(info(r).description.empty());
  }
  // Ids are matched with their exact case.
  EXPECT_FALSE(report_from_string("Crawl_Overview").has_value());
  // Comparing the dumped text also fixes the key order: id, label, description, which is not
  // alphabetical.
  EXPECT_EQ(to_json(info(Report::orphan_pages)).dump(),
            R"({"id":"orphan_pages","label":"Orphan Pages","description":"Indexable pages nothing links to, and how the crawler found them."})");
}

}  // namespace
}  // namespace pagewick_core::exports::reports
