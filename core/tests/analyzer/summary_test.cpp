// The issue summary and the health score over issue rows written straight
// into a real crawl file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit_test_support.h"
#include "pagewick_core/analyzer.h"
#include "support/crawl_builder.h"
#include "support/temp_dir.h"

namespace pagewick_core::analyzer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::must;

struct Issue {
  // Counts from 0: the indexable pages come first, then the hidden ones, and pages + hidden is the
  // external URL.
  int page;  // index into the fixture's URLs
  const char* rule;
  const char* severity;
};

// `pages` indexable pages, `hidden` non-indexable ones, one external URL
// (the last id), and the given issues.
storage::Db crawl_with(const pagewick_test::TempDir& dir, int pages, int hidden,
                       const std::vector<Issue>& issues) {
  std::vector<std::int64_t> ids;
  {
    // The inner block ends the builder's lifetime before the same file is opened again below.
    pagewick_test::CrawlBuilder b(dir.crawl_file());
    for (int i = 0; i < pages + hidden; ++i) {
      ids.push_back(b.page("https://a.test/" + std::to_string(i),
                           [&](auto& p) { p.indexable = i < pages; }));
    }
    ids.push_back(b.url("https://b.test/"));
  }
  storage::Db db = testing::open_for_audit(dir.crawl_file());
  for (const Issue& i : issues) {
    auto stmt = must(db.prepare("INSERT INTO issues (url_id, rule, severity) VALUES (?1, ?2, ?3)"));
    // at() throws on an index outside the list, so a mistyped case cannot attach its issue to the
    // wrong URL. Rule and severity are bound as plain text, which lets tests store ids the
    // catalogue does not know.
    stmt.bind(1, ids.at(i.page)).bind(2, i.rule).bind(3, i.severity);
    must(stmt.run());
  }
  return db;
}

// Flattens each entry into "rule severity count", so one matcher checks order, severity and count
// together.
std::vector<std::string> summary(storage::Db& db) {
  std::vector<std::string> out;
  for (const auto& s : must(issue_summary(db))) {
    out.push_back(s.rule + " " + std::string(to_string(s.severity)) + " " + std::to_string(s.count));
  }
  return out;
}

TEST(IssueSummary, MostSevereThenMostFrequentThenCatalogueOrder) {
  pagewick_test::TempDir dir;
  std::vector<Issue> issues;
  for (int i = 0; i < 5; ++i) issues.push_back({i, "response.slow", "warning"});
  // Added after response.slow but expected before it: with equal severity, nine issues outrank
  // five.
  for (int i = 0; i < 9; ++i) issues.push_back({i, "title.duplicate", "warning"});
  issues.push_back({0, "title.missing", "error"});
  // Equal in severity and count: catalogue order (response.4xx first).
  issues.push_back({1, "title.missing", "error"});
  issues.push_back({0, "response.4xx", "error"});
  issues.push_back({1, "response.4xx", "error"});
  issues.push_back({3, "retired.rule", "error"});  // not in the catalogue: left out
  storage::Db db = crawl_with(dir, 10, 0, issues);
  EXPECT_THAT(summary(db), ElementsAre("response.4xx error 2", "title.missing error 2",
                                       "title.duplicate warning 9", "response.slow warning 5"));
  // The texts come from the catalogue, since the issue rows written here hold no more than a URL,
  // a rule id and a severity.
  const auto first = must(issue_summary(db)).front();
  EXPECT_EQ(first.name, "Client Error (4xx)");
  EXPECT_THAT(first.description, ::testing::StartsWith("The URL returned a 4xx status."));
  EXPECT_THAT(first.how_to_fix, ::testing::StartsWith("Restore the page"));
}

TEST(HealthScore, AveragesTheCappedPenaltyOfIndexablePages) {
  struct Case {
    const char* name;
    int pages, hidden;
    std::vector<Issue> issues;
    // No value when there is no indexable page to average over.
    std::optional<double> want;
  };
  std::vector<Issue> five_errors, four_warnings, every_page_four_errors;
  // The score goes by severity, so these made-up ids count, unlike in the summary.
  for (const char* r : {"a.1", "a.2", "a.3", "a.4", "a.5"}) five_errors.push_back({0, r, "error"});
  for (const char* r : {"b.1", "b.2", "b.3", "b.4"}) four_warnings.push_back({0, r, "warning"});
  for (int p = 0; p < 3; ++p) {
    for (const char* r : {"c.1", "c.2", "c.3", "c.4"}) every_page_four_errors.push_back({p, r, "error"});
  }
  // The score is 100 minus ten times the average penalty per indexable page. Five errors on one of
  // ten pages are capped at 10, which averages 1 and gives 90. Four warnings on a single page cost
  // 1 each and give 60. One opportunity among five pages costs 0.25, averages 0.05 and gives 99.5,
  // rounded to 100. In the last case index 2 is the hidden page and index 3 the external URL.
  const std::vector<Case> cases = {
      {"no issues", 4, 0, {}, 100},
      {"no indexable page", 0, 2, {}, std::nullopt},
      {"a page's penalty stops at 10", 10, 0, five_errors, 90},
      {"four warnings on the one page", 1, 0, four_warnings, 60},
      {"99.5 rounds up", 5, 0, {{0, "o.1", "opportunity"}}, 100},
      {"every page at the cap", 3, 0, every_page_four_errors, 0},
      // Issues of non-indexable pages and of URLs without a page do not count.
      {"only other URLs' issues", 2, 1, {{2, "e.1", "error"}, {3, "e.2", "error"}}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no issues are left over from the one before.
    pagewick_test::TempDir dir;
    storage::Db db = crawl_with(dir, c.pages, c.hidden, c.issues);
    EXPECT_EQ(must(health_score(db)), c.want);
  }
}

TEST(IssueSummary, EmptyWithoutIssues) {
  pagewick_test::TempDir dir;
  storage::Db db = crawl_with(dir, 2, 0, {});
  EXPECT_THAT(summary(db), IsEmpty());
}

}  // namespace
}  // namespace pagewick_core::analyzer
