/*
 * Checks how a robots.txt text becomes allow or block decisions, and how such texts are fetched
 * and kept per origin. The first tests parse strings in memory and ask about paths, crawl delay
 * and sitemaps. The cache tests then run against a loopback server whose canned answers and
 * request log show both the resulting rules and how many requests they cost. Since a cache keeps
 * what it got for an origin, tests that change the server's answer build a new cache before asking
 * again. The last test ties user agent settings to the token that picks a group.
 */
#include "pagewick_core/crawler/robots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/test_server.h"

namespace pagewick_core::crawler::robots {
namespace {

using pagewick_test::Response;
using pagewick_test::TestServer;
using std::chrono::milliseconds;
using namespace std::string_view_literals;

// A bad URL is recorded as a failure and the test goes on with a default Url, because gtest's
// fatal ASSERT macros cannot be used in a function that returns a value.
url::Url parse_url(std::string_view text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.has_value() ? std::move(u).value() : url::Url{};
}

// The views must point at text that outlives the registration of the suite, which string literals
// do. A temporary string here would dangle by the time the test body runs.
struct MatchCase {
  const char* name;
  std::string_view robots;
  std::string_view agent;
  std::string_view path;
  bool allowed;
};

class RobotsMatchTest : public testing::TestWithParam<MatchCase> {};

// The agent is applied while parsing, which picks the group, so the path check afterwards needs
// the path alone.
TEST_P(RobotsMatchTest, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(RobotsTxt::parse(c.robots, c.agent).allows_path(c.path), c.allowed)
      << c.name << "\n" << c.robots << "\npath " << c.path;
}

// Length decides between matching rules, not order: for /a/b/c, "Allow: /a/b" (4 characters) beats
// "Disallow: /a" (2), and at equal length Allow wins. A missing match means allowed. The binary
// row needs its sv suffix: the text begins with a NUL, so a view built from a plain literal would
// be empty and test nothing.
INSTANTIATE_TEST_SUITE_P(
    Rfc9309, RobotsMatchTest,
    testing::Values(
        MatchCase{"prefix", "User-agent: *\nDisallow: /private", "Bot", "/private/x", false},
        MatchCase{"outside prefix", "User-agent: *\nDisallow: /private", "Bot", "/public", true},
        MatchCase{"longest match wins", "User-agent: *\nDisallow: /a\nAllow: /a/b", "Bot", "/a/b/c", true},
        MatchCase{"longer disallow wins", "User-agent: *\nAllow: /a\nDisallow: /a/b", "Bot", "/a/b", false},
        MatchCase{"allow wins a tie", "User-agent: *\nDisallow: /page\nAllow: /page", "Bot", "/page", true},
        MatchCase{"star", "User-agent: *\nDisallow: /*.pdf", "Bot", "/docs/file.pdf?x", false},
        MatchCase{"dollar anchors", "User-agent: *\nDisallow: /*.pdf$", "Bot", "/file.pdf?x", true},
        MatchCase{"dollar at end", "User-agent: *\nDisallow: /*.pdf$", "Bot", "/file.pdf", false},
        MatchCase{"stars between pieces", "User-agent: *\nDisallow: /a*b*c", "Bot", "/axxbyyc", false},
        MatchCase{"pieces out of order", "User-agent: *\nDisallow: /a*b*c", "Bot", "/acb", true},
        MatchCase{"query is matched", "User-agent: *\nDisallow: /*?sort=", "Bot", "/list?sort=asc", false},
        MatchCase{"empty disallow allows", "User-agent: *\nDisallow:", "Bot", "/x", true},
        MatchCase{"slash blocks all", "User-agent: *\nDisallow: /", "Bot", "/anything", false},
        MatchCase{"robots.txt always allowed", "User-agent: *\nDisallow: /", "Bot", "/robots.txt", true},
        MatchCase{"specific group beats star", "User-agent: *\nDisallow: /\n\nUser-agent: Bot\nDisallow: /x",
                  "Bot", "/y", true},
        MatchCase{"agent case ignored", "User-agent: BOT\nDisallow: /", "bot", "/y", false},
        MatchCase{"product token of the line", "User-agent: Bot/2.1 (+info)\nDisallow: /", "Bot", "/y", false},
        MatchCase{"other agent ignored", "User-agent: Other\nDisallow: /", "Bot", "/y", true},
        MatchCase{"agents share a group", "User-agent: Other\nUser-agent: Bot\nDisallow: /z", "Bot", "/z", false},
        MatchCase{"groups merge", "User-agent: Bot\nDisallow: /a\n\nUser-agent: Bot\nDisallow: /b", "Bot", "/b",
                  false},
        MatchCase{"rule ends the agent list", "User-agent: Bot\nDisallow: /a\nUser-agent: Other\nDisallow: /b",
                  "Bot", "/b", true},
        MatchCase{"rules before any agent ignored", "Disallow: /\nUser-agent: Other\nDisallow: /x", "Bot", "/y",
                  true},
        MatchCase{"comments and blanks", "# hi\nUser-agent: * # all\n\nDisallow: /p # no", "Bot", "/p", false},
        MatchCase{"keys ignore case, CRLF lines", "USER-AGENT: *\r\nDISALLOW: /p\r\n", "Bot", "/p/q", false},
        MatchCase{"bare CR lines", "User-agent: *\rDisallow: /p\r", "Bot", "/p", false},
        MatchCase{"byte order mark", "\xEF\xBB\xBFUser-agent: *\nDisallow: /p", "Bot", "/p", false},
        MatchCase{"percent escapes of unreserved", "User-agent: *\nDisallow: /%7Efoo", "Bot", "/~foo", false},
        MatchCase{"escape case", "User-agent: *\nDisallow: /a%2fb", "Bot", "/a%2Fb", false},
        MatchCase{"escaped slash is no slash", "User-agent: *\nDisallow: /a/b", "Bot", "/a%2Fb", true},
        MatchCase{"non-ASCII pattern", "User-agent: *\nDisallow: /caf\xC3\xA9", "Bot", "/caf%C3%A9", false},
        MatchCase{"star agent for the Chrome token", "User-agent: *\nDisallow: /p", "*", "/p", false},
        MatchCase{"binary noise", "\x00\xFF\xFE:\x01\nDisallow\x00: /"sv, "Bot", "/", true}));

// A delay counts when it stands in the group chosen for the agent. A value that is no number gives
// nullopt, not zero, and the first of two delays is kept.
TEST(RobotsTxtTest, CrawlDelayAndSitemaps) {
  struct Case {
    const char* name;
    std::string_view robots;
    std::optional<double> delay;
  };
  const std::vector<Case> cases = {
      {"integer", "User-agent: *\nCrawl-delay: 5", 5.0},
      {"fraction", "User-agent: *\nCrawl-delay: 0.5", 0.5},
      {"not a number", "User-agent: *\nCrawl-delay: soon", std::nullopt},
      {"specific group's own", "User-agent: *\nCrawl-delay: 9\n\nUser-agent: Bot\nCrawl-delay: 2", 2.0},
      {"other group's ignored", "User-agent: Other\nCrawl-delay: 9", std::nullopt},
      {"first of the group", "User-agent: Bot\nCrawl-delay: 3\nCrawl-delay: 4", 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RobotsTxt::parse(c.robots, "Bot").crawl_delay_seconds(), c.delay);
  }
  // Sitemap lines belong to no group: the second stands under another agent's group and is still
  // reported to Bot. Key case and surrounding spaces do not matter, file order is kept, and a line
  // without a value adds no entry.
  const auto r = RobotsTxt::parse(
      "Sitemap: https://a.test/one.xml\nUser-agent: Other\nSitemap: https://a.test/two.xml\nDisallow: /\n"
      "sitemap:   https://a.test/three.xml  \nSitemap:\n",
      "Bot");
  EXPECT_EQ(r.sitemaps(),
            (std::vector<std::string>{"https://a.test/one.xml", "https://a.test/two.xml", "https://a.test/three.xml"}));
}

TEST(RobotsTxtTest, HostilePatternsStayCheap) {
  // Thousands of stars against a long path: the piecewise search keeps this
  // linear; a backtracking matcher would not finish.
  std::string pattern = "/";
  for (int i = 0; i < 20000; ++i) pattern += "a*";
  pattern += "b";
  const auto r = RobotsTxt::parse("User-agent: *\nDisallow: " + pattern, "Bot");
  // The pattern needs 20,000 a's and then a b. The path has 8,000 a's and no b, so the rule cannot
  // match and the path stays allowed.
  EXPECT_TRUE(r.allows_path("/" + std::string(8000, 'a')));
}

TEST(RobotsTxtTest, LongPiecesMatchInLinearTime) {
  // Ten rules whose 50 KB pieces almost match everywhere in a 100 KB path:
  // a plain substring search costs pieces × path per rule.
  std::string robots = "User-agent: *\n";
  for (int i = 0; i < 10; ++i) robots += "Disallow: /*" + std::string(50000, 'a') + "b" + std::to_string(i) + "\n";
  // (minutes: the test's time limit would end it).
  const auto r = RobotsTxt::parse(robots, "Bot");
  // There are enough a's for the long run of a piece at about 50,000 starting points, but no b to
  // finish it, so none of the ten rules applies.
  EXPECT_TRUE(r.allows_path("/" + std::string(100000, 'a')));
  // Rule 3 matches here: its star takes the x and the first 10,000 a's, and the piece takes the
  // remaining 50,000 and "b3". The other nine rules differ in the last digit.
  EXPECT_FALSE(r.allows_path("/x" + std::string(60000, 'a') + "b3"));
}

// Port 443 is the default for https, so it is dropped even though the URL spells it out, while
// 8080 and 81 stay. The host comes out in lower case, an IPv6 host keeps its brackets, and path
// and query are left out.
TEST(RobotsTxtTest, OriginKeepsOnlyExplicitPorts) {
  EXPECT_EQ(origin_of(parse_url("https://A.test:443/x")), "https://a.test");
  EXPECT_EQ(origin_of(parse_url("http://a.test:8080/x?q")), "http://a.test:8080");
  EXPECT_EQ(origin_of(parse_url("http://[::1]:81/")), "http://[::1]:81");
}

// ---------------------------------------------------------------------------
// The cache against a loopback server.

class RobotsCacheTest : public testing::Test {
 protected:
  // The 3 second time-out must stay below the 6 second delay of the slow answer in the table test,
  // or that row would no longer time out. The credentials are set for each client, so the
  // predicate passed in is what a test varies.
  std::shared_ptr<http_client::Client> client(std::function<bool(const url::Url&)> internal = nullptr) {
    http_client::ClientOptions options;
    options.timeout = milliseconds(3000);
    options.credential_headers = {{"X-Api-Key", "secret"}};
    options.basic_auth = "Basic dTpw";
    options.may_receive_credentials = std::move(internal);
    auto c = http_client::Client::create(std::move(options));
    EXPECT_TRUE(c.has_value());
    return std::move(c).value();
  }
  // Built from the fixture's own server, so the cache looks for robots.txt at the same origin.
  url::Url page(std::string_view path = "/page") { return parse_url(server_.url(path)); }

