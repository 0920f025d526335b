/*
 * Tests how a crawl file is opened, read and reopened through OpenCrawl. Helpers build a real file
 * on disk, some tests then change it through a second connection or delete it, and the assertions
 * look at what the open crawl still reports. Two things behave differently over its life: the
 * configuration is read at opening and then kept, while refresh makes new rows visible. Queries go
 * through lock_conn, which can fail, so its result is checked before the connection is used.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "pagewick_core/storage/db.h"
#include "pagewick_service/state.h"
#include "service_test_support.h"
#include "support/temp_dir.h"

namespace pagewick_service::state {
namespace {

using pagewick_core::config::CrawlConfig;
using pagewick_core::config::Scope;
using pagewick_service::testing::make_crawl_file;
using pagewick_test::TempDir;

// Stores `config_json` as given (or removes it) in a fresh crawl file.
void store_config_text(const std::filesystem::path& path, const std::optional<std::string>& text) {
  // The file is first made complete, with its schema and a default configuration, so that the
  // stored text is the one thing that differs between cases.
  make_crawl_file(path, {});
  auto db = pagewick_core::storage::open_rw(path);
  ASSERT_TRUE(db.has_value());
  // The row written by make_crawl_file has to go first: without a text this leaves the key absent,
  // and with one the insert below meets no older entry.
  auto del = db->exec("DELETE FROM crawl_meta WHERE key = 'config_json'");
  ASSERT_TRUE(del.has_value());
  if (!text) return;
  auto stmt = db->prepare("INSERT INTO crawl_meta(key, value) VALUES ('config_json', ?1)");
  ASSERT_TRUE(stmt.has_value());
  // Binding the text keeps quotes and broken JSON exactly as the case spells them.
  ASSERT_TRUE(stmt->bind(1, *text).run().has_value());
}

// Counts through the crawl's own connection, so the result shows what that connection sees. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value. The lock is
// held until the function returns.
std::int64_t count_urls(OpenCrawl& crawl) {
  auto conn = crawl.lock_conn();
  EXPECT_TRUE(conn.has_value());
  auto stmt = (**conn).prepare("SELECT COUNT(*) FROM urls");
  EXPECT_TRUE(stmt.has_value());
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row);
  return stmt->column_int64(0);
}

class OpenCrawlTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::filesystem::path path_ = dir_.crawl_file();
};

TEST_F(OpenCrawlTest, AStoredConfigurationThatDoesNotReadOpensWithTheDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"no config_json", std::nullopt},
      {"malformed JSON", R"({"start_urls": [)"},
      {"a text where a number belongs", R"({"concurrency": "eight"})"},
      {"an unknown tag", R"({"scope": {"kind": "pathPrefix"}})"},
      {"another character after the value", R"({"concurrency": 3}x)"},
  };
  for (const auto& c : cases) {
    // Each case gets a file named after it, so nothing stored by an earlier case can leak into the
    // next.
    const auto path = dir_.crawl_file(c.name);
    store_config_text(path, c.text);
    auto crawl = OpenCrawl::open(path);
    ASSERT_TRUE(crawl.has_value()) << c.name << ": " << crawl.error().message;
    EXPECT_EQ(crawl->config(), CrawlConfig{}) << c.name;
    EXPECT_EQ(crawl->path(), path);
  }
}

TEST_F(OpenCrawlTest, UnknownKeysAreSkippedAndUncompilablePatternsKept) {
  // The pattern is valid JSON but not a valid regular expression. Opening reads it as plain text
  // and hands it back unchanged, so a bad pattern does not cost the user the rest of the
  // configuration.
  store_config_text(path_, R"({"concurrency": 3, "scope": {"kind": "domain"}, "future_key": [1, 2],
                               "include_patterns": ["(unclosed"]})");
  auto crawl = OpenCrawl::open(path_);
  ASSERT_TRUE(crawl.has_value()) << crawl.error().message;
  EXPECT_EQ(crawl->config().concurrency, 3);
  EXPECT_EQ(crawl->config().scope, Scope::Domain);
  EXPECT_EQ(crawl->config().include_patterns, std::vector<std::string>{"(unclosed"});
}

TEST_F(OpenCrawlTest, AMissingFileIsNotFound) {
  auto crawl = OpenCrawl::open(path_);
  ASSERT_FALSE(crawl.has_value());
  EXPECT_EQ(crawl.error().code, error::AppError::kNotFound);
  EXPECT_EQ(crawl.error().message, "crawl file not found: " + path_.string());
}

TEST_F(OpenCrawlTest, TheConnectionHasTheAuditFunctions) {
  make_crawl_file(path_, {});
  auto crawl = OpenCrawl::open(path_);
  ASSERT_TRUE(crawl.has_value());
  auto conn = crawl->lock_conn();
  ASSERT_TRUE(conn.has_value());
  // url_path is not built into SQLite, so preparing this statement fails unless the function was
  // registered on this very connection.
  auto stmt = (**conn).prepare("SELECT url_path('https://a.test/x/y?q=1')");
  ASSERT_TRUE(stmt.has_value()) << stmt.error().chain();
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_text(0), "/x/y");
}

TEST_F(OpenCrawlTest, RefreshSeesNewRowsButNeverRereadsTheConfiguration) {
  CrawlConfig first;
  first.concurrency = 2;
  make_crawl_file(path_, first);
  auto crawl = OpenCrawl::open(path_);
  ASSERT_TRUE(crawl.has_value());
  EXPECT_EQ(count_urls(*crawl), 0);

  {
    // The writing connection lives in a block of its own and is gone before refresh runs.
    auto db = pagewick_core::storage::open_rw(path_);
    ASSERT_TRUE(db.has_value());
    // Both the configuration and the rows change on disk. After the refresh the count goes from 0
    // to 1, while concurrency must still be the 2 read at opening and not 7.
    ASSERT_TRUE(db->exec("UPDATE crawl_meta SET value = '{\"concurrency\": 7}' WHERE key = 'config_json';"
                         "INSERT INTO urls(url, host, is_internal, depth, status, type, discovered_via)"
                         " VALUES ('https://a.test/', 'a.test', 1, 0, 'queued', 'html', 'start')")
                    .has_value());
  }
  ASSERT_TRUE(crawl->refresh().has_value());
  EXPECT_EQ(count_urls(*crawl), 1);
  EXPECT_EQ(crawl->config().concurrency, 2);
}

TEST_F(OpenCrawlTest, AFailedRefreshKeepsTheOldConnection) {
  make_crawl_file(path_, {});
  auto crawl = OpenCrawl::open(path_);
  ASSERT_TRUE(crawl.has_value());
  std::filesystem::remove(path_);
  // The side files of SQLite's write-ahead log go too; remove reports no error when one of them
  // does not exist.
  std::filesystem::remove(path_.string() + "-wal");
  std::filesystem::remove(path_.string() + "-shm");

  auto refreshed = crawl->refresh();
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().code, error::AppError::kNotFound);
  EXPECT_EQ(refreshed.error().message, "crawl file not found: " + path_.string());
  // On POSIX systems a deleted file stays readable through handles that are already open, so the
  // old connection can still answer.
  EXPECT_EQ(count_urls(*crawl), 0) << "queries go on on the old connection";
}

TEST_F(OpenCrawlTest, APoisonedConnectionIsReportedByRefreshAndLock) {
  make_crawl_file(path_, {});
  auto crawl = OpenCrawl::open(path_);
  ASSERT_TRUE(crawl.has_value());
  try {
    // The guard must still be held when the exception leaves the block: its destruction during
    // unwinding is what poisons the connection.
    auto conn = crawl->lock_conn();
    throw std::runtime_error("a statement was interrupted");
  } catch (const std::runtime_error&) {
  }
  // The braces evaluate from left to right, so lock_conn is tried after refresh and shows that
  // refresh did not clear the poisoned state.
  for (const auto& e : {crawl->refresh().error(), crawl->lock_conn().error()}) {
    EXPECT_EQ(e.code, error::AppError::kInternal);
    EXPECT_EQ(e.message, "crawl connection is poisoned");
  }
}

}  // namespace
}  // namespace pagewick_service::state
