#include "pagewick_core/analyzer/duplicates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit_test_support.h"
#include "pagewick_core/analyzer.h"
#include "pagewick_core/text/metrics.h"
#include "support/crawl_builder.h"
#include "support/temp_dir.h"

namespace pagewick_core::analyzer::duplicates {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using pagewick_test::CrawlBuilder;
using storage::testing::rows;
using testing::must;

class Duplicates : public ::testing::Test {
 protected:
  storage::Db finished(CrawlBuilder& b) {
    b.finish();
    return testing::open_for_audit(dir_.crawl_file());
  }
  std::vector<std::string> issues(storage::Db& db, std::string_view rule) {
    return rows(db, "SELECT url_id, severity, detail FROM issues WHERE rule = '" + std::string(rule) +
                        "' ORDER BY url_id");
  }
  pagewick_test::TempDir dir_;
};

TEST_F(Duplicates, ExactCopiesAmongIndexablePagesWithText) {
  CrawlBuilder b(dir_.crawl_file());
  const std::string hash = text::content_hash("the same words on both pages");
  auto copy = [&](auto& p) { p.content_hash = hash; };
  auto a = b.page("https://a.test/", copy);
  auto c = b.page("https://a.test/copy", copy);
  // Neither gets it nor counts: not indexable.
  b.page("https://a.test/hidden", [&](auto& p) {
    copy(p);
    p.indexable = false;
  });
  // Pages without main text share the hash of the empty text; they are
  // no copies of each other.
  const std::string empty = text::content_hash("");
  for (const char* path : {"/blank-1", "/blank-2", "/blank-3"}) {
    b.page(std::string("https://a.test") + path, [&](auto& p) {
      p.word_count = 0;
      p.content_hash = empty;
    });
  }
  for (const char* path : {"/no-hash-1", "/no-hash-2"}) {
    b.page(std::string("https://a.test") + path, [](auto& p) { p.content_hash = ""; });
  }
  storage::Db db = finished(b);
  EXPECT_EQ(must(detect_exact(db)), 2u);
  const std::string detail = R"(|error|{"matches":1,"content_hash":")" + hash + "\"}";
  EXPECT_THAT(issues(db, "content.duplicate_exact"),
              ElementsAre(std::to_string(a) + detail, std::to_string(c) + detail));
  EXPECT_EQ(must(detect_exact(db)), 0u) << "nothing inserted twice";
}

// Simhashes at distance 3 match, at 4 they do not; short pages, pages
// without a fingerprint and non-indexable pages are no candidates.
TEST_F(Duplicates, NearCopiesDifferInFewerThanFourBits) {
  constexpr std::int64_t kBase = 0x0123456789abcdefLL;
  CrawlBuilder b(dir_.crawl_file());
  auto with = [](std::int64_t simhash, std::uint32_t words = 400, bool indexable = true) {
    return [=](auto& p) {
      p.simhash = simhash;
      p.word_count = words;
      p.indexable = indexable;
    };
  };
  auto base = b.page("https://a.test/", with(kBase));
  auto three = b.page("https://a.test/three", with(kBase ^ 0x7));          // 3 bits from base
  auto four = b.page("https://a.test/four", with(kBase ^ 0xf0000000LL));  // 4 bits from base, 7 from three
  b.page("https://a.test/short", with(kBase, 49));
  b.page("https://a.test/hidden", with(kBase, 400, false));
  b.page("https://a.test/none", with(0));
  b.page("https://a.test/none-2", with(0));
  storage::Db db = finished(b);
  EXPECT_EQ(must(detect_near(db)), 2u);
  EXPECT_THAT(issues(db, "content.near_duplicate"),
              ElementsAre(std::to_string(base) + "|warning|{\"capped\":false,\"matches\":1,\"url_ids\":[" +
                              std::to_string(three) + "]}",
                          std::to_string(three) + "|warning|{\"capped\":false,\"matches\":1,\"url_ids\":[" +
                              std::to_string(base) + "]}"));
  (void)four;
}

