/*
 * Runs SQL rules against real crawl files and checks the rows they leave in the issues table. The
 * fixture builds a small crawl, finishes it, opens it for the audit and registers the SQL
 * functions; its tests then make throwaway rules and run them on that connection. The catalogue
 * tests go through the shipped rules instead, checking their texts and order and running each of
 * them on an empty crawl. The last test fixes the text forms and the ranking of severities.
 */
#include "pagewick_core/analyzer/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "audit_test_support.h"
#include "pagewick_core/analyzer/sqlfn.h"
#include "support/crawl_builder.h"
#include "support/temp_dir.h"

namespace pagewick_core::analyzer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::issue_detail;
using testing::must;
using testing::open_for_audit;

// Three internal pages answering in 100, 900 and 2000 ms, and one URL of
// another host answering slowly.
class RuleRunner : public ::testing::Test {
 protected:
  // The order matters: the crawl is finished before the file is opened for the audit, and the
  // functions are registered after that, because SQLite keeps them per connection and not in the
  // file. A rule calling url_path on a connection without them would fail to prepare.
  void SetUp() override {
    pagewick_test::CrawlBuilder b(dir_.crawl_file());
    quick_ = b.page("https://a.test/", {}, [](auto& r) { r.response_ms = 100; });
    medium_ = b.page("https://a.test/medium", {}, [](auto& r) { r.response_ms = 900; });
    slow_ = b.page("https://a.test/slow", {}, [](auto& r) { r.response_ms = 2000; });
    external_ = b.url("https://b.test/");
    b.response(external_, [](auto& r) { r.response_ms = 5000; });
    b.finish();
    db_.emplace(open_for_audit(dir_.crawl_file()));
    must(sqlfn::register_functions(*db_));
  }

  // Returns the number of issue rows this run inserted, not the number of rows the select
  // produced. The default config is a temporary that lives until the call ends, long enough for
  // the context built here.
  Result<std::uint64_t> run(const SqlRule& rule, const config::CrawlConfig& config = {}) {
    return rule.run(RuleContext{*db_, config});
  }

  // Gives one string per issue with the columns joined by "|". Ordering by id keeps the order of
  // insertion, which the ElementsAre checks depend on.
  std::vector<std::string> issues() {
    return storage::testing::rows(*db_,
                                  "SELECT url_id, rule, severity, detail FROM issues ORDER BY id");
  }

  // Declared before db_ so that it is destroyed after it: the connection is gone before the
  // directory object is.
  pagewick_test::TempDir dir_;
  std::optional<storage::Db> db_;
  // Row ids in the crawl, filled in by SetUp. Tests build their expected text from them and assume
  // no particular numbers.
  std::int64_t quick_ = 0, medium_ = 0, slow_ = 0, external_ = 0;
};

TEST_F(RuleRunner, BindsOnlyTheThresholdsTheRuleNames) {
  const SqlRule slow("test.slow", "Slow", "d", "h",
                     "SELECT url_id, response_ms AS detail FROM responses"
                     " WHERE response_ms > :slow_ms",
                     Severity::warning);
  config::CrawlConfig config;
  config.slow_response_ms = 800;
  EXPECT_EQ(must(run(slow, config)), 3u);  // medium, slow and the external URL
  config.slow_response_ms = 1500;
  // The issues of the first run have to go first. Otherwise the slow page and the external URL
  // would already be recorded under this rule, and the second run would insert 0 rows instead of
  // 2.
  must(db_->exec("DELETE FROM issues"));
  EXPECT_EQ(must(run(slow, config)), 2u);
  EXPECT_THAT(issues(), ElementsAre(std::to_string(slow_) + "|test.slow|warning|2000",
                                    std::to_string(external_) + "|test.slow|warning|5000"));

  // Every named threshold at once, with its SQL type; none mentioned is fine.
  const std::string all_sql = "SELECT " + std::to_string(quick_) +
                              " AS url_id, json_array(:slow_ms, :title_min_len, :title_max_len,"
                              " :title_max_px, :desc_min_len, :desc_max_len, :desc_max_px,"
                              " :deep_threshold, :thin_words, :h2_min_words, :max_outlinks,"
                              " :url_max_len, :large_image_bytes, :min_text_ratio, :blocked_error,"
                              " typeof(:min_text_ratio), :__rule, :__severity) AS detail";
  // The select takes no table, so it yields exactly one row, for the quick page. The JSON array
  // keeps the type of each bound value, which shows numbers bound as numbers and not as text.
  const SqlRule all("test.all", "All", "d", "h", all_sql, Severity::opportunity);
  const SqlRule none("test.none", "None", "d", "h",
                     "SELECT url_id, NULL AS detail FROM pages", Severity::error);
  EXPECT_EQ(must(run(all)), 1u);
  // Three, not four: the external URL has a response but no row in pages. A NULL detail does not
  // stop a row from being recorded.
  EXPECT_EQ(must(run(none)), 3u);
  // The run used a default config, so these are the default thresholds, and changing a default
  // changes this line. The last two values are the rule's own id and severity, bound like the
  // thresholds.
  EXPECT_EQ(issue_detail(*db_, quick_, "test.all"),
            R"([1500,30,60,580,70,155,990,3,200,300,300,115,307200,0.1,"Blocked by robots.txt","real","test.all","opportunity"])");
  EXPECT_EQ(issue_detail(*db_, quick_, "test.none"), "NULL");
}

