// The rule catalogue, one row per rule, grouped as the catalogue is: each
// row builds a small crawl file through the writer holding a URL that must
// carry the rule's issue and one that must not, audits it whole, and checks
// both (and the flagged URL's detail, when the row gives one).
//
// Adding a rule's test is adding a row to kCases. The builder's default
// page is unremarkable, so a row edits only what its rule looks at.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audit_test_support.h"
#include "pagewick_core/analyzer/rules.h"
#include "support/crawl_builder.h"
#include "support/temp_dir.h"

namespace pagewick_core::analyzer {
namespace {

using pagewick_test::CrawlBuilder;
using testing::issue_detail;

// The two URLs a row's fixture names.
struct Pair {
  std::int64_t flagged = 0;
  std::int64_t clean = 0;
};

struct RuleCase {
  const char* rule;
  std::function<Pair(CrawlBuilder&)> build;
  std::optional<std::string> detail;  // of the flagged URL's issue; unchecked when absent
  config::CrawlConfig config = {};
};

const std::vector<RuleCase>& cases() {
  static const std::vector<RuleCase> kCases = {
      // ---- responses, redirects and transport ----
      {"response.4xx",
       [](CrawlBuilder& b) {
         Pair p{.clean = b.page("https://a.test/")};
         p.flagged = b.url("https://a.test/gone");
         b.response(p.flagged, [](auto& r) { r.status_code = 404; });
         // A rate-limited answer is not a client error.
         const auto limited = b.url("https://a.test/busy");
         b.response(limited, [](auto& r) { r.status_code = 429; });
         return p;
       },
       "HTTP 404"},
      {"response.slow",
       [](CrawlBuilder& b) {
         Pair p{.clean = b.page("https://a.test/")};
         p.flagged = b.page("https://a.test/slow", {}, [](auto& r) { r.response_ms = 1600; });
         return p;
       },
       R"({"response_ms":1600})"},

      // ---- titles, descriptions and headings ----
      {"title.missing",
       [](CrawlBuilder& b) {
         Pair p{.clean = b.page("https://a.test/")};
         p.flagged = b.page("https://a.test/untitled", [](auto& page) { page.title = ""; });
         // A meta refresh page needs no title.
         b.page("https://a.test/refresh", [](auto& page) {
           page.title.reset();
           page.meta_refresh = "0; url=/";
         });
         return p;
       },
       "NULL"},
      {"title.duplicate",
       [](CrawlBuilder& b) {
         auto same = [](auto& page) { page.title = "Shared title of two indexable pages"; };
         Pair p{.flagged = b.page("https://a.test/", same)};
         b.page("https://a.test/copy", same);
         // The clean page shares it too, but is not indexable and does not count.
         p.clean = b.page("https://a.test/hidden", [&](auto& page) {
           same(page);
           page.indexable = false;
         });
         return p;
       },
       R"({"title":"Shared title of two indexable pages","matches":1})"},

      // ---- canonicals, indexability, sitemaps and links ----

      // ---- images, content and hreflang ----

      // ---- URLs ----

      // ---- structured data, security, validation and mobile ----

      // ---- JavaScript rendering, pagination, AMP and accessibility ----

      // ---- mobile audit ----
  };
  return kCases;
}

class CatalogueRow : public ::testing::TestWithParam<RuleCase> {};

TEST_P(CatalogueRow, FlagsOneUrlAndNotTheOther) {
  const RuleCase& c = GetParam();
  pagewick_test::TempDir dir;
  Pair pair;
  {
    CrawlBuilder builder(dir.crawl_file());
    pair = c.build(builder);
    builder.finish();
  }
  testing::AuditSink sink;
  testing::audit(dir.crawl_file(), sink, c.config);
  EXPECT_EQ(sink.errors(), std::vector<std::string>{});
  storage::Db db = testing::open_for_audit(dir.crawl_file());
  auto flagged = issue_detail(db, pair.flagged, c.rule);
  ASSERT_TRUE(flagged.has_value()) << "the URL that must carry the issue has none";
  if (c.detail) {
    EXPECT_EQ(*flagged, *c.detail);
  }
  EXPECT_EQ(issue_detail(db, pair.clean, c.rule), std::nullopt)
      << "the URL that must not carry the issue has it";
}

// Every SQL rule of the catalogue has its row.
TEST(CatalogueRules, EverySqlRuleHasARow) {
  for (const Rule* rule : rules::all()) {
    if (!dynamic_cast<const SqlRule*>(rule)) continue;
    bool found = false;
    for (const RuleCase& c : cases()) found |= rule->id() == c.rule;
    EXPECT_TRUE(found) << rule->id() << " has no row in catalogue_test.cpp";
  }
}

std::string case_name(const ::testing::TestParamInfo<RuleCase>& info) {
  std::string name = info.param.rule;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Catalogue, CatalogueRow, ::testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace pagewick_core::analyzer