  // gtest makes a new fixture for each test, so answers and request counts do not carry over
  // between tests.
  TestServer server_;
};

TEST_F(RobotsCacheTest, AnswersBecomeRulesOrAllowEverything) {
  // A status of nullopt means that no HTTP answer arrived at all. The error defaults to nullopt,
  // so rows that expect none leave it out.
  struct Case {
    const char* name;
    std::vector<Response> answers;
    bool page_allowed;
    std::optional<std::uint16_t> status;
    bool has_body;
    std::optional<std::string> error = std::nullopt;
  };
  // These rules block the tested page, so a row that serves them and still expects the page to be
  // allowed proves that they were not applied.
  const std::string rules = "User-agent: *\nDisallow: /page\nCrawl-delay: 120\nSitemap: /s.xml\n";
  // The broken row sends the rules twice and resets after 20 bytes: the status is known by then,
  // but the partial body is dropped. The binary row gives its length of 11 because the text holds
  // NUL bytes, which would end it early.
  const std::vector<Case> cases = {
      {"200", {Response{.headers = {{"Content-Type", "text/plain"}}, .body = rules}}, false, 200, true},
      {"404", {Response{.status = 404, .body = rules}}, true, 404, false},
      {"500 allows", {Response{.status = 500, .body = rules}}, true, 500, false},
      {"binary", {Response{.body = std::string("\x89PNG\r\n\x1a\n\0\0\0", 11)}}, true, 200, true},
      {"broken body", {Response{.body = rules + rules, .cut = pagewick_test::Cut::reset, .cut_after_bytes = 20}},
       true, 200, false, "reading response body"},
      // A time-out allows everything, and says so.
      {"no answer in time", {Response{.body = rules, .delay_ms = 6000}}, true, std::nullopt, false, "Timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("/robots.txt", c.answers);
    // A new cache for each row: the origin is the same throughout, and a shared cache would keep
    // answering with the first row's result.
    RobotsCache cache("Pagewick", client(), true);
    const auto r = cache.get(page());
    EXPECT_EQ(r->allows(page()), c.page_allowed);
    EXPECT_EQ(r->status_code, c.status);
    EXPECT_EQ(r->body.has_value(), c.has_body);
    EXPECT_EQ(r->error, c.error);
    if (!c.page_allowed) {
      // The file asks for 120 seconds, and the result is held to 60.
      EXPECT_EQ(r->crawl_delay, milliseconds(60000));  // capped
      EXPECT_EQ(r->sitemaps, std::vector<std::string>{"/s.xml"});
    }
  }
}

TEST_F(RobotsCacheTest, UnreachableServerAllowsWithoutStatus) {
  // Starting a server and destroying it at the end of the block yields a port that was just free,
  // so that connecting to it is refused.
  int port;
  {
    TestServer gone;
    port = gone.port();
  }
  RobotsCache cache("Pagewick", client(), true);
  const auto target = parse_url("http://127.0.0.1:" + std::to_string(port) + "/x");
  const auto r = cache.get(target);
  // Without rules the result still answers allows(), and lets everything through.
  EXPECT_FALSE(r->rules.has_value());
  EXPECT_FALSE(r->status_code.has_value());
  EXPECT_EQ(r->error, "Connection refused");
  EXPECT_TRUE(r->allows(target));
}

TEST_F(RobotsCacheTest, RedirectsAreFollowedUpToFiveHops) {
  const std::string rules = "User-agent: *\nDisallow: /page\n";
  server_.on("/robots.txt", Response::redirect(301, "/r1"));
  // Builds a chain in which /r1 leads to /r2 and so on up to /r7. The later calls for /r5 and /r6
  // replace single links to set where it ends.
  for (int i = 1; i <= 6; ++i) {
    server_.on("/r" + std::to_string(i), Response::redirect(302, "/r" + std::to_string(i + 1)));
  }
  server_.on("/r5", Response::html(rules));  // five hops: /robots.txt → r1 → … → r5
  RobotsCache five("Pagewick", client(), true);
  auto r = five.get(page());
  EXPECT_EQ(r->status_code, 200);
  EXPECT_FALSE(r->allows(page()));

  server_.on("/r5", Response::redirect(302, "/r6"));
  server_.on("/r6", Response::html(rules));  // six hops: too many
  // Clears the requests of the first half, so the count at the end covers the six-hop run alone.
  server_.clear_log();
  RobotsCache six("Pagewick", client(), true);
  r = six.get(page());
  // The fifth hop's own redirect is the last answer received, so its 302 is reported, no rules are
  // read and the page is allowed.
  EXPECT_EQ(r->status_code, 302);
  EXPECT_TRUE(r->allows(page()));
  EXPECT_EQ(server_.count("/r6"), 0u);
}

TEST_F(RobotsCacheTest, HugeFileIsCutAt512KiB) {
  // The blocking rule comes first so that it survives the cut. The filler makes the file at least
  // three times the limit.
  std::string big = "User-agent: *\nDisallow: /page\n";
  while (big.size() < 3 * kMaxRobotsBytes) big += "Disallow: /filler-" + std::to_string(big.size()) + "\n";
  server_.on("/robots.txt", Response{.body = big, .trickle_bytes = 64 * 1024});
  RobotsCache cache("Pagewick", client(), true);
  const auto r = cache.get(page());
  ASSERT_TRUE(r->body.has_value());
  EXPECT_EQ(r->body->size(), kMaxRobotsBytes);
  EXPECT_FALSE(r->allows(page()));
}

TEST_F(RobotsCacheTest, OneRequestPerOriginUnderConcurrency) {
  // The 50 ms delay keeps the first request under way while other threads arrive, so they meet a
  // lookup in progress and not a finished entry.
  server_.on("/robots.txt", Response{.body = "User-agent: *\nDisallow: /page\n", .delay_ms = 50});
  RobotsCache cache("Pagewick", client(), true);
  std::vector<std::thread> threads;
  std::atomic<int> blocked{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!cache.get(page())->allows(page())) ++blocked;
    });
  }
  for (auto& t : threads) t.join();
  // Eight blocked answers show that callers who waited got the real rules, not a temporary
  // allow-everything result.
  EXPECT_EQ(blocked.load(), 8);
  EXPECT_EQ(server_.count("/robots.txt"), 1u);
  // The same host under another name is another origin.
  cache.get(parse_url("http://localhost:" + std::to_string(server_.port()) + "/"));
  EXPECT_EQ(server_.count("/robots.txt"), 2u);
}

