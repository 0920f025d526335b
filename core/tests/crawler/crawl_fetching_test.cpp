// How a crawl spends its requests and its worker slots: slots never idle
// while URLs wait, redirect hops obey their target's robots.txt and
// politeness and are asked once per run, credentials stay on the site,
// waits end at a stop, pages that say nofollow are read as search engines
// read them, pages bigger than the parse budget are analysed whole. Sites on the loopback test server, crawled through the real
// pipeline into real crawl files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../storage/storage_test_util.h"
#include "crawl_test_support.h"
#include "pagewick_core/crawler/crawl_loop.h"
#include "pagewick_core/crawler/page_processing.h"
#include "pagewick_core/storage/writer.h"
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
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string link(const std::string& href) { return "<a href=\"" + href + "\">x</a>"; }

Response html_page(const std::string& body, const std::string& head = "") {
  return Response::html("<html><head><title>t</title>" + head + "</head><body>" + body + "</body></html>");
}

Response text(const std::string& body) { return Response{.headers = {{"Content-Type", "text/plain"}}, .body = body}; }

std::string sitemap_of(const std::vector<std::string>& urls) {
  std::string xml = "<?xml version=\"1.0\"?><urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
  for (const std::string& u : urls) xml += "<url><loc>" + u + "</loc></url>";
  return xml + "</urlset>";
}

class CrawlFetchingTest : public ::testing::Test {
 protected:
  storage::Db open_file() { return must(storage::open_ro(path_)); }
  // Another name of the loopback address: a host, and a gate, of its own.
  static std::string other_host(const TestServer& s) { return "http://localhost:" + std::to_string(s.port()); }

