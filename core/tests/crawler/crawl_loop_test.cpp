// The crawl loop end to end: sites on the loopback test server crawled
// through the real pipeline into real crawl files.

#include "pagewick_core/crawler/crawl_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../storage/storage_test_util.h"
#include "crawl_test_support.h"
#include "pagewick_core/storage/writer.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pagewick_core::crawler {
namespace {

using pagewick_test::Response;
using pagewick_test::TempDir;
using pagewick_test::TestServer;
using storage::testing::must;
using storage::testing::rows;
using storage::testing::scalar_int;
using storage::testing::scalar_text;
using testing::lifecycle;
using testing::loopback_config;
using testing::PipelineRun;
using testing::RecordingSink;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;

Response page(std::string title, std::int64_t delay_ms = 0) {
  Response r = Response::html("<html><head><title>" + title + "</title></head><body></body></html>");
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.delay_ms = delay_ms;
  return r;
}

class CrawlLoopTest : public ::testing::Test {
 protected:
  // Pages /p/0 … /p/(n-1), each answering after `delay_ms`.
  std::vector<std::string> serve_pages(int n, std::int64_t delay_ms = 0) {
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i) {
      const std::string path = "/p/" + std::to_string(i);
      server_.on(path, page("page " + std::to_string(i), delay_ms));
      urls.push_back(server_.url(path));
    }
    return urls;
  }

  storage::Db open_file() { return must(storage::open_ro(path_)); }

  std::size_t page_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path.starts_with("/p/");
    return n;
  }

  TestServer server_;
  TempDir dir_;
  std::filesystem::path path_ = dir_.crawl_file();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// A list of URLs with every kind of outcome: a page, a 404, a redirect, a
// robots-blocked URL and an unreachable host.
TEST_F(CrawlLoopTest, StoresEveryUrlWithItsOutcomeAndTheRunsMetadata) {
  server_.on("/robots.txt", Response{.headers = {{"Content-Type", "text/plain"}},
                                     .body = "User-agent: *\nDisallow: /private\n"});
  server_.on("/ok", page("ok"));
  server_.on("/missing", Response{.status = 404, .body = "gone"});
  server_.on("/moved", Response::redirect(301, "/ok"));
  server_.on("/private/x", page("secret"));
  config::CrawlConfig c = loopback_config({server_.url("/ok"), server_.url("/missing"),
                                           server_.url("/moved"), server_.url("/private/x"),
                                           "http://localhost:1/refused"});
  c.mode = config::CrawlMode::List;
  c.auth = config::BasicAuth{"user", "hunter2"};

  auto outcome = PipelineRun(c, path_, sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(outcome->reason, events::FinishReason::Completed);
  EXPECT_EQ(outcome->crawled, 4u) << "the robots-blocked URL is not fetched";
  EXPECT_EQ(outcome->errors, 1u);
  EXPECT_EQ(server_.count("/private/x"), 0u);

  storage::Db db = open_file();
  const std::string base = server_.base_url();
  EXPECT_THAT(rows(db, "SELECT u.url, u.status, u.depth, u.discovered_via, r.status_code, r.redirect_count,"
                       " r.error FROM urls u JOIN responses r ON r.url_id = u.id ORDER BY u.id"),
              ElementsAre(base + "/ok|done|0|start|200|0|NULL", base + "/missing|done|0|start|404|0|NULL",
                          base + "/moved|done|0|start|301|1|NULL",
                          base + "/private/x|skipped|0|start|NULL|0|Blocked by robots.txt",
                          "http://localhost:1/refused|error|0|start|NULL|0|Connection refused or DNS failure"));
  EXPECT_THAT(rows(db, "SELECT u.url, p.title, p.indexable FROM pages p JOIN urls u ON u.id = p.url_id"),
              ElementsAre(base + "/ok|ok|1"))
      << "only the page whose body was read is analysed";
  EXPECT_EQ(scalar_text(db, "SELECT body FROM robots WHERE host = '127.0.0.1'"),
            "User-agent: *\nDisallow: /private\n");

  EXPECT_EQ(scalar_text(db, "SELECT value FROM crawl_meta WHERE key = 'status'"), "completed");
  EXPECT_EQ(scalar_text(db, "SELECT value FROM crawl_meta WHERE key = 'app_version'"), "0.1.0");
  const std::int64_t started = scalar_int(db, "SELECT value FROM crawl_meta WHERE key = 'started_at'");
  const std::int64_t finished = scalar_int(db, "SELECT value FROM crawl_meta WHERE key = 'finished_at'");
  EXPECT_GT(started, 1600000000);
  EXPECT_GE(finished, started);
  const std::string stored = scalar_text(db, "SELECT value FROM crawl_meta WHERE key = 'config_json'");
  EXPECT_THAT(stored, HasSubstr("\"mode\":{\"kind\":\"list\"}"));
  EXPECT_THAT(stored, Not(HasSubstr("hunter2"))) << "the stored configuration is redacted";

  std::vector<std::string> reported;
  for (const auto& u : sink_->urls_done()) reported.push_back(u.url);
  EXPECT_THAT(reported, UnorderedElementsAreArray({base + "/ok", base + "/missing", base + "/moved",
                                                   std::string("http://localhost:1/refused")}));
}

TEST_F(CrawlLoopTest, UrlLimit) {
  struct Case {
    std::optional<std::uint64_t> max_urls;
    std::uint16_t concurrency;
    std::size_t fetched;
    events::FinishReason reason;
  };
  const Case cases[] = {
      {0, 4, 0, events::FinishReason::UrlLimit},
      {2, 1, 2, events::FinishReason::UrlLimit},
      // A refill takes what fits in the free slots, so a run can pass the
      // limit by up to concurrency - 1 URLs.
      {1, 3, 3, events::FinishReason::UrlLimit},
      {std::nullopt, 4, 6, events::FinishReason::Completed},
  };
  const std::vector<std::string> urls = serve_pages(6);
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::PrintToString(t.max_urls) + " at concurrency " + std::to_string(t.concurrency));
    server_.clear_log();
    TempDir dir;
    config::CrawlConfig c = loopback_config(urls);
    c.mode = config::CrawlMode::List;
    c.max_urls = t.max_urls;
    c.concurrency = t.concurrency;
    auto outcome = PipelineRun(c, dir.crawl_file(), std::make_shared<RecordingSink>()).result();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
    EXPECT_EQ(outcome->reason, t.reason);
    EXPECT_EQ(outcome->crawled, t.fetched);
    EXPECT_EQ(page_requests(), t.fetched);
    storage::Db db = must(storage::open_ro(dir.crawl_file()));
    EXPECT_EQ(scalar_text(db, "SELECT value FROM crawl_meta WHERE key = 'status'"), "completed");
    EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM urls WHERE status = 'done'"), std::int64_t(t.fetched));
    EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM urls WHERE status = 'queued'"),
              std::int64_t(urls.size() - t.fetched));
  }
}