// The wrapper, not the rule, writes id and severity; NULL ids are dropped;
// a URL with several rows keeps the first and counts once; an issue found
// again by a second run is not inserted twice.
TEST_F(RuleRunner, WrapsTheSelectIntoOneInsertPerUrl) {
  // The select yields five rows: one for each of the three pages, one without a URL, and a second
  // one for the slow page. Three are left to insert.
  const std::string sql =
      "SELECT url_id, 'first' AS detail, 'other' AS rule, 'bogus' AS severity FROM pages"
      " UNION ALL SELECT NULL, 'no url', 'x', 'y'"
      " UNION ALL SELECT " + std::to_string(slow_) + ", 'second', 'x', 'y'";
  const SqlRule rule("test.wrap", "Wrap", "d", "h", sql, Severity::error);
  EXPECT_EQ(must(run(rule)), 3u);
  // Zero is a success here: the same rows are found again, but none is new.
  EXPECT_EQ(must(run(rule)), 0u);
  EXPECT_THAT(issues(), ElementsAre(std::to_string(quick_) + "|test.wrap|error|first",
                                    std::to_string(medium_) + "|test.wrap|error|first",
                                    std::to_string(slow_) + "|test.wrap|error|first"));
}

TEST_F(RuleRunner, FailuresNameTheRuleAndInsertNothing) {
  struct Case {
    const char* sql;
    std::vector<std::string> phrases;
  };
  // The first three fail while the statement is prepared. The trailing semicolon is among them
  // because the select is placed inside a larger statement, which it would cut short. The last one
  // sorts the failing page to the end, so the empty table checked below also shows that the
  // earlier rows of that statement were not kept.
  const std::vector<Case> cases = {
      {"SELECT url_id, detail FROM no_such_table",
       {"preparing rule test.broken", "no such table: no_such_table"}},
      {"SELECT url_id FROM pages", {"preparing rule test.broken", "no such column: detail"}},
      {"SELECT url_id, NULL AS detail FROM pages;", {"preparing rule test.broken"}},
      // ln() of a text fails while running, after some rows were produced.
      {"SELECT url_id, CASE WHEN url_id = " "(SELECT MAX(url_id) FROM pages)"
       " THEN ln('x') END AS detail FROM pages ORDER BY url_id",
       {"running rule test.broken", "invalid function parameter type at index 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const SqlRule rule("test.broken", "Broken", "d", "h", c.sql, Severity::error);
    auto result = run(rule);
    ASSERT_FALSE(result.has_value());
    // The phrases run from the outside in: first the stage and the rule's id, then the message
    // from SQLite.
    const auto& phrases = result.error().phrases();
    // Stops the test here if there are too few phrases, since the loop below indexes by the
    // expected count.
    ASSERT_GE(phrases.size(), c.phrases.size());
    for (std::size_t i = 0; i < c.phrases.size(); ++i) EXPECT_THAT(phrases[i], HasSubstr(c.phrases[i]));
    EXPECT_THAT(issues(), ::testing::IsEmpty());
  }
}

TEST(RuleCatalogue, IdsAreUniqueAndTheDuplicatePassRulesComeLast) {
  const std::vector<const Rule*> rules = rules::all();
  // Guards the indexing further down: with fewer than two rules, size() - 2 would wrap round to a
  // huge unsigned number.
  ASSERT_GE(rules.size(), 2u);
  std::set<std::string_view> ids;
  for (const Rule* rule : rules) {
    SCOPED_TRACE(std::string(rule->id()));
    EXPECT_TRUE(ids.insert(rule->id()).second) << "id used twice";
    EXPECT_FALSE(rule->name().empty());
    EXPECT_FALSE(rule->description().empty());
    EXPECT_FALSE(rule->how_to_fix().empty());
    EXPECT_NE(rule->id().find('.'), std::string_view::npos) << "ids read category.check";
  }
  EXPECT_EQ(rules[rules.size() - 2]->id(), "content.duplicate_exact");
  EXPECT_EQ(rules[rules.size() - 2]->severity(), Severity::error);
  EXPECT_EQ(rules.back()->id(), "content.near_duplicate");
  EXPECT_EQ(rules.back()->severity(), Severity::warning);
  EXPECT_EQ(rules::all(), rules) << "every list holds the same shared records";
}

// Every rule runs on a crawl file with nothing in it (the schema as a new
// or migrated file has it): a rule whose SQL does not fit the schema fails
// here by its id. Pass rules touch nothing.
TEST(RuleCatalogue, EveryRuleRunsOnAnEmptyCrawlFile) {
  pagewick_test::TempDir dir;
  storage::Db db = open_for_audit(dir.crawl_file());
  must(sqlfn::register_functions(db));
  const config::CrawlConfig config;
  for (const Rule* rule : rules::all()) {
    SCOPED_TRACE(std::string(rule->id()));
    auto inserted = rule->run(RuleContext{db, config});
    // The message carries the whole error chain, so a failure shows the SQL problem next to the
    // rule id from the trace.
    ASSERT_TRUE(inserted.has_value()) << inserted.error().chain();
    EXPECT_EQ(*inserted, 0u);
  }
  // Checks the table itself as well, because the loop above relies on the counts that the rules
  // report.
  EXPECT_EQ(storage::testing::scalar_int(db, "SELECT COUNT(*) FROM issues"), 0);
}

// A smaller value is more severe, so an ascending sort puts errors first. Reordering the
// enumerators would turn that round.
TEST(Severity, TextFormsAndRanking) {
  EXPECT_EQ(to_string(Severity::error), "error");
  EXPECT_EQ(to_string(Severity::warning), "warning");
  EXPECT_EQ(to_string(Severity::opportunity), "opportunity");
  EXPECT_LT(Severity::error, Severity::warning);
  EXPECT_LT(Severity::warning, Severity::opportunity);
}

}  // namespace
}  // namespace pagewick_core::analyzer
