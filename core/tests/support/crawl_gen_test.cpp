/*
 * Generates a crawl database from a fixed size and seed, reopens it read-only and checks it with
 * plain SQL. The counts returned by the generator are compared with the stored rows, so the two
 * must agree. Further queries look for rows that break relations between tables, then for at least
 * one row of several kinds. A second file built from the same options is finally compared with the
 * first, whose connection stays open until then.
 */
#include "support/crawl_gen.h"

#include <gtest/gtest.h>

#include "../storage/storage_test_util.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/storage/migrations.h"
#include "support/temp_dir.h"

namespace pagewick_test {
namespace {

using pagewick_core::storage::Db;
using pagewick_core::storage::testing::must;
using pagewick_core::storage::testing::scalar_int;
using pagewick_core::storage::testing::scalar_text;

// The file holds what a crawl and its audit leave behind, consistently.
TEST(CrawlGen, FillsAConsistentCrawlThroughTheWriter) {
  TempDir dir;
  auto path = dir.crawl_file();
  GeneratedCrawl crawl = must(generate_crawl(path, {.urls = 1200, .links_per_page = 24, .seed = 7}));
  Db db = must(pagewick_core::storage::open_ro(path));
  // SQLite answers with the single row "ok" only when it finds no problem; otherwise the text
  // describes the damage and the comparison fails.
  EXPECT_EQ(scalar_text(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), pagewick_core::storage::migrations::kSupportedFormat);

  struct Case {
    const char* what;
    const char* sql;
    std::int64_t want;
  };
  // Queries expecting 0 count violations: a URL at depth 3 whose finder is at depth 1 adds one,
  // because 3 is not 1 + 1. The literal 24 must change together with links_per_page above. The
  // last query yields 1 for any non-empty sqlite_stat1, a table that exists only once ANALYZE has
  // run.
  const std::vector<Case> cases = {
      {"every URL", "SELECT COUNT(*) FROM urls", crawl.urls},
      {"every page", "SELECT COUNT(*) FROM pages", crawl.pages},
      {"every link", "SELECT COUNT(*) FROM links", crawl.links},
      {"every issue", "SELECT COUNT(*) FROM issues", crawl.issues},
      {"links of pages only", "SELECT COUNT(*) FROM links WHERE from_url_id NOT IN (SELECT url_id FROM pages)", 0},
      {"links to stored URLs only", "SELECT COUNT(*) FROM links WHERE to_url_id NOT IN (SELECT id FROM urls)", 0},
      {"pages of fetched internal HTML only",
       "SELECT COUNT(*) FROM pages p JOIN urls u ON u.id = p.url_id"
       " WHERE u.status <> 'done' OR u.type <> 'html' OR u.is_internal <> 1", 0},
      {"one start URL", "SELECT COUNT(*) FROM urls WHERE discovered_from IS NULL", 1},
      {"depth one below the finder",
       "SELECT COUNT(*) FROM urls u JOIN urls f ON f.id = u.discovered_from WHERE u.depth <> f.depth + 1",
       0},
      {"nothing left in the frontier", "SELECT COUNT(*) FROM urls WHERE status IN ('queued', 'fetching')", 0},
      {"about the links each page was given",
       "SELECT COUNT(*) FROM (SELECT from_url_id FROM links GROUP BY from_url_id HAVING COUNT(*) <> 24)", 0},
      {"analysed as the audit leaves a file", "SELECT COUNT(*) > 0 FROM sqlite_stat1", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(scalar_int(db, c.sql), c.want) << c.what;
  // Enough of each kind of row for every tab to show something.
  for (const char* sql :
       {"SELECT COUNT(*) FROM responses WHERE status_code >= 400",
        "SELECT COUNT(*) FROM responses WHERE error = 'Blocked by robots.txt'",
        "SELECT COUNT(*) FROM redirects", "SELECT COUNT(*) FROM hreflang",
        "SELECT COUNT(*) FROM accessibility", "SELECT COUNT(*) FROM extractions",
        "SELECT COUNT(*) FROM urls WHERE type = 'image'", "SELECT COUNT(*) FROM urls WHERE is_internal = 0",
        "SELECT COUNT(*) FROM responses WHERE html_gz IS NOT NULL",
        "SELECT COUNT(*) FROM issues WHERE rule = 'title.duplicate'",
        "SELECT COUNT(*) FROM links l JOIN urls d ON d.id = l.to_url_id"
        " WHERE l.kind = 'image' AND d.url LIKE 'http://%'"}) {
    // Only presence is required here, so the generator's proportions can change without touching
    // this list, as long as no kind drops to zero.
    EXPECT_GT(scalar_int(db, sql), 0) << sql;
  }

  // The same seed gives the same file contents.
  auto again = dir.crawl_file("again");
  must(generate_crawl(again, {.urls = 1200, .links_per_page = 24, .seed = 7}));
  Db other = must(pagewick_core::storage::open_ro(again));
  // The inner ORDER BY feeds rows to group_concat in id order, so URLs a and b titled T1 and T2
  // give "aT1|bT2". A NULL title makes the whole joined value NULL, which group_concat skips.
  const char* digest = "SELECT group_concat(url || title, '|') FROM (SELECT u.url, p.title FROM urls u "
                       "JOIN pages p ON p.url_id = u.id ORDER BY u.id)";
  EXPECT_EQ(scalar_text(db, digest), scalar_text(other, digest));
}

}  // namespace
}  // namespace pagewick_test