// A limit holds for the whole crawl, not for each run of it: a resumed run
// counts what the file already holds, and so does its progress, while its
// outcome and its rate are its own.
TEST_F(CrawlLoopTest, ResumedRunsCountWhatTheFileHolds) {
  const std::vector<std::string> urls = serve_pages(6, 300);
  config::CrawlConfig c = loopback_config(urls);
  c.mode = config::CrawlMode::List;
  c.concurrency = 1;
  struct Run {
    std::uint64_t max_urls, fetched;
  };
  std::uint64_t total = 0;
  for (const Run& r : {Run{2, 2}, Run{4, 2}, Run{4, 0}}) {
    SCOPED_TRACE("max_urls " + std::to_string(r.max_urls) + " after " + std::to_string(total));
    c.max_urls = r.max_urls;
    auto sink = std::make_shared<RecordingSink>();
    auto outcome = PipelineRun(c, path_, sink).result();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
    EXPECT_EQ(outcome->reason, events::FinishReason::UrlLimit);
    EXPECT_EQ(outcome->crawled, r.fetched);
    total += r.fetched;
    EXPECT_EQ(page_requests(), total);
    if (total == 2) {
      // As if the first run's renders had failed twice: the later runs keep that count.
      storage::Db rw = must(storage::open_rw(path_));
      ASSERT_TRUE(rw.exec("UPDATE crawl_meta SET value = '2' WHERE key = 'unrendered_pages'").has_value());
    }
    for (const events::CrawlEvent& e : sink->events()) {
      if (const auto* p = std::get_if<events::CrawlEvent::Progress>(&e.kind)) {
        EXPECT_GE(p->crawled, total - r.fetched) << "progress counts the earlier runs";
        EXPECT_LE(p->crawled, total);
      }
    }
  }
  storage::Db db = open_file();
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM urls WHERE status = 'done'"), 4);
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM urls WHERE status = 'queued'"), 2);
  EXPECT_EQ(scalar_text(db, "SELECT value FROM crawl_meta WHERE key = 'unrendered_pages'"), "2");
}

// An HTML page whose body holds the given markup (links).
Response linking(const std::string& body) {
  Response r = Response::html("<html><head><title>t</title></head><body>" + body + "</body></html>");
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  return r;
}

std::string a(const std::string& href, const std::string& rel = "") {
  return "<a href=\"" + href + "\"" + (rel.empty() ? "" : " rel=\"" + rel + "\"") + ">x</a>";
}

