#include "pagewick_core/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "crawler/crawl_test_support.h"
#include "pagewick_core/storage/migrations.h"
#include "pagewick_core/storage/queries.h"
#include "pagewick_core/storage/writer.h"
#include "storage/storage_test_util.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pagewick_core::pipeline {
namespace {

using crawler::testing::lifecycle;
using crawler::testing::loopback_config;
using crawler::testing::PipelineRun;
using crawler::testing::prepare_crawl_file;
using crawler::testing::RecordingSink;
using pagewick_test::Response;
using pagewick_test::TempDir;
using pagewick_test::TestServer;
using storage::testing::must;
using storage::testing::rows;
using storage::testing::scalar_int;
using storage::testing::scalar_text;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    for (int i = 0; i < 3; ++i) {
      const std::string path = "/p/" + std::to_string(i);
      Response r = Response::html("<title>p</title>");
      r.headers = {{"Content-Type", "text/html"}};
      server_.on(path, r);
      urls_.push_back(server_.url(path));
    }
  }

  config::CrawlConfig list_config() {
    config::CrawlConfig c = loopback_config(urls_);
    c.mode = config::CrawlMode::List;
    return c;
  }

  TestServer server_;
  std::vector<std::string> urls_;
  TempDir dir_;
  std::filesystem::path path_ = dir_.crawl_file();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(PipelineTest, EventsOfARunComeInTheirOrder) {
  struct Case {
    const char* name;
    config::CrawlMode mode;
    bool use_sitemaps;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> audit = {"linkGraph", "duplicates", "rules", "finalising",
                                          "finished:completed"};
  auto with_audit = [&](std::vector<std::string> head) {
    head.insert(head.end(), audit.begin(), audit.end());
    return head;
  };
  const Case cases[] = {
      {"list", config::CrawlMode::List, true, with_audit({"starting", "robots", "crawling"})},
      {"spider without sitemaps", config::CrawlMode::Spider, false,
       with_audit({"starting", "robots", "crawling"})},
      {"spider with sitemaps", config::CrawlMode::Spider, true,
       with_audit({"starting", "robots", "sitemaps", "crawling"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto sink = std::make_shared<RecordingSink>();
    config::CrawlConfig config = list_config();
    config.mode = c.mode;
    config.use_sitemaps = c.use_sitemaps;
    auto outcome = PipelineRun(config, dir.crawl_file(), sink).result();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
    EXPECT_THAT(lifecycle(sink->names()), ElementsAreArray(c.expected));

    const auto events = sink->events();
    const auto& finished = std::get<events::CrawlEvent::Finished>(events.back().kind);
    EXPECT_EQ(finished.crawled, outcome->crawled);
    EXPECT_EQ(finished.elapsed_ms, outcome->elapsed_ms);
    EXPECT_EQ(outcome->crawled, 3u);
  }
}

// The log is copied into the file beside the audit, on a connection of
// the run's own that must close last, after every other: by the time the
// run reports its end, the file alone (without its -wal) holds the whole
// crawl and its audit.
TEST_F(PipelineTest, AFinishedRunIsWholeInItsFileWithoutItsLog) {
  class AtFinish final : public events::EventSink {
   public:
    AtFinish(std::filesystem::path file, std::filesystem::path copy) : file_(std::move(file)), copy_(std::move(copy)) {}
    void emit(events::CrawlEvent event) override {
      if (!std::holds_alternative<events::CrawlEvent::Finished>(event.kind)) return;
      log_left = std::filesystem::exists(file_.string() + "-wal");
      std::filesystem::copy_file(file_, copy_);
    }
    bool log_left = true;

   private:
    std::filesystem::path file_, copy_;
  };
  const std::filesystem::path alone = dir_.path() / "alone.crawl";
  auto sink = std::make_shared<AtFinish>(path_, alone);
  crawler::CrawlControl control;
  auto run = std::async(std::launch::async, [&] { return pipeline::run(list_config(), path_, sink, control); });
  if (run.wait_for(crawler::testing::kRunDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "the run did not end within the deadline; stopping it";
    control.request_stop();
  }
  auto outcome = run.get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_FALSE(sink->log_left);

  auto db = must(storage::open_ro(alone));
  EXPECT_EQ(scalar_text(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls WHERE status = 'done'"), 3);
  EXPECT_EQ(scalar_text(db, "SELECT value FROM crawl_meta WHERE key = 'audit'"), "complete");
  auto whole = must(storage::open_ro(path_));
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM issues"), scalar_int(whole, "SELECT count(*) FROM issues"));
  EXPECT_GT(scalar_int(db, "SELECT count(*) FROM issues"), 0);
}

// A loop that fails after it marked the run "running" (here: the browser
// cannot be started) leaves an ended status, with every 'fetching' row of an
// earlier, killed run back in the queue; it is reported by one Error event,
// without audit stages or a finish.
TEST_F(PipelineTest, LoopFailureIsReportedAndRecordedAsFailed) {
  prepare_crawl_file(path_,
      "INSERT INTO urls (url, host, is_internal, type, depth, discovered_via, status)"
      " VALUES ('http://e.test/left', 'e.test', 1, 'html', 1, 'link', 'fetching');");
  config::CrawlConfig c = list_config();
  c.render_javascript = true;
  c.browser_executable = (dir_.path() / "no-such-browser").string();

  auto outcome = PipelineRun(c, path_, sink_).result();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_THAT(outcome.error().chain(), StartsWith("starting the browser for JavaScript rendering: "));
  EXPECT_THAT(sink_->names(), ElementsAre("starting", "error"));
  EXPECT_EQ(std::get<events::CrawlEvent::Error>(sink_->events().back().kind).message,
            outcome.error().chain());

  storage::Db db = must(storage::open_ro(path_));
  EXPECT_EQ(scalar_text(db, "SELECT value FROM crawl_meta WHERE key = 'status'"), "failed");
  EXPECT_GT(scalar_int(db, "SELECT value FROM crawl_meta WHERE key = 'finished_at'"), 0);
  EXPECT_THAT(rows(db, "SELECT status FROM urls WHERE url = 'http://e.test/left'"), ElementsAre("queued"));
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM responses"), 0);
}

// A configuration that does not compile fails before anything is written.
TEST_F(PipelineTest, InvalidConfigurationWritesNothing) {
  config::CrawlConfig c = list_config();
  c.exclude_patterns = {"("};
  auto outcome = PipelineRun(c, path_, sink_).result();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_THAT(sink_->names(), ElementsAre("error"));
  storage::Db db = must(storage::open_ro(path_));
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM crawl_meta"), 0);
}

// Writes start failing in the middle of the crawl (the first URL finished
// trips a trigger): the run ends with the writer's error instead of hanging,
// and no finish is reported.
TEST_F(PipelineTest, WriterFailureMidRunEndsTheRun) {
  for (int i = 3; i < 12; ++i) {
    const std::string path = "/p/" + std::to_string(i);
    Response r = Response::html("<title>p</title>");
    r.delay_ms = 20;
    server_.on(path, r);
    urls_.push_back(server_.url(path));
  }
  prepare_crawl_file(path_, crawler::testing::kFailAtFirstFinishedUrl);

  auto outcome = PipelineRun(list_config(), path_, sink_).result();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_THAT(outcome.error().chain(), StartsWith("storage writer failed: "));
  EXPECT_THAT(outcome.error().chain(), HasSubstr("database or disk is full"));
  const auto names = lifecycle(sink_->names());
  EXPECT_THAT(names, ElementsAre("starting", "robots", "crawling"))
      << "no audit and no finish; the caller reports the writer's error";
}

// A file deleted or moved while its run writes it ends the run with that
// said, and nothing (the audit neither) makes a file at its path again; a
// moved file keeps what was committed.
TEST_F(PipelineTest, AFileDeletedOrMovedDuringItsRunEndsIt) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "deleted");
    TempDir dir;
    const auto path = dir.crawl_file();
    const auto elsewhere = dir.path() / "elsewhere.crawl";
    server_.on("/gone", [path, elsewhere, moved](const pagewick_test::Request&) {
      std::error_code ec;
      if (moved) {
        std::filesystem::rename(path, elsewhere, ec);
      } else {
        std::filesystem::remove(path, ec);
      }
      return Response::html("<title>gone</title>");
    });
    config::CrawlConfig c = list_config();
    c.start_urls.insert(c.start_urls.begin(), server_.url("/gone"));
    auto sink = std::make_shared<RecordingSink>();
    auto outcome = PipelineRun(c, path, sink).result();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_THAT(outcome.error().chain(), HasSubstr("the crawl file was deleted or moved"));
    EXPECT_THAT(sink->names(), testing::Not(testing::Contains(testing::StartsWith("finished"))));
    EXPECT_FALSE(std::filesystem::exists(path));
    if (moved) {
      storage::Db db = must(storage::open_ro(elsewhere));
      EXPECT_EQ(scalar_text(db, "SELECT value FROM crawl_meta WHERE key = 'status'"), "running");
    }
  }
}

TEST_F(PipelineTest, FileThatCannotBeCreatedEmitsNothing) {
  std::ofstream(dir_.path() / "plain-file") << "x";
  auto outcome = PipelineRun(list_config(), dir_.path() / "plain-file" / "c.crawl", sink_).result();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_THAT(outcome.error().chain(), StartsWith("creating crawl file: "));
  EXPECT_THAT(sink_->names(), IsEmpty());
}

// How many of the indexes a run leaves out while it writes the file has.
std::int64_t after_crawl_indexes(const std::filesystem::path& path) {
  std::string names;
  for (std::string_view name : storage::migrations::kAfterCrawlIndexes) {
    names += (names.empty() ? "'" : ", '") + std::string(name) + "'";
  }
  storage::Db db = must(storage::open_ro(path));
  return scalar_int(db, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name IN (" + names + ")");
}

// The indexes only the audit and the finished file's grid read are missing
// only while a run writes: its audit builds them again, a failed run puts
// them back, and a file whose run was killed before its audit gets them when
// it is opened.
TEST_F(PipelineTest, AfterCrawlIndexesAreMissingOnlyWhileARunWrites) {
  const auto all = static_cast<std::int64_t>(std::size(storage::migrations::kAfterCrawlIndexes));
  std::atomic<std::int64_t> during{-1};
  server_.on("/probe", [&](const pagewick_test::Request&) {
    during = after_crawl_indexes(path_);
    return Response::html("<title>probe</title>");
  });
  config::CrawlConfig c = list_config();
  c.start_urls.push_back(server_.url("/probe"));
  auto outcome = PipelineRun(c, path_, sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(during.load(), 0) << "dropped while the run writes";
  EXPECT_EQ(after_crawl_indexes(path_), all) << "built again by the audit";

  TempDir failed_dir;
  config::CrawlConfig failing = list_config();
  failing.render_javascript = true;
  failing.browser_executable = (failed_dir.path() / "no-such-browser").string();
  ASSERT_FALSE(PipelineRun(failing, failed_dir.crawl_file(), sink_).result().has_value());
  EXPECT_EQ(after_crawl_indexes(failed_dir.crawl_file()), all) << "put back after a failed run";

  TempDir killed_dir;
  {
    storage::writer::WriterOptions options;
    options.drop_after_crawl_indexes = true;
    auto [store, writer] = must(storage::writer::Store::open(killed_dir.crawl_file(), std::move(options)));
    { auto gone = std::move(store); }
    must(writer.join());
  }
  EXPECT_EQ(after_crawl_indexes(killed_dir.crawl_file()), 0);
  { storage::Db reopened = must(storage::open_for_read(killed_dir.crawl_file())); }
  EXPECT_EQ(after_crawl_indexes(killed_dir.crawl_file()), all) << "built when the file is opened";
}

// Re-analysing a file of an older format brings it to the current one first.
TEST_F(PipelineTest, RunAnalysisUpgradesAnOldFile) {
  {
    storage::Db db = must(storage::open_rw(path_));
    for (int v = 1; v <= 7; ++v) {
      must(db.exec(pagewick_test::read_fixture(PW_TEST_DATA_DIR,
                                               "storage/crawl_v" + std::to_string(v) + ".sql")));
    }
  }
  auto issues = run_analysis(path_, list_config(), sink_);
  ASSERT_TRUE(issues.has_value()) << issues.error().chain();
  EXPECT_THAT(sink_->names(), ElementsAre("linkGraph", "duplicates", "rules", "finalising"));
  storage::Db db = must(storage::open_ro(path_));
  // The old file's pages carry issues of the current catalogue; the count is the table's.
  EXPECT_EQ(static_cast<std::int64_t>(*issues), scalar_int(db, "SELECT COUNT(*) FROM issues"));
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), storage::migrations::kSupportedFormat);
  // What the catalogue finds in the old rows, counted as stored.
  EXPECT_EQ(static_cast<std::int64_t>(*issues), scalar_int(db, "SELECT COUNT(*) FROM issues"));

  auto missing = run_analysis(dir_.path() / "plain-file" / "x.crawl", list_config(), sink_);
  EXPECT_FALSE(missing.has_value());
}


// The Structured Data tab and the "No Structured Data" rule read a page's
// structured data alike: JSON-LD (even broken) or a JSON-LD or microdata
// type. RDFa attributes, an Open Graph meta tag's among them, count only
// for the tab's RDFa filter; the rule leaves non-indexable pages out.
TEST_F(PipelineTest, TheStructuredDataTabAndItsRuleReadPagesAlike) {
  TestServer site;
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"/jsonld", R"(<script type="application/ld+json">{"@type": "Article", "headline": "h"}</script>)"},
      {"/broken", R"(<script type="application/ld+json">{"@type": </script>)"},
      {"/microdata", R"(<div itemscope itemtype="https://schema.org/Product"><span itemprop="name">x</span></div>)"},
      {"/og", R"(<meta property="og:title" content="x">)"},
      {"/rdfa", R"(<div vocab="https://schema.org/" typeof="Product"><span property="name">x</span></div>)"},
      {"/none", "<p>plain</p>"},
      {"/none-noindex", R"(<meta name="robots" content="noindex"><p>plain</p>)"},
  };
  std::string links;
  for (const auto& [path, body] : pages) {
    site.on(path, Response::html("<title>" + path + "</title>" + body));
    links += "<a href=\"" + path + "\">" + path + "</a>";
  }
  site.on("/", Response::html(R"(<title>home</title><script type="application/ld+json">{"@type": "Organization"})"
                              "</script>" + links));
  auto outcome = pipeline::run(loopback_config({site.url("/")}), path_, sink_, crawler::CrawlControl());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  storage::Db db = must(storage::open_ro(path_));

  const std::string path = "substr(u.url, " + std::to_string(site.base_url().size() + 1) + ")";
  const auto tab = storage::queries::Tab::structuredData;
  const auto filtered = [&](std::string_view id) {
    for (const auto& f : storage::queries::tab_filters(tab)) {
      if (f.id != id) continue;
      return rows(db, "SELECT " + path + " FROM " + std::string(storage::queries::tab_from(tab)) + " WHERE (" +
                          std::string(storage::queries::tab_base_where(tab)) + ") AND (" + std::string(f.sql) +
                          ") ORDER BY u.url");
    }
    ADD_FAILURE() << "no filter " << id;
    return std::vector<std::string>();
  };
  EXPECT_THAT(filtered("present"), ElementsAre("/", "/broken", "/jsonld", "/microdata"));
  EXPECT_THAT(filtered("missing"), ElementsAre("/none", "/none-noindex", "/og", "/rdfa"));
  EXPECT_THAT(filtered("rdfa"), ElementsAre("/og", "/rdfa"));
  EXPECT_THAT(rows(db, "SELECT " + path + " FROM issues i JOIN urls u ON u.id = i.url_id"
                       " WHERE i.rule = 'schema.missing' ORDER BY u.url"),
              ElementsAre("/none", "/og", "/rdfa"));
}

}  // namespace
}  // namespace pagewick_core::pipeline