  TestServer server_;
  TempDir dir_;
  std::filesystem::path path_ = dir_.crawl_file();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// One linked page answers after 4 s; the other slots fetch every page the
// sitemap alone lists meanwhile, instead of waiting for it.
TEST_F(CrawlFetchingTest, SitemapOnlyPagesAreFetchedWhileASlowPageIsOut) {
  std::mutex mu;
  std::optional<Clock::time_point> slow_answered;
  server_.on("/slow", [&](const Request&) {
    std::this_thread::sleep_for(4s);
    std::lock_guard lock(mu);
    slow_answered = Clock::now();
    return html_page("slow");
  });
  std::string home;
  for (int i = 0; i < 4; ++i) home += link("/p/" + std::to_string(i));
  server_.on("/", html_page(link("/slow") + home));
  server_.on(Route{"/p/", "", true}, html_page("linked"));
  std::vector<std::string> listed;
  for (int i = 0; i < 30; ++i) listed.push_back(server_.url("/s/" + std::to_string(i)));
  server_.on(Route{"/s/", "", true}, html_page("sitemap only"));
  server_.on("/sitemap.xml", Response{.headers = {{"Content-Type", "application/xml"}}, .body = sitemap_of(listed)});
  config::CrawlConfig c = loopback_config({server_.url("/")});
  c.use_sitemaps = true;
  auto outcome = PipelineRun(c, path_, sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(outcome->reason, events::FinishReason::Completed);

  std::lock_guard lock(mu);
  ASSERT_TRUE(slow_answered.has_value());
  std::size_t sitemap_only = 0;
  for (const Request& r : server_.requests()) {
    if (!r.path.starts_with("/s/")) continue;
    ++sitemap_only;
    EXPECT_LT(r.arrived, *slow_answered) << r.path << " waited for the slow page";
  }
  EXPECT_EQ(sitemap_only, listed.size());
}

// The same small crawl, again and again at concurrency 4, with the writer
// marking rows ahead for pops from its first transaction: every run ends
// "completed" with no URL left queued or fetching, sitemap-only pages
// included. Each page links a redirect chain, whose middle URL gets its row
// from the chain and is dropped from the pop that takes it; the home page
// links the middle URLs of half the chains too. Each URL's row is stored by
// one fetch (the run counts each URL once) and says its own answer.
TEST_F(CrawlFetchingTest, RepeatedCrawlsLeaveNothingQueued) {
  std::string home;
  for (int i = 0; i < 12; ++i) home += link("/p/" + std::to_string(i));
  for (int i = 0; i < 12; i += 2) home += link("/r/p/" + std::to_string(i) + "/a");
  server_.on("/", html_page(home));
  server_.on(Route{"/p/", "", true}, [](const Request& r) {
    if (r.path.ends_with("/more")) return html_page("more");
    return html_page(link(r.path + "/more") + link("/r" + r.path));
  });
  server_.on(Route{"/r/", "", true}, [](const Request& r) {
    if (r.path.ends_with("/b")) return html_page("chain end");
    return Response::redirect(301, r.path + (r.path.ends_with("/a") ? "/b" : "/a"));
  });
  std::vector<std::string> listed;
  for (int i = 0; i < 24; ++i) listed.push_back(server_.url("/s/" + std::to_string(i)));
  for (int i = 0; i < 12; ++i) listed.push_back(server_.url("/p/" + std::to_string(i) + "/more"));
  server_.on(Route{"/s/", "", true}, html_page("sitemap only"));
  server_.on("/sitemap.xml", Response{.headers = {{"Content-Type", "application/xml"}}, .body = sitemap_of(listed)});
  config::CrawlConfig c = loopback_config({server_.url("/")});
  c.use_sitemaps = true;
  c.concurrency = 4;
  constexpr int kRuns = 30;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::filesystem::path file = dir_.path() / ("run" + std::to_string(run) + ".crawl");
    storage::writer::WriterOptions options;
    options.bulk_max_delay = 2ms;
    options.mark_ahead_from = 1;
    auto [store, writer] = must(storage::writer::Store::open(file, std::move(options)));
    auto outcome = crawl_loop(c, std::move(store), sink_, CrawlControl());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
    EXPECT_EQ(outcome->reason, events::FinishReason::Completed);
    must(writer.join());
    storage::Db db = must(storage::open_ro(file));
    ASSERT_THAT(rows(db, "SELECT url FROM urls WHERE status IN ('queued', 'fetching')"), IsEmpty());
    ASSERT_EQ(scalar_int(db, "SELECT count(*) FROM urls WHERE status = 'done'"), 1 + 12 + 12 + 24 + 3 * 12);
    EXPECT_EQ(outcome->crawled, 1u + 12 + 12 + 24 + 3 * 12) << "a URL stored twice";
    EXPECT_THAT(rows(db, "SELECT DISTINCT r.status_code || '|' || r.redirect_count || '|' || r.final_status_code ||"
                         " '|' || (f.url = u.url || '/b') FROM urls u JOIN responses r ON r.url_id = u.id"
                         " JOIN urls f ON f.id = r.final_url_id WHERE u.url LIKE '%/r/p/%/a'"),
                ElementsAre("301|1|200|1"));
  }
}

// A redirect into a path robots.txt disallows, and one onto a host whose
// robots.txt disallows everything: neither target is requested, and each
// target's row says why. The redirects themselves are fetched.
TEST_F(CrawlFetchingTest, RedirectHopsObeyTheTargetsRobotsTxt) {
  TestServer closed;
  closed.on("/robots.txt", text("User-agent: *\nDisallow: /\nCrawl-delay: 1\n"));
  closed.on(Route{"/", "", true}, html_page("closed"));
  server_.on("/robots.txt", text("User-agent: *\nDisallow: /private/\n"));
  server_.on("/", html_page(link("/to-private") + link("/to-closed")));
  server_.on("/to-private", Response::redirect(301, "/private/x"));
  server_.on("/to-closed", Response::redirect(302, other_host(closed) + "/page"));
  server_.on(Route{"/private/", "", true}, html_page("private"));
  for (bool external : {true, false}) {
    SCOPED_TRACE(external ? "external links crawled" : "external links not crawled");
    server_.clear_log();
    closed.clear_log();
    const std::filesystem::path file = dir_.path() / (external ? "on.crawl" : "off.crawl");
    config::CrawlConfig c = loopback_config({server_.url("/")});
    c.crawl_external_links = external;
    auto outcome = PipelineRun(c, file, sink_).result();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();

    EXPECT_EQ(server_.count("/private/x"), 0u);
    for (const Request& r : closed.requests()) EXPECT_EQ(r.path, "/robots.txt") << "requested on the closed host";
    EXPECT_EQ(server_.count("/to-private"), 1u);
    EXPECT_EQ(server_.count("/to-closed"), 1u);
    storage::Db db = must(storage::open_ro(file));
    EXPECT_THAT(rows(db, "SELECT u.status, r.error FROM urls u JOIN responses r ON r.url_id = u.id WHERE u.url IN ('" +
                             server_.url("/private/x") + "', '" + other_host(closed) + "/page') ORDER BY u.url"),
                ElementsAre("skipped|Blocked by robots.txt", "skipped|Blocked by robots.txt"));
    EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls WHERE status IN ('queued', 'fetching')"), 0);
  }
}

// Hops wait at their own host's gate with that host's Crawl-delay: three
// pages redirecting onto a host with a Crawl-delay of 1 s reach it 1 s apart.
// The server notes a request when its thread has read it, which a loaded
// machine can put off by some hundreds of milliseconds after the gate let
// it go (a gap of 703 ms was seen at load 25): so each gap is only asked to
// be well above none, and the first and last hop two delays apart but for
// that slack. Hops that skipped the gate arrive milliseconds apart.
TEST_F(CrawlFetchingTest, RedirectHopsWaitTheTargetHostsCrawlDelay) {
  TestServer slow;
  slow.on("/robots.txt", text("User-agent: *\nCrawl-delay: 1\n"));
  slow.on(Route{"/t/", "", true}, html_page("target"));
  std::string home;
  for (int i = 0; i < 3; ++i) {
    const std::string from = "/r/" + std::to_string(i);
    server_.on(from, Response::redirect(301, other_host(slow) + "/t/" + std::to_string(i)));
    home += link(from);
  }
  server_.on("/", html_page(home));
  config::CrawlConfig c = loopback_config({server_.url("/")});
  c.crawl_external_links = false;
  auto outcome = PipelineRun(c, path_, sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  std::vector<Clock::time_point> hops;
  for (const Request& r : slow.requests()) {
    if (r.path.starts_with("/t/")) hops.push_back(r.arrived);
  }
  ASSERT_EQ(hops.size(), 3u);
  for (std::size_t i = 1; i < hops.size(); ++i) EXPECT_GE(hops[i] - hops[i - 1], 500ms) << "hop " << i;
  EXPECT_GE(hops[2] - hops[0], 1500ms);
}

// A custom header, a configured cookie and Basic credentials reach the
// site's own host only: never the external host its pages link or redirect
// to, nor that host's robots.txt. One Authorization header is sent.
TEST_F(CrawlFetchingTest, CredentialsNeverReachAnotherHost) {
  TestServer elsewhere;
  elsewhere.on(Route{"/", "", true}, html_page("elsewhere"));
  server_.on("/", html_page(link(other_host(elsewhere) + "/linked") + link("/away") + link("/inside")));
  server_.on("/away", Response::redirect(302, other_host(elsewhere) + "/redirected"));
  server_.on("/inside", html_page("inside"));
  config::CrawlConfig c = loopback_config({server_.url("/")});
  c.custom_headers = {{"X-Canary", "canary-7f3"}, {"Authorization", "Bearer canary-7f3"}};
  c.cookies = {{"session", "canary-7f3", std::nullopt}};
  c.auth = config::BasicAuth{"user", "canary-7f3"};
  auto outcome = PipelineRun(c, path_, sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();

  const auto other = elsewhere.requests();
  EXPECT_GE(other.size(), 3u) << "robots.txt, the linked URL and the redirect's target";
  for (const Request& r : other) {
    SCOPED_TRACE(r.target);
    for (const auto& [name, value] : r.headers) {
      EXPECT_EQ(value.find("canary-7f3"), std::string::npos) << name;
      EXPECT_NE(name, "Authorization");
      EXPECT_NE(name, "Cookie");
    }
  }
  for (const Request& r : server_.requests()) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.header("X-Canary"), "canary-7f3");
    std::size_t authorizations = 0;
    for (const auto& [name, value] : r.headers) authorizations += name == "Authorization";
    EXPECT_EQ(authorizations, 1u);
  }
}

// Four URLs answer 429 with Retry-After 30, on a host whose other pages are
// fetched while those wait (each waiting URL gives its slot at the host
// back), and a second host spaces its pages by a Crawl-delay of 30 s. A stop
// ends every wait at once: the run ends long before either time is out, and
// the URLs that were waiting are queued again for a resumed run.
TEST_F(CrawlFetchingTest, StopEndsRetryAfterAndPolitenessWaits) {
  TestServer spaced;
  spaced.on("/robots.txt", text("User-agent: *\nCrawl-delay: 30\n"));
  spaced.on(Route{"/", "", true}, html_page(link("/q/0") + link("/q/1")));
  std::string home;
  for (int i = 0; i < 4; ++i) home += link("/busy/" + std::to_string(i));
  for (int i = 0; i < 8; ++i) home += link("/p/" + std::to_string(i));
  server_.on("/", html_page(home));
  server_.on(Route{"/busy/", "", true}, Response{.status = 429, .headers = {{"Retry-After", "30"}}});
  server_.on(Route{"/p/", "", true}, html_page("page"));
  config::CrawlConfig c = loopback_config({server_.url("/"), other_host(spaced) + "/"});
  c.concurrency = 8;
  c.per_host_concurrency = 4;
  c.retries = 2;
  PipelineRun run(c, path_, sink_);
  auto pages = [&] {
    std::size_t n = 0;
    for (const Request& r : server_.requests()) n += r.path.starts_with("/p/");
    return n;
  };
  const auto deadline = Clock::now() + 20s;
  while ((pages() < 8 || spaced.count("/") < 1) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pages(), 8u) << "the other pages waited for the 429 URLs";
  std::size_t busy = 0;
  for (const Request& r : server_.requests()) busy += r.path.starts_with("/busy/");
  EXPECT_EQ(busy, 4u) << "each 429 URL asked once, then waiting";

  const auto stopped = Clock::now();
  run.control().request_stop();
  auto outcome = run.result();
  const auto took = Clock::now() - stopped;
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(outcome->reason, events::FinishReason::Stopped);
  EXPECT_LT(took, 15s) << "the run waited out Retry-After or Crawl-delay";
  EXPECT_EQ(spaced.count("/q/0") + spaced.count("/q/1"), 0u);
  storage::Db db = open_file();
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls WHERE url LIKE '%/busy/%' AND status = 'queued'"), 4);
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls WHERE url LIKE '%/q/%' AND status = 'queued'"), 2);
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls WHERE status = 'fetching'"), 0);
}

// A chain of 60 redirects that crosses between two hosts at every hop, the
// second one external: each redirecting URL is requested once in the whole
// run, however many chains and pops reach it (the target is registered at
// every hop and fetched again for its own row), and so is the page it ends at.
TEST_F(CrawlFetchingTest, RedirectChainAcrossHostsCostsOneRequestAHop) {
  constexpr int kHops = 60;
  TestServer other;
  auto host_of_step = [&](int i) -> std::string { return i % 2 == 0 ? server_.base_url() : other_host(other); };
  for (int i = 0; i < kHops; ++i) {
    TestServer& at = i % 2 == 0 ? server_ : other;
    at.on("/c/" + std::to_string(i), Response::redirect(301, host_of_step(i + 1) + "/c/" + std::to_string(i + 1)));
  }
  (kHops % 2 == 0 ? server_ : other).on("/c/" + std::to_string(kHops), html_page("end"));
  config::CrawlConfig c = loopback_config({server_.url("/c/0")});
  auto outcome = PipelineRun(c, path_, sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();

  std::map<std::string, std::size_t> asked;
  for (const TestServer* s : {&server_, &other}) {
    for (const Request& r : s->requests()) {
      if (r.path != "/robots.txt") ++asked[r.path];
    }
  }
  for (int i = 0; i <= kHops; ++i) EXPECT_EQ(asked["/c/" + std::to_string(i)], 1u) << "/c/" << i;
  storage::Db db = open_file();
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls WHERE status IN ('queued', 'fetching')"), 0);
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls u JOIN responses r ON r.url_id = u.id WHERE u.url LIKE '%/c/%'"),
            kHops + 1)
      << "every URL of the chain has its row";
}

// The end of a chain is asked once: the chain's answer is its own fetch,
// whether the chain reaches it before it is popped or after it was fetched.
// Each row keeps the headers of its own URL's answer, and the page behind
// the chain is read and stored once. /old redirects to /mid, /mid to /new;
// /x links /new too, and answers before or after the chain.
TEST_F(CrawlFetchingTest, AChainsEndIsAskedOnceAndEachRowHasItsOwnHeaders) {
  struct Case {
    const char* name;
    std::int64_t mid_delay_ms, x_delay_ms;
  };
  const Case cases[] = {
      {"the chain reaches the page first", 0, 300},
      {"the page is fetched first", 300, 0},
  };
  for (const Case& t : cases) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(std::string(t.name) + ", run " + std::to_string(run));
      TestServer site;
      site.on("/", html_page(link("/old") + link("/x")));
      Response old = Response::redirect(301, "/mid");
      old.headers.push_back({"X-Robots-Tag", "noindex"});
      old.headers.push_back({"X-Frame-Options", "DENY"});
      site.on("/old", old);
      Response mid = Response::redirect(302, "/new");
      mid.headers.push_back({"X-Frame-Options", "SAMEORIGIN"});
      mid.delay_ms = t.mid_delay_ms;
      site.on("/mid", mid);
      site.on("/new", Response::html("<html><head><title>New</title></head><body>" + link("/leaf") + "</body></html>"));
      Response x = html_page(link("/new"));
      x.delay_ms = t.x_delay_ms;
      site.on("/x", x);
      site.on("/leaf", html_page("leaf"));
      TempDir dir;
      auto outcome = PipelineRun(loopback_config({site.url("/")}), dir.crawl_file(), sink_).result();
      ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
      EXPECT_EQ(outcome->crawled, 6u) << "each URL counted once";

      for (const char* path : {"/", "/old", "/mid", "/new", "/x", "/leaf"}) EXPECT_EQ(site.count(path), 1u) << path;
      storage::Db db = must(storage::open_ro(dir.crawl_file()));
      const std::string base = site.base_url();
      EXPECT_THAT(rows(db, "SELECT substr(u.url, " + std::to_string(base.size() + 1) +
                               "), u.status, r.status_code, r.final_status_code, r.x_robots_tag, r.x_frame_options"
                               " FROM urls u JOIN responses r ON r.url_id = u.id"
                               " WHERE u.url LIKE '%/old' OR u.url LIKE '%/mid' OR u.url LIKE '%/new' ORDER BY u.url"),
                  ElementsAre("/mid|done|302|200|NULL|SAMEORIGIN", "/new|done|200|NULL|NULL|NULL",
                              "/old|done|301|200|noindex|DENY"));
      EXPECT_THAT(rows(db, "SELECT p.title, (SELECT count(*) FROM links l WHERE l.from_url_id = u.id)"
                           " FROM pages p JOIN urls u ON u.id = p.url_id WHERE u.url LIKE '%/new'"),
                  ElementsAre("New|1"));
      EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls WHERE status IN ('queued', 'fetching')"), 0);
    }
  }
}