// A redirect is no step of the depth: its target is queued at the depth of
// the URL that redirected to it. /start (0) redirects to /a (0), which links
// /l (1), which links /r (2); /r redirects to /b (2), which redirects to an
// external /x (2). The depth limit holds internal URLs back, the external
// switch external ones; what is held back is stored "skipped" and never
// fetched as an item. A chain's end is asked once: its answer is its fetch.
TEST_F(CrawlLoopTest, DepthLimitAndExternalSwitchDecideWhatIsFetched) {
  struct Case {
    std::optional<std::uint32_t> max_depth;
    bool crawl_external_links;
    std::vector<std::string> rows;  // of /r, /b and /x: depth, internal, status
    std::size_t r_requests, b_requests, x_requests;
  };
  // The stored depth is the audit's: /b is reached through a redirect only,
  // so it has none; the external /x keeps the one it was found at.
  const Case cases[] = {
      {std::nullopt, true, {"/r|2|1|done", "/b|-|1|done", "/x|2|0|done"}, 1, 1, 1},
      {1, true, {"/r|2|1|skipped"}, 0, 0, 0},
      // The chain asks /x for /r's final status, and only the chain does.
      {2, false, {"/r|2|1|done", "/b|-|1|done", "/x|2|0|skipped"}, 1, 1, 1},
      {2, true, {"/r|2|1|done", "/b|-|1|done", "/x|2|0|done"}, 1, 1, 1},  // no depth limit for external URLs
  };
  TestServer external;
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::PrintToString(t.max_depth) + (t.crawl_external_links ? " external" : ""));
    server_.on("/start", Response::redirect(301, "/a"));
    server_.on("/a", linking(a("/l")));
    server_.on("/l", linking(a("/r")));
    server_.on("/r", Response::redirect(302, "/b"));
    server_.on("/b", Response::redirect(302, external.url("/x")));
    external.on("/x", page("x"));
    server_.clear_log();
    external.clear_log();
    TempDir dir;
    config::CrawlConfig c = loopback_config({server_.url("/start")});
    c.max_depth = t.max_depth;
    c.crawl_external_links = t.crawl_external_links;
    auto outcome = PipelineRun(c, dir.crawl_file(), std::make_shared<RecordingSink>()).result();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();

    storage::Db db = must(storage::open_ro(dir.crawl_file()));
    std::vector<std::string> found;
    for (std::string row : rows(db, "SELECT url, ifnull(depth, '-'), is_internal, status FROM urls"
                                    " WHERE url LIKE '%/r' OR url LIKE '%/b' OR url LIKE '%/x' ORDER BY id")) {
      found.push_back(row.substr(row.find('/', row.find("//") + 2)));
    }
    EXPECT_THAT(found, ElementsAreArray(t.rows));
    // Where the start URL's redirect leads is a start too.
    EXPECT_THAT(rows(db, "SELECT depth, discovered_via, status FROM urls WHERE depth = 0 ORDER BY id"),
                ElementsAre("0|start|done", "0|redirect|done"));
    EXPECT_EQ(server_.count("/a"), 1u);
    EXPECT_EQ(server_.count("/r"), t.r_requests);
    EXPECT_EQ(server_.count("/b"), t.b_requests);
    EXPECT_EQ(external.count("/x"), t.x_requests);
  }
}


// Waits (bounded) until the crawl file says `sql` holds; for a handler that
// must answer only after the crawl has stored an earlier discovery.
void await_in_file(const std::filesystem::path& path, const std::string& sql) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto db = storage::open_ro(path);
    if (db.has_value() && scalar_int(*db, sql) == 1) return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the crawl file never held: " << sql;
}

