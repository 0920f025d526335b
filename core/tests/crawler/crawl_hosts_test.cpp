// Crawls whose external links lead to hosts that fail: names that do not
// resolve, hosts that answer slowly. Sites on the loopback test server,
// crawled through the real pipeline into real crawl files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "../storage/storage_test_util.h"
#include "crawl_test_support.h"
#include "pagewick_core/crawler/fetcher.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pagewick_core::crawler {
namespace {

using pagewick_test::Request;
using pagewick_test::Response;
using pagewick_test::Route;
using pagewick_test::TempDir;
using pagewick_test::TestServer;
using storage::testing::must;
using storage::testing::rows;
using storage::testing::scalar_int;
using testing::loopback_config;
using testing::PipelineRun;
using testing::RecordingSink;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

class CrawlHostsTest : public ::testing::Test {
 protected:
  storage::Db open_file() { return must(storage::open_ro(path_)); }

  TestServer server_;
  TempDir dir_;
  std::filesystem::path path_ = dir_.crawl_file();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// A site whose pages link to thousands of URLs on hosts that do not resolve
// (".invalid" names never do), crawled with retries on, as a documentation
// site is crawled offline. Each name is asked for once: every later URL of
// it fails at once with the remembered error, and none is retried, so the
// run ends with every internal page fetched and every external row saying
// why it failed.
TEST_F(CrawlHostsTest, DeadExternalHostsFailOnceEachAndHoldNoPageBack) {
  constexpr int kPages = 40, kLinksPerPage = 75, kHosts = 150;
  std::string home = "<html><head><title>home</title></head><body>";
  for (int i = 0; i < kPages; ++i) home += "<a href=\"/p/" + std::to_string(i) + "\">p</a>";
  server_.on("/", Response::html(home + "</body></html>"));
  server_.on(Route{"/p/", "", true}, [](const Request& r) {
    const int i = std::stoi(r.path.substr(3));
    std::string html = "<html><head><title>page " + std::to_string(i) + "</title></head><body>";
    for (int k = 0; k < kLinksPerPage; ++k) {
      html += "<a href=\"http://h" + std::to_string((i * kLinksPerPage + k) % kHosts) + ".invalid/p" +
              std::to_string(i) + "/" + std::to_string(k) + "\">x</a>";
    }
    return Response::html(html + "</body></html>");
  });
  config::CrawlConfig c = loopback_config({server_.url("/")});
  c.retries = 2;
  c.concurrency = 8;
  auto outcome = PipelineRun(c, path_, sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(outcome->reason, events::FinishReason::Completed);

  storage::Db db = open_file();
  EXPECT_THAT(rows(db, "SELECT u.status, r.status_code, count(*) FROM urls u JOIN responses r ON r.url_id = u.id"
                       " WHERE u.is_internal = 1 GROUP BY 1, 2"),
              ElementsAre("done|200|" + std::to_string(kPages + 1)));
  const std::string fresh(fetcher::kDnsFailed);
  // Each row says where its host's name first failed: the robots.txt of the
  // host, which is asked first.
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls u JOIN responses r ON r.url_id = u.id WHERE u.is_internal = 0"
                           " AND u.status = 'error' AND r.status_code IS NULL AND (r.error = '" + fresh +
                               "' OR r.error = '" + fresh + " (first seen at http://' || u.host || '/robots.txt)')"),
            kPages * kLinksPerPage);
  EXPECT_LE(scalar_int(db, "SELECT count(*) FROM responses WHERE error = '" + fresh + "'"), kHosts)
      << "a name is asked for once (robots.txt of its origin usually asks first)";
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls WHERE status IN ('queued', 'fetching')"), 0);
}

// External checks run in a share of the slots of their own: with every
// external URL answering slowly, at most half the workers hold one, and the
// site's own pages, found after the external links, are crawled meanwhile.
TEST_F(CrawlHostsTest, ExternalChecksKeepToTheirShareOfTheSlots) {
  TestServer other;  // "localhost": another host, so external
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port());
  std::atomic<int> running{0}, most{0};
  std::atomic<std::int64_t> last_external_ns{0};
  other.on(Route{"/x/", "", true}, [&](const Request& r) {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(400ms);
    last_external_ns = r.arrived.time_since_epoch().count();
    --running;
    return Response::html("<html></html>");
  });
  constexpr int kExternal = 12, kPages = 24;
  std::string home = "<html><body>";
  for (int i = 0; i < kExternal; ++i) home += "<a href=\"" + elsewhere + "/x/" + std::to_string(i) + "\">x</a>";
  for (int i = 0; i < kPages; ++i) home += "<a href=\"/p/" + std::to_string(i) + "\">p</a>";
  server_.on("/", Response::html(home + "</body></html>"));
  server_.on(Route{"/p/", "", true}, Response::html("<html><head><title>p</title></head></html>"));

  config::CrawlConfig c = loopback_config({server_.url("/")});
  c.concurrency = 4;
  c.per_host_concurrency = 4;
  auto outcome = PipelineRun(c, path_, sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();

  EXPECT_EQ(other.count("/robots.txt"), 1u);
  EXPECT_LE(most.load(), 2) << "external checks took more than their half of four slots";
  std::int64_t last_page_ns = 0;
  std::size_t pages = 0;
  for (const Request& r : server_.requests()) {
    if (!r.path.starts_with("/p/")) continue;
    ++pages;
    last_page_ns = std::max<std::int64_t>(last_page_ns, r.arrived.time_since_epoch().count());
  }
  EXPECT_EQ(pages, std::size_t{kPages});
  EXPECT_LT(last_page_ns, last_external_ns.load()) << "the site's pages waited for the external checks";
  storage::Db db = open_file();
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls WHERE is_internal = 0 AND status = 'done'"), kExternal);
}

}  // namespace
}  // namespace pagewick_core::crawler