// A wiki's utility pages say noindex,nofollow (in a meta element or in the
// X-Robots-Tag header) and link to a new URL at every visit. Their links are
// recorded and not followed, as a search engine reads them, so the default
// crawl ends by itself with every article fetched.
TEST_F(CrawlFetchingTest, PagesThatSayNofollowEndAWikiCrawl) {
  std::atomic<int> visits{0};
  std::string home;
  for (int i = 0; i < 5; ++i) home += link("/wiki/Article_" + std::to_string(i));
  home += link("/wiki/Special:RecentChanges") + link("/login?returnto=Main");
  server_.on("/", html_page(home));
  server_.on(Route{"/wiki/Article_", "", true},
             html_page(link("/wiki/Special:RecentChanges") + link("/login?returnto=Article") + link("/")));
  server_.on("/wiki/Special:RecentChanges", [&](const Request&) {
    const std::string now = std::to_string(++visits);
    return html_page(link("/wiki/Special:RecentChanges?from=" + now) + link("/login?returnto=Recent" + now),
                "<meta name=\"robots\" content=\"noindex,nofollow\">");
  });
  server_.on("/login", [&](const Request& r) {
    const std::string now = std::to_string(++visits);
    Response answer = html_page(link("/login?returnto=" + r.target.substr(r.target.find('=') + 1) + now) +
                           link("/wiki/Special:RecentChanges?from=" + now));
    answer.headers.emplace_back("X-Robots-Tag", "noindex, nofollow");
    return answer;
  });
  auto outcome = PipelineRun(loopback_config({server_.url("/")}), path_, sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(outcome->reason, events::FinishReason::Completed);

  storage::Db db = open_file();
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls WHERE url LIKE '%/wiki/Article_%' AND status = 'done'"), 5);
  EXPECT_EQ(server_.count("/wiki/Special:RecentChanges"), 1u);
  EXPECT_EQ(server_.count("/login"), 2u) << "the two login URLs followed pages link to";
  EXPECT_GT(scalar_int(db, "SELECT count(*) FROM urls WHERE url LIKE '%from=%' AND status = 'skipped'"), 0)
      << "the links are recorded";
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls WHERE status IN ('queued', 'fetching')"), 0);
}

// The audit follows what the crawl followed: a page that says nofollow
// (meta or header) gives its links no depth, no followed inlink and no link
// score, while the Internal Nofollow Link rule reads only links whose own
// rel says so. /faq is one click from the nofollow pages and three along
// followed links.
TEST_F(CrawlFetchingTest, TheAuditReadsAPageLevelNofollowAsTheCrawlDoes) {
  server_.on("/", html_page(link("/meta") + link("/header") + link("/a") +
                            "<a href=\"/marked\" rel=\"nofollow\">m</a>"));
  server_.on("/meta", html_page(link("/faq"), "<meta name=\"robots\" content=\"nofollow\">"));
  Response header = html_page(link("/faq") + link("/only-here"));
  header.headers.emplace_back("X-Robots-Tag", "nofollow");
  server_.on("/header", header);
  server_.on("/a", html_page(link("/b")));
  server_.on("/b", html_page(link("/faq")));
  server_.on("/faq", html_page("faq"));
  server_.on("/marked", html_page("marked"));
  auto outcome = PipelineRun(loopback_config({server_.url("/")}), path_, sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();

  storage::Db db = open_file();
  auto depth_of = [&](const std::string& path) {
    return rows(db, "SELECT coalesce(u.depth, -1) || '|' || coalesce(p.unique_inlinks, -1) FROM urls u"
                    " LEFT JOIN pages p ON p.url_id = u.id WHERE u.url = '" + server_.url(path) + "'");
  };
  EXPECT_THAT(depth_of("/faq"), ElementsAre("3|1")) << "depth|followed inlinks";
  EXPECT_THAT(depth_of("/only-here"), ElementsAre("-1|-1"));
  EXPECT_EQ(server_.count("/only-here"), 0u);
  EXPECT_THAT(rows(db, "SELECT u.url FROM issues i JOIN urls u ON u.id = i.url_id"
                       " WHERE i.rule = 'link.internal_nofollow'"),
              ElementsAre(server_.url("/")));
}

// robots.txt disallows 40 of the site's URLs and asks for a Crawl-delay of
// 1 s: the blocked URLs are settled without a request and without waiting
// their turn, so the crawl takes about its fetched pages' delays, and those
// stay spaced.
TEST_F(CrawlFetchingTest, BlockedUrlsSpendNoCrawlDelay) {
  constexpr int kBlocked = 40;
  server_.on("/robots.txt", text("User-agent: *\nDisallow: /index.php\nCrawl-delay: 1\n"));
  std::string home;
  for (int i = 0; i < kBlocked; ++i) home += link("/index.php?title=" + std::to_string(i) + "&action=edit");
  for (int i = 0; i < 3; ++i) home += link("/wiki/" + std::to_string(i));
  server_.on("/", html_page(home));
  server_.on(Route{"/wiki/", "", true}, html_page("article"));
  auto outcome = PipelineRun(loopback_config({server_.url("/")}), path_, sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(outcome->reason, events::FinishReason::Completed);
  EXPECT_LT(outcome->elapsed_ms, 1000u * kBlocked / 2) << "the blocked URLs waited their turn";

  EXPECT_EQ(server_.count("/index.php"), 0u);
  std::vector<Clock::time_point> fetched;
  for (const Request& r : server_.requests()) {
    if (r.path != "/robots.txt") fetched.push_back(r.arrived);
  }
  ASSERT_EQ(fetched.size(), 4u);
  for (std::size_t i = 1; i < fetched.size(); ++i) EXPECT_GE(fetched[i] - fetched[i - 1], 900ms) << i;
  storage::Db db = open_file();
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls u JOIN responses r ON r.url_id = u.id"
                           " WHERE u.status = 'skipped' AND r.error = 'Blocked by robots.txt'"),
            kBlocked);
}

}  // namespace
}  // namespace pagewick_core::crawler