// A URL stored as skipped by its first discovery is fetched once a followed
// link within the limits finds it: first met through a nofollow link (an
// internal page and an external one), or beyond the depth limit. One
// skipped for robots.txt stays skipped.
TEST_F(CrawlLoopTest, ALaterFollowedDiscoveryQueuesASkippedUrl) {
  TestServer external;
  external.on("/e", page("e"));
  const std::string e = external.url("/e");
  server_.on("/robots.txt", Response{.headers = {{"Content-Type", "text/plain"}},
                                     .body = "User-agent: *\nDisallow: /blocked\n"});
  server_.on("/", linking(a("/nf", "nofollow") + a(e, "nofollow") + a("/p1") + a("/fast") + a("/slow") + a("/blocked")));
  server_.on("/p1", linking(a("/nf") + a(e) + a("/p2")));
  server_.on("/fast", linking(a("/f2")));
  server_.on("/f2", linking(a("/x")));  // /x at depth 3: beyond the limit
  server_.on("/nf", page("nf"));
  server_.on("/x", page("x"));
  server_.on("/blocked", page("blocked"));
  const std::string x_skipped =
      "SELECT count(*) FROM urls WHERE url = '" + server_.url("/x") + "' AND status = 'skipped'";
  const std::string blocked_skipped = "SELECT count(*) FROM urls WHERE url = '" + server_.url("/blocked") +
                                      "' AND status = 'skipped' AND fetched_at IS NOT NULL";
  // /slow (depth 1) links /x at depth 2, once /x is stored as skipped; /p2
  // links /blocked once the worker has skipped it.
  server_.on("/slow", [&](const pagewick_test::Request&) {
    await_in_file(path_, x_skipped);
    return linking(a("/x"));
  });
  server_.on("/p2", [&](const pagewick_test::Request&) {
    await_in_file(path_, blocked_skipped);
    return linking(a("/blocked"));
  });
  config::CrawlConfig c = loopback_config({server_.url("/")});
  c.max_depth = 2;
  c.crawl_external_links = true;
  c.per_host_concurrency = 4;  // /slow and /p2 wait while the others go on
  c.timeout_ms = 30000;
  auto outcome = PipelineRun(c, path_, sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();

  EXPECT_EQ(server_.count("/nf"), 1u);
  EXPECT_EQ(external.count("/e"), 1u);
  EXPECT_EQ(server_.count("/x"), 1u);
  EXPECT_EQ(server_.count("/blocked"), 0u);
  storage::Db db = open_file();
  EXPECT_THAT(rows(db, "SELECT substr(url, length('" + server_.base_url() + "') + 1), depth, status FROM urls"
                       " WHERE url IN ('" + server_.url("/nf") + "', '" + server_.url("/x") + "', '" +
                       server_.url("/blocked") + "') ORDER BY url"),
              ElementsAre("/blocked|1|skipped", "/nf|2|done", "/x|2|done"))
      << "depths as the audit gives them: followed links only";
}

// A site of 4 hubs, 4 sections under each and 6 pages under each section,
// each of those pages linking one more page; a sitemap lists every page,
// the deepest and 20 pages no link reaches first; the start page is slow.
class SitemapSiteTest : public CrawlLoopTest {
 protected:
  void SetUp() override {
    std::vector<std::string> listed;
    for (int i = 0; i < 20; ++i) {
      const std::string path = "/orphan/" + std::to_string(i);
      server_.on(path, page("orphan"));
      listed.push_back(path);
    }
    std::string home;
    for (int h = 0; h < 4; ++h) {
      const std::string hub = "/h" + std::to_string(h);
      home += a(hub);
      std::string sections = a("/");
      for (int s = 0; s < 4; ++s) {
        const std::string section = hub + "/s" + std::to_string(s);
        sections += a(section);
        std::string pages = a(hub);
        for (int p = 0; p < 6; ++p) {
          const std::string leaf = section + "/p" + std::to_string(p);
          pages += a(leaf);
          server_.on(leaf, linking(a(section) + a(leaf + "/more")));
          server_.on(leaf + "/more", page("more"));
          listed.push_back(leaf + "/more");
          listed.push_back(leaf);
          depth_[leaf] = 3;
          depth_[leaf + "/more"] = 4;
        }
        server_.on(section, linking(pages));
        listed.push_back(section);
        depth_[section] = 2;
      }
      server_.on(hub, linking(sections));
      listed.push_back(hub);
      depth_[hub] = 1;
    }
    // The start page answers slowly: idle workers could take sitemap-only
    // pages before its links are stored.
    Response start = linking(home);
    start.delay_ms = 400;
    server_.on("/", start);
    listed.push_back("/");
    depth_["/"] = 0;
    std::string sitemap = "<?xml version=\"1.0\"?><urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
    for (const std::string& path : listed) sitemap += "<url><loc>" + server_.url(path) + "</loc></url>";
    server_.on("/sitemap.xml", Response{.headers = {{"Content-Type", "application/xml"}}, .body = sitemap + "</urlset>"});
  }

  config::CrawlConfig site_config() {
    config::CrawlConfig c = loopback_config({server_.url("/")});
    c.use_sitemaps = true;
    return c;
  }

  // Paths of the pages requested, with their link depth (-1: no link reaches it).
  std::vector<std::pair<std::string, int>> fetched() const {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& r : server_.requests()) {
      if (r.path == "/robots.txt" || r.path.starts_with("/sitemap")) continue;
      auto it = depth_.find(r.path);
      out.emplace_back(r.path, it == depth_.end() ? -1 : it->second);
    }
    return out;
  }

  std::map<std::string, int> depth_;
};

// With every page in the sitemap, each page a link reaches still hangs
// under the first page that linked to it.
TEST_F(SitemapSiteTest, EveryLinkedPageHasTheParentThatLinkedIt) {
  auto outcome = PipelineRun(site_config(), path_, sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  storage::Db db = open_file();
  ASSERT_EQ(scalar_int(db, "SELECT count(*) FROM urls WHERE status = 'done' AND type = 'html'"), 1 + 4 + 16 + 96 * 2 + 20);
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls WHERE url NOT LIKE '%/orphan/%' AND url NOT LIKE '%/robots.txt'"
                           " AND discovered_from IS NULL"),
            1)
      << "only the start URL has no parent";
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls u WHERE u.discovered_from IS NOT NULL AND NOT EXISTS"
                           " (SELECT 1 FROM links l WHERE l.from_url_id = u.discovered_from AND l.to_url_id = u.id)"),
            0)
      << "each parent links to its child";
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls WHERE url LIKE '%/orphan/%' AND discovered_from IS NOT NULL"), 0);
}

