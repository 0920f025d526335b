// The crawl-file summaries: status, type and severity buckets, and the
// recent-crawl entry of a finished crawl.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pagewick_core/storage/db.h"
#include "pagewick_service/crawls.h"
#include "service_test_support.h"
#include "support/temp_dir.h"

namespace pagewick_service::crawls {
namespace {

using pagewick_service::testing::make_crawl_file;
using pagewick_test::TempDir;
using ::testing::ElementsAre;

// Each test fills one crawl file through plain SQL, then opens it as the service does and checks
// what the summaries read back. Writing the rows directly allows states such as a 200 with an
// error text, or a URL left in 'fetching'.
class SummaryTest : public ::testing::Test {
 protected:
  SummaryTest() { make_crawl_file(path_, {}); }

  // Runs SQL on a read-write connection of the file.
  void exec(const std::string& sql) {
    // The connection is local to the call, so none of the test's own write connections is still
    // held when the summaries read the file.
    auto db = pagewick_core::storage::open_rw(path_);
    ASSERT_TRUE(db.has_value());
    auto done = db->exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().chain();
  }
  // A URL with an optional response (status code, error text).
  void url(int id, std::string_view status_code, std::string_view error = "NULL", bool with_response = true,
           std::string_view type = "html", int internal = 1) {
    // Id 1 becomes the start URL, which a test needs if it expects a domain. The host is a.test
    // for each row, even when internal is 0, so the flag and the host can disagree.
    exec("INSERT INTO urls(id, url, host, is_internal, type, status, discovered_via) VALUES (" +
         std::to_string(id) + ", 'https://a.test/" + std::to_string(id) + "', 'a.test', " + std::to_string(internal) +
         ", '" + std::string(type) + "', 'done', " + (id == 1 ? "'start'" : "'link'") + ")");
    if (with_response) {
      // The status code and the error are pasted in as raw SQL: NULL stands for no value, and a
      // text must bring its own quotes, as in 'timed out'.
      exec("INSERT INTO responses(url_id, status_code, error) VALUES (" + std::to_string(id) + ", " +
           std::string(status_code) + ", " + std::string(error) + ")");
    }
  }
  state::OpenCrawl open() {
    auto crawl = state::OpenCrawl::open(path_);
    EXPECT_TRUE(crawl.has_value()) << crawl.error().message;
    return std::move(crawl).value();
  }
  std::vector<Bucket> run(std::string_view sql) {
    auto crawl = open();
    auto conn = crawl.lock_conn();
    auto got = buckets(**conn, sql);
    EXPECT_TRUE(got.has_value()) << got.error().message;
    // After a failure the empty list only lets the test go on; the EXPECT above has already marked
    // it failed, so a caller that expects an empty list cannot pass by mistake.
    return got.has_value() ? *got : std::vector<Bucket>{};
  }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it. Both are ready before the constructor body
  // makes the file.
  std::filesystem::path path_ = dir_.crawl_file();
};

TEST_F(SummaryTest, StatusBucketsTakeTheFirstClassThatHoldsInLabelOrder) {
  struct Row {
    std::string_view status;
    std::string_view error;
  };
  // Every edge of every class, an error beside a 200, and codes outside 200..599.
  const Row rows[] = {{"200", "NULL"}, {"299", "NULL"}, {"300", "NULL"}, {"399", "NULL"},
                      {"400", "NULL"}, {"499", "NULL"}, {"500", "NULL"}, {"599", "NULL"},
                      {"200", "'timed out'"}, {"199", "NULL"}, {"600", "NULL"}, {"NULL", "NULL"}};
  int id = 1;
  for (const Row& r : rows) url(id++, r.status, r.error);
  // This URL has no row in responses at all, and the query must still count it.
  url(id++, "NULL", "NULL", /*with_response=*/false);

  // The 13 URLs add up as 2 + 2 + 2 + 2 + 1 + 4. The 200 with an error counts under Error and not
  // under 2xx, and Not fetched takes 199, 600, the NULL code and the URL without a response.
  EXPECT_THAT(run(kStatusBucketsSql),
              ElementsAre(Bucket{"2xx Success", 2}, Bucket{"3xx Redirection", 2}, Bucket{"4xx Client Error", 2},
                          Bucket{"5xx Server Error", 2}, Bucket{"Error", 1}, Bucket{"Not fetched", 4}));
}

TEST_F(SummaryTest, QueuedCrawlIsAllNotFetchedAndTypesComeMostFrequentFirst) {
  url(1, "NULL", "NULL", false, "html");
  url(2, "NULL", "NULL", false, "image");
  url(3, "NULL", "NULL", false, "image", 0);
  // The helper stores these rows with status 'done', so the bucket comes from the missing response
  // and not from the URL's own status.
  EXPECT_THAT(run(kStatusBucketsSql), ElementsAre(Bucket{"Not fetched", 3}));
  // The type counts take in external URLs: one of the two images is internal, the other is not.
  EXPECT_THAT(run(kTypeBucketsSql), ElementsAre(Bucket{"image", 2}, Bucket{"html", 1}));
  EXPECT_TRUE(run(kSeverityBucketsSql).empty()) << "no issues: an empty list";

  exec("INSERT INTO issues(url_id, rule, severity) VALUES (1, 'a', 'warning'), (2, 'a', 'error'), (1, 'b', 'error')");
  // Issues are counted, not URLs: URL 1 has one issue of each severity and so appears in both
  // buckets.
  EXPECT_THAT(run(kSeverityBucketsSql), ElementsAre(Bucket{"error", 2}, Bucket{"warning", 1}));
}

TEST_F(SummaryTest, BadQueriesAndValuesAreStorageErrors) {
  struct Case {
    const char* sql;
  };
  // The first query names a table that does not exist. The next four return a label that is not
  // text or a count that is not an integer, neither of which may be converted: 5 does not become
  // "5", nor 1.5 become 1. The last leaves a parameter without a value.
  const Case cases[] = {
      {"SELECT label, COUNT(*) FROM no_such_table GROUP BY label"},
      {"SELECT NULL, 1"},
      {"SELECT 5, 1"},
      {"SELECT 'x', 1.5"},
      {"SELECT 'x', NULL"},
      {"SELECT 'x', ?1"},
  };
  auto crawl = open();
  // One connection serves all the cases, so a failed query must leave it usable for the next.
  auto conn = crawl.lock_conn();
  for (const auto& c : cases) {
    auto got = buckets(**conn, c.sql);
    ASSERT_FALSE(got.has_value()) << c.sql;
    EXPECT_EQ(got.error().code, error::AppError::kStorage) << c.sql;
  }
  // SQLite's own text has to reach the message, so that the reader learns which table was missing.
  EXPECT_THAT(buckets(**conn, "SELECT 'x', COUNT(*) FROM no_such_table").error().message,
              ::testing::HasSubstr("no such table: no_such_table"));
}

TEST_F(SummaryTest, TheRecentEntryComesFromTheFile) {
  url(1, "200");
  url(2, "404");
  url(3, "200", "NULL", true, "html", /*internal=*/0);
  exec("INSERT INTO issues(url_id, rule, severity) VALUES (2, 'a', 'error');"
       "INSERT OR REPLACE INTO crawl_meta(key, value) VALUES ('finished_at', '1700000000')");
  auto crawl = open();
  auto entry = summarise_for_recent(crawl);
  ASSERT_TRUE(entry.has_value()) << entry.error().message;
  EXPECT_EQ(entry->path, path_);
  EXPECT_EQ(entry->domain, "a.test");
  // URLs 1 and 2 count, the 404 included. URL 3 shares their host but is flagged external, so the
  // flag decides.
  EXPECT_EQ(entry->url_count, 2) << "internal URLs only";
  EXPECT_EQ(entry->issue_count, 1);
  EXPECT_EQ(entry->finished_at, 1700000000);
  EXPECT_EQ(entry->partial, std::nullopt) << "no status: nothing said";
}

// A crawl is partial when its run ended with internal URLs still queued
// (or left 'fetching' by a kill): stopped, failed, or held by its URL limit.
TEST_F(SummaryTest, ARecentEntrySaysWhyACrawlIsPartial) {
  url(1, "200");
  // Two internal URLs are left over, one queued and one fetching. The queued URL on b.test is
  // external and must not raise that count to 3.
  exec("INSERT INTO urls(id, url, host, is_internal, type, status) VALUES"
       " (2, 'https://a.test/2', 'a.test', 1, 'html', 'queued'),"
       " (3, 'https://a.test/3', 'a.test', 1, 'html', 'fetching'),"
       " (4, 'https://b.test/', 'b.test', 0, 'html', 'queued')");
  struct Case {
    const char* status;
    std::optional<std::string> partial;
  };
  // A completed run with URLs left over is put down to its URL limit. A running crawl is not
  // called partial, and its two waiting URLs are reported as 0.
  const Case cases[] = {{"stopped", "stopped"}, {"failed", "failed"}, {"completed", "urlLimit"}, {"running", std::nullopt}};
  for (const Case& c : cases) {
    exec(std::string("INSERT OR REPLACE INTO crawl_meta(key, value) VALUES ('status', '") + c.status + "')");
    auto crawl = open();
    auto entry = summarise_for_recent(crawl);
    ASSERT_TRUE(entry.has_value()) << c.status;
    EXPECT_EQ(entry->partial, c.partial) << c.status;
    EXPECT_EQ(entry->urls_left, c.partial ? 2 : 0) << c.status << ": internal URLs only";
  }
  exec("UPDATE urls SET status = 'done'");
  auto crawl = open();
  EXPECT_EQ(summarise_for_recent(crawl)->partial, std::nullopt) << "nothing left";
}

TEST_F(SummaryTest, FinishTimesParseAsSignedDecimalsOrNotAtAll) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // One sign is accepted and spaces are not trimmed. The largest 64-bit value parses, while one
  // more gives no value instead of being clamped or wrapping round.
  const Case cases[] = {
      {"42", 42},          {"+42", 42},     {"-42", -42},   {"", std::nullopt},
      {"+", std::nullopt}, {"-", std::nullopt}, {"4 2", std::nullopt}, {"42a", std::nullopt},
      {" 42", std::nullopt}, {"+-4", std::nullopt}, {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    exec(std::string("INSERT OR REPLACE INTO crawl_meta(key, value) VALUES ('finished_at', '") + c.text + "')");
    auto crawl = open();
    auto entry = summarise_for_recent(crawl);
    // An unreadable time does not fail the entry; only its finished_at stays empty.
    ASSERT_TRUE(entry.has_value()) << c.text;
    EXPECT_EQ(entry->finished_at, c.expected) << "\"" << c.text << "\"";
  }
}

TEST_F(SummaryTest, AnEntryIsMadeEvenWhenCountsCannotBeRead) {
  auto crawl = open();
  // No start URL, and the issues table gone (an old or damaged file).
  // (Dropped behind the open connection's back: a reopen would recreate it.)
  exec("DROP TABLE issues");
  auto entry = summarise_for_recent(crawl);
  ASSERT_TRUE(entry.has_value()) << entry.error().message;
  // A count that cannot be read becomes 0, so the entry looks the same as that of a crawl without
  // issues.
  EXPECT_EQ(entry->issue_count, 0);
  EXPECT_EQ(entry->domain, "");
  EXPECT_EQ(entry->finished_at, std::nullopt);
}

}  // namespace
}  // namespace pagewick_service::crawls