namespace pagewick_core::crawler {
namespace {

// Pages each bigger than the whole parse budget (each must run alone),
// beside small ones, with four workers: every page is analysed to its end
// (the link after the big page's filler is found), so each big page's share
// came back for the next one, and the run ends.
TEST_F(CrawlFetchingTest, PagesBiggerThanTheParseBudgetAreAnalysedWhole) {
  constexpr int kBig = 3, kSmall = 6;
  // A comment is one token: cheap to parse, however long.
  const std::string filler = "<!--" + std::string(kParseBudgetBytes + (512u << 10), 'x') + "-->";
  std::string home;
  for (int i = 0; i < kBig; ++i) {
    const std::string n = std::to_string(i);
    home += link("/big/" + n);
    server_.on("/big/" + n, html_page(filler + link("/after/" + n)));
    server_.on("/after/" + n, html_page("after"));
  }
  for (int i = 0; i < kSmall; ++i) {
    home += link("/small/" + std::to_string(i));
    server_.on("/small/" + std::to_string(i), html_page("small"));
  }
  server_.on("/", html_page(home));
  config::CrawlConfig c = loopback_config({server_.url("/")});
  c.max_response_bytes = 2 * kParseBudgetBytes;
  PipelineRun run(c, path_, sink_);
  auto outcome = run.result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(outcome->reason, events::FinishReason::Completed);
  storage::Db db = open_file();
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM links l JOIN urls f ON f.id = l.from_url_id"
                           " JOIN urls t ON t.id = l.to_url_id"
                           " WHERE f.url LIKE '%/big/%' AND t.url LIKE '%/after/%'"
                           " AND substr(f.url, -1) = substr(t.url, -1)"),
            kBig);
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM urls u JOIN pages p ON p.url_id = u.id"
                           " WHERE u.status = 'done' AND (u.url LIKE '%/big/%' OR u.url LIKE '%/small/%'"
                           " OR u.url LIKE '%/after/%')"),
            2 * kBig + kSmall);
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM responses WHERE cut IS NOT NULL"), 0);
}

}  // namespace
}  // namespace pagewick_core::crawler