// Stopped by its URL limit after 50 pages, a crawl whose sitemap lists
// every page, deepest first, has fetched the shallowest pages: every page
// of depth 2 or less, none of depth 4, none that only the sitemap lists.
// The writer marks rows ahead for pops from its first transactions on, as
// it does in a large crawl.
TEST_F(SitemapSiteTest, AStoppedCrawlHoldsTheShallowestPages) {
  storage::writer::WriterOptions options;
  options.bulk_max_delay = 5ms;
  options.mark_ahead_from = 1;
  auto [store, writer] = must(storage::writer::Store::open(path_, std::move(options)));
  config::CrawlConfig c = site_config();
  c.max_urls = 50;
  auto outcome = crawl_loop(c, std::move(store), sink_, CrawlControl());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(outcome->reason, events::FinishReason::UrlLimit);
  must(writer.join());

  std::map<int, int> by_depth;
  for (const auto& [path, depth] : fetched()) ++by_depth[depth];
  EXPECT_EQ(by_depth[-1], 0) << "no sitemap-only page";
  EXPECT_EQ(by_depth[0] + by_depth[1] + by_depth[2], 1 + 4 + 16);
  EXPECT_GT(by_depth[3], 0);
  EXPECT_EQ(by_depth[4], 0);
}

// A configured concurrency of 0 runs one worker: requests never overlap.
TEST_F(CrawlLoopTest, ConcurrencyZeroRunsOneWorker) {
  std::atomic<int> now{0}, most{0};
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) {
    const std::string path = "/p/" + std::to_string(i);
    server_.on(path, [&](const pagewick_test::Request&) {
      const int n = ++now;
      for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
      }
      std::this_thread::sleep_for(20ms);
      --now;
      return page("p");
    });
    urls.push_back(server_.url(path));
  }
  config::CrawlConfig c = loopback_config(urls);
  c.mode = config::CrawlMode::List;
  c.concurrency = 0;
  auto outcome = PipelineRun(c, path_, sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(outcome->crawled, 4u);
  EXPECT_EQ(most.load(), 1);
}

// A pause asked for before crawling begins holds the crawl phase; resume
// lets it run to its end.
TEST_F(CrawlLoopTest, PauseHoldsDispatchingUntilResume) {
  config::CrawlConfig c = loopback_config(serve_pages(5));
  c.mode = config::CrawlMode::List;
  CrawlControl control;
  control.request_pause();
  PipelineRun run(c, path_, sink_, control);

  ASSERT_TRUE(sink_->wait_until([](const auto& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const auto& e) { return RecordingSink::name_of(e) == "crawling"; });
  }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(page_requests(), 0u) << "nothing is dispatched while paused";
  run.control().request_resume();

  auto outcome = run.result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(outcome->reason, events::FinishReason::Completed);
  EXPECT_EQ(outcome->crawled, 5u);
}

// Stopped while pages are in flight: those finish, nothing more starts, the
// audit still runs and the run ends "stopped".
TEST_F(CrawlLoopTest, StopLetsRunningWorkersFinish) {
  std::promise<void> first_request;
  std::once_flag once;
  std::vector<std::string> urls;
  for (int i = 0; i < 12; ++i) {
    const std::string path = "/p/" + std::to_string(i);
    server_.on(path, [&](const pagewick_test::Request&) {
      std::call_once(once, [&] { first_request.set_value(); });
      std::this_thread::sleep_for(150ms);
      return page("p");
    });
    urls.push_back(server_.url(path));
  }
  config::CrawlConfig c = loopback_config(urls);
  c.mode = config::CrawlMode::List;
  c.concurrency = 2;
  PipelineRun run(c, path_, sink_);
  ASSERT_EQ(first_request.get_future().wait_for(20s), std::future_status::ready);
  run.control().request_stop();

  auto outcome = run.result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(outcome->reason, events::FinishReason::Stopped);
  storage::Db db = open_file();
  const std::int64_t done = scalar_int(db, "SELECT COUNT(*) FROM urls WHERE status = 'done'");
  EXPECT_GE(done, 1);
  EXPECT_EQ(done, std::int64_t(page_requests())) << "every request started was finished and stored";
  EXPECT_EQ(std::uint64_t(done), outcome->crawled);
  EXPECT_LT(done, 12);
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM urls WHERE status = 'fetching'"), 0);
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM urls WHERE status = 'queued'"), 12 - done);
  EXPECT_EQ(scalar_text(db, "SELECT value FROM crawl_meta WHERE key = 'status'"), "stopped");
  EXPECT_EQ(sink_->urls_done().size(), std::size_t(done)) << "the final flush reports the last URLs";
  EXPECT_THAT(lifecycle(sink_->names()),
              ElementsAre("starting", "robots", "crawling", "linkGraph", "duplicates", "rules",
                          "finalising", "finished:stopped"));
}

// A stop asked for before crawling begins ends the run at once: robots.txt
// is read, no URL is dispatched, and a paused run is released by it.
TEST_F(CrawlLoopTest, StopBeforeCrawlingDispatchesNothing) {
  config::CrawlConfig c = loopback_config(serve_pages(3));
  c.mode = config::CrawlMode::List;
  CrawlControl control;
  control.request_pause();
  control.request_stop();
  auto outcome = PipelineRun(c, path_, sink_, control).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(outcome->reason, events::FinishReason::Stopped);
  EXPECT_EQ(outcome->crawled, 0u);
  EXPECT_EQ(page_requests(), 0u);
  EXPECT_EQ(server_.count("/robots.txt"), 1u);
  storage::Db db = open_file();
  EXPECT_EQ(scalar_text(db, "SELECT value FROM crawl_meta WHERE key = 'status'"), "stopped");
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM urls WHERE status = 'queued'"), 3);
}