TEST_F(RobotsCacheTest, OverrideAndRespectSwitch) {
  // The server blocks every page, so an allowed page further down can only come from the override
  // or from the switch being off.
  server_.on("/robots.txt", Response::html("User-agent: *\nDisallow: /\n"));
  {
    RobotsCache cache = RobotsCache("Pagewick", client(), true).with_override(std::string("  \n\t"));
    EXPECT_FALSE(cache.get(page())->allows(page()));  // blank override: robots.txt is read
    EXPECT_EQ(server_.count("/robots.txt"), 1u);
  }
  server_.clear_log();
  {
    const std::string text = "User-agent: Pagewick\nDisallow: /page\nCrawl-delay: 0.5\n";
    RobotsCache cache = RobotsCache("Pagewick", client(), true).with_override(text);
    const auto r = cache.get(page());
    // An override reports status 200 and its own text as the body, as if it had been fetched,
    // though the final count shows that no request was made.
    EXPECT_EQ(r->status_code, 200);
    EXPECT_EQ(r->body, text);
    EXPECT_EQ(r->crawl_delay, milliseconds(500));
    EXPECT_FALSE(r->allows(page()));
    EXPECT_TRUE(r->allows(page("/other")));
  }
  {
    // With the last argument false, robots.txt is neither requested nor applied, so there is no
    // status or body to report.
    RobotsCache cache("Pagewick", client(), false);
    const auto r = cache.get(page());
    EXPECT_TRUE(r->allows(page()));
    EXPECT_FALSE(r->status_code.has_value());
    EXPECT_FALSE(r->body.has_value());
  }
  EXPECT_EQ(server_.count("/robots.txt"), 0u);
}