// A page matching 20 others keeps 16 of them; the detail names the ten
// smallest of those.
TEST_F(Duplicates, NearMatchesAreCappedAtSixteen) {
  constexpr std::int64_t kBase = 0x5555aaaa5555aaaaLL;
  CrawlBuilder b(dir_.crawl_file());
  auto hub = b.page("https://a.test/", [](auto& p) { p.simhash = kBase; });
  std::vector<std::int64_t> others;
  for (int i = 0; i < 20; ++i) {
    // Each one bit from the hub, two from each other: all of them match.
    const std::int64_t h = kBase ^ (std::int64_t{1} << (i + 16));
    others.push_back(b.page("https://a.test/" + std::to_string(i), [=](auto& p) { p.simhash = h; }));
  }
  storage::Db db = finished(b);
  EXPECT_EQ(must(detect_near(db)), 21u);
  auto detail = testing::issue_detail(db, hub, "content.near_duplicate");
  ASSERT_TRUE(detail.has_value());
  EXPECT_THAT(*detail, ::testing::StartsWith(R"({"capped":true,"matches":16,"url_ids":[)"));
  // Ten ascending ids of pages that match the hub.
  std::string ids = detail->substr(detail->find('[') + 1);
  ids.pop_back();
  ids.pop_back();
  std::vector<std::int64_t> listed;
  for (std::size_t at = 0; at < ids.size();) {
    std::size_t end = ids.find(',', at);
    listed.push_back(std::stoll(ids.substr(at, end - at)));
    at = end == std::string::npos ? ids.size() : end + 1;
  }
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  for (auto id : listed) EXPECT_THAT(others, ::testing::Contains(id));
}

TEST_F(Duplicates, NothingToCompare) {
  CrawlBuilder b(dir_.crawl_file());
  b.page("https://a.test/");
  storage::Db db = finished(b);
  EXPECT_EQ(must(detect_near(db)), 0u);
  EXPECT_EQ(must(detect_exact(db)), 0u);
  EXPECT_THAT(issues(db, "content.near_duplicate"), IsEmpty());
}

// Two identical pages are copies both ways; pages the builder makes by
// default are copies of nothing.
TEST_F(Duplicates, IdenticalPagesGetBothRulesThroughTheAudit) {
  CrawlBuilder b(dir_.crawl_file());
  const std::string text = "one text on two pages, long enough to have a fingerprint of its own";
  auto same = [&](auto& p) {
    p.content_hash = text::content_hash(text);
    p.simhash = static_cast<std::int64_t>(text::simhash(text));
  };
  auto a = b.page("https://a.test/", same);
  auto c = b.page("https://a.test/copy", same);
  for (int i = 0; i < 30; ++i) b.page("https://a.test/p" + std::to_string(i));
  b.finish();
  testing::AuditSink sink;
  testing::audit(dir_.crawl_file(), sink);
  storage::Db db = testing::open_for_audit(dir_.crawl_file());
  EXPECT_THAT(rows(db, "SELECT url_id, rule FROM issues WHERE rule LIKE 'content.%' ORDER BY rule, url_id"),
              ElementsAre(std::to_string(a) + "|content.duplicate_exact",
                          std::to_string(c) + "|content.duplicate_exact",
                          std::to_string(a) + "|content.near_duplicate",
                          std::to_string(c) + "|content.near_duplicate"));
}

// Found ahead on a connection of their own, the near copies give the audit the issues its own finding gives,
// in the same rows and order; an ahead that could not read the file (none
// there) leaves the finding to the audit.
TEST_F(Duplicates, NearCopiesFoundAheadAreThoseTheAuditFinds) {
  constexpr std::int64_t kBase = 0x0123456789abcdefLL;
  CrawlBuilder b(dir_.crawl_file());
  for (int i = 0; i < 12; ++i) {
    // Pages 0-7 one bit apart from the base (all near), the rest far apart.
    const std::int64_t h = i < 8 ? kBase ^ (std::int64_t{1} << i) : kBase ^ (std::int64_t{0xff} << (8 * (i - 6)));
    b.page("https://a.test/" + std::to_string(i), [=](auto& p) { p.simhash = h; });
  }
  b.finish();
  const auto issues_in_order = [](storage::Db& db) {
    return rows(db, "SELECT id, url_id, rule, severity, detail FROM issues ORDER BY id");
  };
  testing::AuditSink sink;
  testing::audit(dir_.crawl_file(), sink);
  std::vector<std::string> want;
  {
    storage::Db db = testing::open_for_audit(dir_.crawl_file());
    want = issues_in_order(db);
    ASSERT_THAT(issues(db, "content.near_duplicate"), ::testing::SizeIs(8));
  }
  for (const std::filesystem::path& ahead_of : {dir_.crawl_file(), dir_.path() / "missing.crawl"}) {
    storage::Db db = testing::open_for_audit(dir_.crawl_file());
    NearDuplicatesAhead near(ahead_of);
    LinkGraphAhead graph(dir_.crawl_file());
    must(analyze(db, config::CrawlConfig{}, sink, graph, &near));
    EXPECT_EQ(issues_in_order(db), want) << ahead_of;
  }
  EXPECT_EQ(sink.errors(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pagewick_core::analyzer::duplicates