// A stop while the sitemap phase waits out the host's Crawl-delay (between
// its sitemap.xml and sitemap_index.xml) ends that wait: the run ends
// stopped at once, not a minute later, and nothing more is requested.
TEST_F(CrawlLoopTest, StopDuringTheSitemapPhaseEndsItsWaits) {
  server_.on("/robots.txt", pagewick_test::Response{.headers = {{"Content-Type", "text/plain"}},
                                                    .body = "User-agent: *\nCrawl-delay: 60\n"});
  config::CrawlConfig c = loopback_config(serve_pages(2));
  c.use_sitemaps = true;
  PipelineRun run(c, path_, sink_);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server_.count("/sitemap.xml") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(server_.count("/sitemap.xml"), 1u);
  std::this_thread::sleep_for(100ms);  // into the wait for the next request
  run.control().request_stop();

  auto outcome = run.result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(outcome->reason, events::FinishReason::Stopped);
  EXPECT_EQ(server_.count("/sitemap_index.xml"), 0u);
  EXPECT_EQ(page_requests(), 0u);
  storage::Db db = open_file();
  EXPECT_EQ(scalar_text(db, "SELECT value FROM crawl_meta WHERE key = 'status'"), "stopped");
  EXPECT_GE(scalar_int(db, "SELECT COUNT(*) FROM urls WHERE status = 'queued'"), 1);
}