TEST_F(RobotsCacheTest, CredentialsReachOnlyInternalRobots) {
  server_.on("/robots.txt", Response::html("User-agent: *\nAllow: /\n"));
  // Both URLs reach the same server, but the predicate accepts just the numeric host. The two
  // names are separate origins, so the log holds two requests, in the order of the calls.
  const auto internal = [](const url::Url& u) { return u.hostname() == "127.0.0.1"; };
  RobotsCache cache("Pagewick", client(internal), true);
  cache.get(page());
  cache.get(parse_url("http://localhost:" + std::to_string(server_.port()) + "/"));
  const auto log = server_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("X-Api-Key"), "secret");
  EXPECT_EQ(log[0].header("Authorization"), std::nullopt);  // robots.txt never gets Basic auth
  EXPECT_EQ(log[1].header("X-Api-Key"), std::nullopt);
}

}  // namespace
}  // namespace pagewick_core::crawler::robots

namespace pagewick_core::crawler::robots {
namespace {

TEST(RobotsTokenTest, EachPresetHasItsToken) {
  using P = config::UserAgent::Preset;
  // A custom agent is trimmed and cut at the first slash or space: "MyBot/1.0" gives "MyBot" and
  // "My Bot/2" gives "My". The Chrome preset gives "*", so the general group applies to it.
  const std::vector<std::pair<config::UserAgent, std::string>> cases = {
      {{P::Pagewick, ""}, "Pagewick"}, {{P::Googlebot, ""}, "Googlebot"}, {{P::GooglebotMobile, ""}, "Googlebot"},
      {{P::Bingbot, ""}, "bingbot"},   {{P::Chrome, ""}, "*"},            {{P::Custom, "MyBot/1.0"}, "MyBot"},
      {{P::Custom, "My Bot/2"}, "My"}, {{P::Custom, " Solo "}, "Solo"},
  };
  for (const auto& [agent, token] : cases) EXPECT_EQ(robots_token(agent), token);
  // A custom agent meets the site's group for its product token.
  const auto token = robots_token({P::Custom, "MyBot/1.0 (+https://example.test/bot)"});
  // The star group allows everything, so the path can be blocked only if the token picked the
  // MyBot group.
  EXPECT_FALSE(RobotsTxt::parse("User-agent: *\nAllow: /\n\nUser-agent: MyBot\nDisallow: /private", token)
                   .allows_path("/private/x"));
}

}  // namespace
}  // namespace pagewick_core::crawler::robots