// Child processes of this test process that still run (not zombies).
std::vector<int> live_children() {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid …"; comm may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = '?';
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// With rendering on, the run starts a browser; it is gone when the run ends,
// whether the run completed or failed after the browser was up.
TEST_F(CrawlLoopTest, BrowserIsClosedOnEveryWayOut) {
  if (!render::imp::locate_browser(std::nullopt).has_value()) GTEST_SKIP() << "no browser installed";
  ASSERT_THAT(live_children(), IsEmpty());
  struct Case {
    const char* name;
    bool writes_fail;
  };
  for (const Case& t : {Case{"completed", false}, Case{"writer failed", true}}) {
    SCOPED_TRACE(t.name);
    TempDir dir;
    if (t.writes_fail) testing::prepare_crawl_file(dir.crawl_file(), testing::kFailAtFirstFinishedUrl);
    config::CrawlConfig c = loopback_config(serve_pages(3));
    c.mode = config::CrawlMode::List;
    c.render_javascript = true;
    auto outcome = PipelineRun(c, dir.crawl_file(), std::make_shared<RecordingSink>()).result();
    EXPECT_EQ(outcome.has_value(), !t.writes_fail);
    EXPECT_THAT(live_children(), IsEmpty());
  }
}

// What a killed run leaves: status "running", popped URLs still 'fetching'.
// The next run puts the 'fetching' rows back into the queue before it
// crawls, so that one resume finishes the crawl.
TEST_F(CrawlLoopTest, FileOfAKilledRunResumes) {
  const std::vector<std::string> urls = serve_pages(3);
  {
    auto [store, writer] = must(storage::writer::Store::open(path_));
    std::vector<models::NewUrl> seeds;
    for (const std::string& u : urls) {
      seeds.push_back({.url = u, .host = "127.0.0.1", .is_internal = true, .type = models::ResourceType::Html,
                       .depth = 0, .discovered_via = models::DiscoveredVia::Start});
    }
    std::promise<std::vector<std::int64_t>> ids;
    must(store.send(storage::writer::WriteOp::EnsureUrls{std::move(seeds), std::move(ids)}));
    std::promise<std::vector<models::FrontierItem>> popped;
    must(store.send(storage::writer::WriteOp::PopFrontier{2, std::move(popped)}));
    must(store.send(storage::writer::WriteOp::SetUrlStatus{1, models::UrlStatus::Done, std::nullopt}));
    must(store.set_meta("status", "running"));
    must(store.flush());
    { auto gone = std::move(store); }
    must(writer.join());
  }

  config::CrawlConfig c = loopback_config(urls);
  c.mode = config::CrawlMode::List;
  auto outcome = PipelineRun(c, path_, sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(outcome->crawled, 2u);
  EXPECT_EQ(server_.count("/p/0"), 0u) << "done before the kill";
  EXPECT_EQ(server_.count("/p/1"), 1u) << "in flight at the kill: fetched again";
  EXPECT_EQ(server_.count("/p/2"), 1u);
  storage::Db db = open_file();
  EXPECT_THAT(rows(db, "SELECT id, status FROM urls ORDER BY id"), ElementsAre("1|done", "2|done", "3|done"));
  EXPECT_EQ(scalar_text(db, "SELECT value FROM crawl_meta WHERE key = 'status'"), "completed");
  EXPECT_EQ(scalar_text(db, "PRAGMA integrity_check"), "ok");
}

// ---------------------------------------------------------------------------
// Hostile hosts

// Two start origins on the one loopback server: its robots.txt answers the
// "localhost" origin too late. Both are asked at once, so the other origin's
// answer is not held behind the time-out, and the one that timed out says so.
TEST_F(CrawlLoopTest, RobotsOfEachStartOriginAreAskedSideBySide) {
  const std::string port = std::to_string(server_.port());
  server_.on("/robots.txt", [port](const pagewick_test::Request& r) {
    Response answer{.headers = {{"Content-Type", "text/plain"}}, .body = "User-agent: *\nAllow: /\n"};
    if (r.header("Host") == "localhost:" + port) answer.delay_ms = 8000;
    return answer;
  });
  serve_pages(1);
  config::CrawlConfig c = loopback_config({"http://localhost:" + port + "/p/0", server_.url("/p/0")});
  c.mode = config::CrawlMode::List;
  c.timeout_ms = 4000;
  auto outcome = PipelineRun(c, path_, sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();

  std::vector<std::chrono::steady_clock::time_point> asked;
  for (const auto& r : server_.requests()) {
    if (r.path == "/robots.txt") asked.push_back(r.arrived);
  }
  ASSERT_EQ(asked.size(), 2u);
  // One after the other they would lie the whole 4 s time-out apart.
  EXPECT_LT(asked[1] - asked[0], 2s);
  storage::Db db = open_file();
  EXPECT_THAT(rows(db, "SELECT host, ifnull(status_code, '-'), body IS NULL FROM robots ORDER BY host"),
              ElementsAre("127.0.0.1|200|0", "localhost|-|1"));
  EXPECT_THAT(rows(db, "SELECT host, value FROM host_meta WHERE key = 'robots_error'"),
              ElementsAre("localhost|Timeout"));
}

// A chain of 30 redirects: each URL of it is requested once. The middle
// URLs of each fetched chain get their rows from it; the URL a cut chain
// ended at is crawled next, with the rest of the chain.
TEST_F(CrawlLoopTest, RedirectChainCostsOneRequestPerHop) {
  constexpr int kHops = 30;
  for (int i = 0; i < kHops; ++i) {
    server_.on("/h" + std::to_string(i), Response::redirect(301, "/h" + std::to_string(i + 1)));
  }
  server_.on("/h" + std::to_string(kHops), page("end"));
  config::CrawlConfig c = loopback_config({server_.url("/h0")});
  c.concurrency = 1;
  auto outcome = PipelineRun(c, path_, sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();

  std::size_t requests = 0;
  for (int i = 0; i <= kHops; ++i) {
    const std::string path = "/h" + std::to_string(i);
    requests += server_.count(path);
    EXPECT_LE(server_.count(path), i == kHops ? 2u : 1u) << path;  // the end: in a chain, then for its body
  }
  EXPECT_LE(requests, static_cast<std::size_t>(kHops) + 2);
  storage::Db db = open_file();
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM urls WHERE status = 'queued'"), 0);
  // A middle URL's row is what it answered, with the rest of its chain.
  const std::string h5 = server_.url("/h5");
  EXPECT_THAT(rows(db, "SELECT r.status_code, r.redirect_count, (SELECT url FROM urls WHERE id = r.final_url_id)"
                       " FROM responses r JOIN urls u ON u.id = r.url_id WHERE u.url = '" + h5 + "'"),
              ElementsAre("301|6|" + server_.url("/h11")));
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM redirects WHERE from_url_id = (SELECT id FROM urls WHERE url = '" +
                               h5 + "')"),
            6);
  EXPECT_EQ(scalar_text(db, "SELECT p.title FROM pages p JOIN urls u ON u.id = p.url_id"), "end");
}

// Nothing cut without a mark, and a cut is no failure: a page over the body
// cap and one over the parse budget, each linked from many pages, are
// analysed from what was kept, answered 200 as they did, and carry their
// cut apart from the error, so that no finding takes them (or the pages
// linking to them) for broken or unanswered.
TEST_F(CrawlLoopTest, CutPagesAreMarkedAndCountAsTheAnswersTheyAre) {
  std::string deep = "<html><head><title>deep</title></head><body>";
  for (int i = 0; i < 120000; ++i) deep += "<div>";
  deep += "<a href=\"/lost\">lost</a></body></html>";
  server_.on("/deep", Response{.headers = {{"Content-Type", "text/html"}}, .body = deep});
  server_.on("/big", Response{.headers = {{"Content-Type", "text/html"}},
                              .body = "<html><head><title>big</title></head><body>" + std::string(1100000, 'x')});
  constexpr int kLinking = 8;
  std::string home = "<html><head><title>home</title></head><body><a href=\"/deep\">d</a><a href=\"/big\">b</a>";
  for (int i = 0; i < kLinking; ++i) home += "<a href=\"/p/" + std::to_string(i) + "\">p</a>";
  server_.on("/", Response::html(home + "</body></html>"));
  server_.on(pagewick_test::Route{"/p/", "", true},
             Response::html("<html><head><title>p</title></head><body><a href=\"/deep\">d</a>"
                            "<a href=\"/big\">b</a></body></html>"));
  config::CrawlConfig c = loopback_config({server_.url("/")});
  c.max_response_bytes = 1 << 20;  // above what the parse budget cuts
  auto outcome = PipelineRun(c, path_, sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(outcome->errors, 0u);

  storage::Db db = open_file();
  EXPECT_THAT(rows(db, "SELECT u.url, r.status_code, ifnull(r.error, '-'), r.cut, p.title, u.status FROM responses r"
                       " JOIN pages p ON p.url_id = r.url_id JOIN urls u ON u.id = r.url_id"
                       " WHERE r.cut IS NOT NULL ORDER BY u.url"),
              ElementsAre(server_.url("/big") + "|200|-|body cut at 1 MiB|big|done",
                          server_.url("/deep") + "|200|-|page cut by the parse budget|deep|done"));
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM responses WHERE error IS NOT NULL"), 0)
      << "the No Response filters count these";
  EXPECT_THAT(rows(db, "SELECT DISTINCT rule FROM issues WHERE rule IN"
                       " ('link.broken_internal', 'response.error', 'response.4xx', 'response.5xx')"),
              IsEmpty());
}

// Dispatch does not wait behind the writer's bulk work: with every bulk row
// held up in the writer (as behind a huge batch or a busy disk) the frontier
// pops and the URL ids still come, so every page is fetched with every
// worker busy, and the rows all land once the writer goes on.
TEST_F(CrawlLoopTest, WorkersStayBusyWhileTheWritersBulkWorkIsHeldUp) {
  constexpr int kPages = 24;
  std::string home = "<html><body>";
  for (int i = 0; i < kPages; ++i) home += "<a href=\"/p/" + std::to_string(i) + "\">p</a>";
  server_.on("/", Response::html(home + "</body></html>"));
  std::atomic<bool> held{false};
  std::atomic<int> running{0}, most{0};
  server_.on(pagewick_test::Route{"/p/", "", true}, [&](const pagewick_test::Request&) {
    held = true;  // from the first page on
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(100ms);
    --running;
    return page("p");
  });

  auto [store, writer] = must(storage::writer::Store::open(path_, {[&] { return held.load(); }}));
  config::CrawlConfig c = loopback_config({server_.url("/")});
  c.concurrency = 4;
  c.per_host_concurrency = 4;
  auto run = std::async(std::launch::async, [&, store = std::move(store)]() mutable {
    return crawl_loop(c, std::move(store), sink_, CrawlControl());
  });
  const auto deadline = std::chrono::steady_clock::now() + testing::kRunDeadline;
  while (page_requests() < kPages && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(page_requests(), std::size_t{kPages}) << "every page is fetched while the bulk rows wait";
  EXPECT_EQ(most.load(), 4) << "with every worker busy";
  {
    storage::Db db = open_file();
    EXPECT_LE(scalar_int(db, "SELECT count(*) FROM pages"), 1) << "no page's rows went through but the home page's";
  }
  held = false;

  ASSERT_EQ(run.wait_for(testing::kRunDeadline), std::future_status::ready);
  auto outcome = run.get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(outcome->reason, events::FinishReason::Completed);
  must(writer.join());
  storage::Db db = open_file();
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls WHERE status = 'done'"), kPages + 1);
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM pages"), kPages + 1);
}

// A host that holds its requests back (here by a Crawl-delay of 3 s) keeps
// only its own URLs waiting: the other host's pages, queued behind its URLs
// in (depth, id) order, are all crawled while it waits out its spacing.
TEST_F(CrawlLoopTest, AThrottledHostDoesNotHoldTheOtherHostBack) {
  TestServer slow_server;
  // Another name of the loopback address: a host, and a politeness gate, of its own.
  const std::string slow = "http://localhost:" + std::to_string(slow_server.port());
  slow_server.on("/robots.txt", Response{.headers = {{"Content-Type", "text/plain"}},
                                         .body = "User-agent: *\nCrawl-delay: 3\n"});
  slow_server.on(pagewick_test::Route{"/", "", true}, page("slow"));
  constexpr int kPages = 12;
  std::string home = "<html><body>";
  for (int i = 0; i < 6; ++i) home += "<a href=\"" + slow + "/t/" + std::to_string(i) + "\">t</a>";
  for (int i = 0; i < kPages; ++i) home += "<a href=\"/p/" + std::to_string(i) + "\">p</a>";
  server_.on("/", Response::html(home + "</body></html>"));
  serve_pages(kPages, 20);

  config::CrawlConfig c = loopback_config({server_.url("/"), slow + "/"});
  c.concurrency = 4;
  c.per_host_concurrency = 2;
  PipelineRun run(c, path_, sink_);
  const auto deadline = std::chrono::steady_clock::now() + testing::kRunDeadline;
  while (page_requests() < kPages && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const std::size_t slow_requests = slow_server.requests().size();
  run.control().request_stop();
  auto outcome = run.result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(page_requests(), std::size_t{kPages});
  // robots.txt, the home page and at most two pages 3 s apart: the slow
  // host's queue was far from done.
  EXPECT_LE(slow_requests, 4u) << "the normal host waited for the throttled one";
}
}  // namespace
}  // namespace pagewick_core::crawler
