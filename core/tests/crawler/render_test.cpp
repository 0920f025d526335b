/*
 * Checks page rendering in a real browser together with the pure helpers around it. The first
 * tests feed settings, search paths and JSON to those helpers and need no browser. RenderTest then
 * shares one browser and one local server over its whole suite, each test registering its routes
 * before it renders them. The life cycle tests launch renderers of their own, because they close,
 * kill or block them. The login browser needs a visible window, so its fixture starts a virtual
 * display first and its test is skipped when that fails.
 */
#include "pagewick_core/crawler/render.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "pagewick_core/platform/process.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pagewick_core::crawler::render {
namespace {

using namespace std::chrono_literals;
using imp::BrowserCookie;
using imp::RenderedPage;
using imp::Renderer;
using imp::RenderOptions;
using imp::RenderSettings;
using pagewick_test::Response;
using pagewick_test::TestServer;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// ---- Settings, location and parsing: no browser needed ----

TEST(RenderLimitsTest, BringsSettingsIntoRange) {
  // The first three fields are the configured values, the other four the limits they must turn
  // into.
  struct Case {
    std::uint32_t timeout_ms, settle_ms, concurrency;
    std::int64_t navigation_ms, request_ms, settle_expected_ms;
    std::size_t concurrency_expected;
  };
  // The navigation time-out has a floor of 1000 ms, and the request time-out is the resulting
  // value plus 5000: 500 becomes 1000 and then 6000, 15000 gives 20000. Concurrency is held
  // between 1 and 16, so 0 becomes 1 and 40 becomes 16. The settle time 4000000000 fits an
  // unsigned 32-bit number but not a signed one, so it also shows that the value does not turn
  // negative on its way to the bound.
  const Case cases[] = {
      {0, 0, 0, 1000, 6000, 0, 1},
      {500, 500, 40, 1000, 6000, 500, 16},
      {15000, 500, 4, 15000, 20000, 500, 4},
      // A huge settle time would hold every render slot that long: it is
      // bounded by the navigation time-out.
      {15000, 4000000000u, 16, 15000, 20000, 15000, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.timeout_ms << "/" << c.settle_ms << "/" << c.concurrency);
    // Fields not named here keep the defaults of the settings type, so only these three decide the
    // result.
    const auto l = imp::limits_of({.render_timeout_ms = c.timeout_ms,
                                   .render_settle_ms = c.settle_ms,
                                   .render_concurrency = c.concurrency});
    EXPECT_EQ(l.navigation_timeout.count(), c.navigation_ms);
    EXPECT_EQ(l.request_timeout.count(), c.request_ms);
    EXPECT_EQ(l.settle_time.count(), c.settle_expected_ms);
    EXPECT_EQ(l.concurrency, c.concurrency_expected);
  }
}

TEST(RenderLimitsTest, LaunchesWithTheRenderFlagsInOrder) {
  // 500 ms is under the floor of the navigation time-out: it is raised to 1000, and the 5000 on
  // top give the 6 s request time-out expected below.
  const auto o = imp::launch_options("/usr/bin/chromium", imp::limits_of({.render_timeout_ms = 500}));
  EXPECT_TRUE(o.headless);
  EXPECT_EQ(o.window_width, 1366);
  EXPECT_EQ(o.window_height, 900);
  // The whole vector is compared, so an added, missing or moved flag fails the test.
  EXPECT_EQ(o.extra_args,
            (std::vector<std::string>{"--disable-gpu", "--no-first-run", "--no-default-browser-check",
                                      "--disable-extensions", "--disable-background-networking",
                                      "--mute-audio"}));
  // The time to start the browser does not follow the render time-out, which is only 500 ms here.
  EXPECT_EQ(o.launch_timeout, 30s);
  EXPECT_EQ(o.request_timeout, 6s);
  // Room for a capped DOM even when the browser escapes every byte of it.
  EXPECT_GE(o.max_message_bytes, 6u * 5 * 1024 * 1024);
}

// Follows the path a run takes: JSON text to configuration, configuration to its compiled form,
// and that to the renderer's settings. Each value differs from the others, so a field copied from
// the wrong source shows up.
TEST(RenderSettingsTest, TakesTheRenderFieldsOfTheConfiguration) {
  auto config = config::CrawlConfig::from_json_text(R"({
      "start_urls": ["https://shop.test/a", "https://other.test/"],
      "user_agent": {"preset": "custom", "value": "UA/1"},
      "cookies": [{"name": "s", "value": "1"}], "max_response_bytes": 100000,
      "render_timeout_ms": 4000, "render_settle_ms": 7, "render_concurrency": 3,
      "browser_executable": "/opt/chrome"})");
  ASSERT_TRUE(config.has_value()) << config.error().chain();
  auto compiled = config->compile();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().chain();
  const auto s = imp::render_settings(*compiled);
  EXPECT_EQ(s.browser_executable, "/opt/chrome");
  EXPECT_EQ(s.user_agent, "UA/1");
  // The host comes from the first of the two start URLs, without scheme or path.
  EXPECT_EQ(s.start_host, "shop.test");
  ASSERT_EQ(s.cookies.size(), 1u);
  EXPECT_EQ(s.render_timeout_ms, 4000u);
  EXPECT_EQ(s.render_settle_ms, 7u);
  EXPECT_EQ(s.render_concurrency, 3u);
  EXPECT_EQ(s.max_response_bytes, 100000u);
}

TEST(RendererCookiesTest, KeepsOnlyCookiesTheBrowserCanSet) {
  // A domain that is absent and one that is the empty string are different cases: the first is
  // filled in with the start host, the second makes the cookie unusable.
  const std::vector<config::Cookie> configured = {
      {"a", "1", std::nullopt},       // the start host's
      {"", "skipped", "x.test"},      // no name
      {"b", "2", "shop.test"},        // its own domain
      {"c", "3", std::string()},      // an empty domain: the browser refuses it
  };
  // Of the four, "a" takes the start host and "b" keeps its own domain, in the configured order;
  // the nameless one and the one with the empty domain are dropped.
  const auto with_host = imp::renderer_cookies(configured, "site.test");
  ASSERT_EQ(with_host.size(), 2u);
  EXPECT_EQ(with_host[0].name, "a");
  EXPECT_EQ(with_host[0].domain, "site.test");
  EXPECT_EQ(with_host[0].path, "/");
  EXPECT_EQ(with_host[1].name, "b");
  EXPECT_EQ(with_host[1].domain, "shop.test");

  // Without a start host, a cookie without a domain has nowhere to go.
  const auto without_host = imp::renderer_cookies(configured, "");
  ASSERT_EQ(without_host.size(), 1u);
  EXPECT_EQ(without_host[0].name, "b");
}

// Builds small fake installations in a temporary folder, so that the search can be tested without
// starting any browser.
class LocateBrowserTest : public testing::Test {
 protected:
  // Creates the parent folders too, so a name may hold a subfolder such as "bin1/chromium". The
  // stream is a temporary that closes at the end of its statement, so the file exists with its
  // content before its mode is set. The executable bit is what the search looks at.
  std::filesystem::path make_file(const std::string& name, bool executable) {
    const auto p = dir_.path() / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), executable ? 0755 : 0644);
    return p;
  }
  // Replaces the PATH and the program names with the test's own. The order of the names matters:
  // "chromium" is preferred to "google-chrome".
  imp::BrowserSearch search(std::string path_env) {
    imp::BrowserSearch s;
    s.path_env = std::move(path_env);
    s.program_names = {"chromium", "google-chrome"};
    return s;
  }
  pagewick_test::TempDir dir_;
};

TEST_F(LocateBrowserTest, UsesTheConfiguredPathTrimmed) {
  // The space inside the name shows that trimming touches only the ends of the path.
  const auto exe = make_file("my chrome", true);
  struct Case {
    std::optional<std::string> configured;
    std::string expected;  // a path, or the start of an error
  };
  // The first value ends in a no-break space, which takes two bytes in UTF-8, so trimming has to
  // know more than the ASCII blanks.
  const Case cases[] = {
      {" \t" + exe.string() + "\u00a0\n", exe.string()},
      // Any kind of entry passes; a folder fails later, at the launch.
      {dir_.path().string(), dir_.path().string()},
      {(dir_.path() / "nothing").string(), "browser executable not found at " + (dir_.path() / "nothing").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.configured);
    // With an empty PATH, a match can only come from the configured value.
    auto found = imp::locate_browser(c.configured, search(""));
    // Folds both outcomes into one string, so a case that succeeds instead of failing, or the
    // reverse, shows up as a plain mismatch.
    EXPECT_EQ(found.has_value() ? found->string() : found.error().chain(), c.expected);
  }
}

TEST_F(LocateBrowserTest, DetectsAnInstalledBrowserWhenNoneIsConfigured) {
  make_file("bin1/chromium", false);  // not executable: passed over
  const auto chrome = make_file("bin2/google-chrome", true);
  const auto chromium = make_file("bin3/chromium", true);
  // The double colon puts an empty entry in the middle of the PATH; the search has to carry on
  // past it to reach bin2 and bin3.
  const std::string path = (dir_.path() / "bin1").string() + "::" + (dir_.path() / "bin2").string() + ":" +
                           (dir_.path() / "bin3").string();
  // A setting of blanks only is empty after trimming and counts as not configured, so both values
  // must lead to the same detection.
  for (const std::optional<std::string>& configured : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    auto found = imp::locate_browser(configured, search(path));
    ASSERT_TRUE(found.has_value()) << found.error().chain();
    // The browser in bin3 wins although bin2 comes earlier in the PATH: "chromium" is looked for
    // in all folders before "google-chrome" is tried at all.
    EXPECT_EQ(*found, chromium);  // program names in order, each along the whole PATH
  }

  // The same PATH that has just led to chromium now gives way to the browser named by chrome_env.
  // On an error, value_or yields an empty path, which fails the comparison instead of reading a
  // value that is not there.
  auto s = search(path);
  s.chrome_env = chrome.string();
  EXPECT_EQ(imp::locate_browser(std::nullopt, s).value_or(""), chrome);
}

TEST_F(LocateBrowserTest, ReportsAMissingBrowser) {
  // The folder on the PATH exists but holds neither program, so the search runs to its end and
  // fails there.
  auto found = imp::locate_browser(std::nullopt, search(dir_.path().string()));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().chain(),
            "no Chrome, Chromium or Edge installation was found (Could not auto detect a chrome executable). "
            "Install Google Chrome, or set the browser path in Settings → Rendering.");
}

TEST(AuditParsingTest, ReadsAxeViolations) {
  // A JSON null for the impact becomes an empty optional, not the text "null" or an error.
  auto v = parse_axe_violations(
      R"([{"id":"image-alt","impact":"critical","help":"Images need alt","tags":["wcag2a","cat.text-alternatives"],"nodes":2},
          {"id":"region","impact":null,"help":"Landmarks","tags":[],"nodes":1}])");
  ASSERT_TRUE(v.has_value()) << v.error().chain();
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[0].id, "image-alt");
  EXPECT_EQ((*v)[0].impact, "critical");
  EXPECT_EQ((*v)[0].tags, (std::vector<std::string>{"wcag2a", "cat.text-alternatives"}));
  EXPECT_EQ((*v)[0].nodes, 2u);
  EXPECT_EQ((*v)[1].impact, std::nullopt);

  // One bad entry fails the whole list instead of being left out, so a damaged answer is not taken
  // for a shorter list of violations.
  for (const char* bad : {R"({"id":"x"})", R"([{"id":"x","help":"h","tags":[]}])",
                          R"([{"id":"x","help":"h","tags":[],"nodes":-1}])",
                          R"([{"id":"x","help":"h","tags":[1],"nodes":1}])", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_axe_violations(bad).has_value());
  }
}

TEST(AuditParsingTest, ReadsTheMobileFigures) {
  // The content is 6 px wider than the viewport here and counts as overflowing, while the 5 px of
  // the 380 px case further down are still tolerated.
  auto m = parse_mobile_audit(R"({"contentWidth":381,"viewportWidth":375,"smallTextPct":25,"tapTargetIssues":2})");
  ASSERT_TRUE(m.has_value()) << m.error().chain();
  EXPECT_TRUE(m->overflows());
  EXPECT_EQ(m->small_text_pct, 25u);
  EXPECT_EQ(m->tap_target_issues, 2u);
  EXPECT_FALSE((MobileAudit{380, 375, 0, 0}.overflows()));

  // In turn: a missing figure, a fraction, a number one above the largest unsigned 32-bit value,
  // which must not wrap round to 0, and an array in place of the object.
  for (const char* bad : {R"({"contentWidth":1,"viewportWidth":1,"smallTextPct":1})",
                          R"({"contentWidth":1.5,"viewportWidth":1,"smallTextPct":1,"tapTargetIssues":0})",
                          R"({"contentWidth":4294967296,"viewportWidth":1,"smallTextPct":1,"tapTargetIssues":0})",
                          "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_mobile_audit(bad).has_value());
  }
}

TEST(ExceptionMessageTest, TakesTheFirstLineOfTheDescription) {
  struct Case {
    const char* details;
    const char* expected;
  };
  // The description wins whenever it is present, even when it is empty; "text" is used only when
  // there is none, as for a thrown value that is not an error object. The line end is removed
  // whole, so a carriage return before the line feed does not stay in the message.
  const Case cases[] = {
      {R"({"text":"Uncaught","exception":{"description":"Error: boom\n    at x.js:1:1"}})", "Error: boom"},
      {R"({"text":"Uncaught","exception":{"description":"Error: crlf\r\n    at x.js:1:1"}})", "Error: crlf"},
      {R"({"text":"Uncaught","exception":{"description":""}})", ""},
      {R"({"text":"Uncaught","exception":{"type":"string","value":"plain"}})", "Uncaught"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.details);
    EXPECT_EQ(imp::exception_message(devtools::Json::parse(c.details)), c.expected);
  }
}

TEST(ExceptionMessageTest, CutsAtAWholeCharacter) {
  struct Case {
    std::string text;
    std::size_t expected_bytes;
  };
  // At 400, 402 and 400 bytes, all three are longer than the 300 allowed, so each of them has to
  // be cut.
  std::string two, three, four;
  for (int i = 0; i < 200; ++i) two += "é";      // 2 bytes each
  for (int i = 0; i < 134; ++i) three += "€";    // 3 bytes each
  for (int i = 0; i < 100; ++i) four += "😀";    // 4 bytes each
  // Up to 300 bytes are kept, but no part of a character. Two-byte characters fill 300 exactly
  // (150 of them). After a leading "a", 149 fit, which makes 1 + 298 = 299, since one more would
  // end at 301. After "ab", 74 four-byte characters make 2 + 296 = 298. Text under the limit comes
  // back whole.
  const Case cases[] = {{two, 300}, {"a" + two, 299}, {three, 300}, {"ab" + four, 298}, {"short", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(imp::utf8_prefix(c.text, 300).size(), c.expected_bytes);
  }
}

TEST(CapturedCookiesTest, DropsLeadingDotsAndKeepsTheBrowserOrder) {
  // The first and third cookies share a name, and once the leading dots are gone they share a
  // domain as well; both must still come back, neither merged nor sorted.
  auto cookies = imp::captured_cookies(devtools::Json::parse(R"({"cookies":[
      {"name":"a","value":"1","domain":".shop.test","path":"/"},
      {"name":"b","value":"2","domain":"..shop.test"},
      {"name":"a","value":"3","domain":"shop.test","secure":true}]})"));
  ASSERT_TRUE(cookies.has_value()) << cookies.error().chain();
  ASSERT_EQ(cookies->size(), 3u);
  for (const auto& c : *cookies) EXPECT_EQ(c.domain, "shop.test") << c.name;
  EXPECT_EQ((*cookies)[2].value, "3");
  // An answer without a cookie list is an error, so it cannot be mistaken for a browser that holds
  // no cookies.
  EXPECT_FALSE(imp::captured_cookies(devtools::Json::parse(R"({"other":1})")).has_value());
}

TEST(AxeSourceTest, EmbedsTheReleasedScript) {
  // The first 15 bytes hold the version banner, and the exact size shows that the rest was
  // embedded whole. Both figures belong to this release of the script and have to change together
  // with it.
  EXPECT_THAT(std::string(axe_source().substr(0, 15)), "/*! axe v4.11.0");
  EXPECT_EQ(axe_source().size(), 559816u);
}

// ---- Rendering with Debian's chromium, one browser for the suite ----

url::Url parsed(const std::string& text) {
  // Uses EXPECT because the ASSERT macros return without a value and work only in void functions.
  // After a failure the caller goes on with an empty URL.
  auto u = url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.has_value() ? std::move(u).value() : url::Url();
}

// The cookie has no domain, so it goes to the start host. That is the address of the test server,
// which is how the "/headers" route gets to see it. Tests that need other limits change a copy of
// these settings.
RenderSettings suite_settings() {
  RenderSettings s;
  s.user_agent = "PagewickTest/1.0";
  s.cookies = {{"session", "abc", std::nullopt}};
  s.start_host = "127.0.0.1";
  // Generous, so that a loaded machine does not fail the pages that load;
  // time-outs are tested with a renderer of their own.
  s.render_timeout_ms = 10000;
  // No settling, so that the many renders of the suite do not each add a wait.
  s.render_settle_ms = 0;
  s.render_concurrency = 4;
  // Small enough for one scripted page to exceed; the test of the DOM cap relies on this number.
  s.max_response_bytes = 65536;
  return s;
}

// Returns a loopback port on which nothing listens. The port in addr is left at 0, so bind lets
// the system choose a free one and getsockname reads back which; closing the socket then makes
// connections to it fail as refused.
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One browser and one server serve all tests here, so routes and browser state carry over from one
// test to the next; each test therefore uses paths of its own. A failed launch is kept as text and
// reported by SetUp, which stops each test before its body.
class RenderTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TestServer();
    auto r = Renderer::launch(suite_settings());
    if (r.has_value()) {
      renderer_ = new std::shared_ptr<Renderer>(std::move(r).value());
    } else {
      launch_error_ = new std::string(r.error().chain());
    }
  }
  static void TearDownTestSuite() {
    // Closes the browser while the server it may still be talking to exists.
    if (renderer_) (*renderer_)->close();
    delete renderer_;
    delete launch_error_;
    delete server_;
    // gtest can repeat a suite in the same process. A pointer left over from the last round would
    // pass the check in SetUp even if the new launch failed.
    renderer_ = nullptr;
    launch_error_ = nullptr;
    server_ = nullptr;
  }
  void SetUp() override {
    // The message is evaluated only when the check fails, and in that case SetUpTestSuite has
    // stored an error, so the pointer is not null.
    ASSERT_NE(renderer_, nullptr) << *launch_error_;
  }

  static Renderer& renderer() { return **renderer_; }
  static TestServer& server() { return *server_; }

  // On failure the test is marked failed and goes on with an empty page, so its later checks fail
  // one by one instead of reading a missing value.
  static RenderedPage render_ok(const std::string& path, const RenderOptions& options = {}) {
    auto page = renderer().render(parsed(server().url(path)), options);
    EXPECT_TRUE(page.has_value()) << path << ": " << page.error().chain();
    return page.has_value() ? std::move(page).value() : RenderedPage{};
  }

  static TestServer* server_;
  static std::shared_ptr<Renderer>* renderer_;
  static std::string* launch_error_;
};

TestServer* RenderTest::server_ = nullptr;
std::shared_ptr<Renderer>* RenderTest::renderer_ = nullptr;
std::string* RenderTest::launch_error_ = nullptr;

TEST_F(RenderTest, ReturnsWhatScriptsMadeOfThePage) {
  std::string many;
  // Fifteen scripts each throw an error of their own, and the page is expected to report e0 to e9:
  // the list stops at ten and keeps the earliest.
  for (int i = 0; i < 15; ++i) many += "<script>throw new Error('e" + std::to_string(i) + "')</script>";
  std::vector<std::string> first_ten;
  for (int i = 0; i < 10; ++i) first_ten.push_back("Error: e" + std::to_string(i));
  server().on("/landing", Response::html("<p>landed</p>"));
  // Echoes the request headers into the page, so the test can see in the DOM which user agent and
  // cookies the browser sent.
  server().on("/headers", [](const pagewick_test::Request& r) {
    return Response::html("<p>ua=" + r.header("User-Agent").value_or("") + " cookie=" +
                          r.header("Cookie").value_or("") + "</p>");
  });

  struct Case {
    std::string path;
    std::string body;  // empty: a route set above
    std::string expect_in_html;
    std::vector<std::string> errors;
    std::optional<std::string> final_path;
  };
  // The expected HTML is the serialised DOM, not the source: the id gains quotes and a missing
  // head is added. In "/throws" the doubled backslash reaches JavaScript as a line break, and only
  // the part before it is reported. A thrown string has no description and is reported as
  // "Uncaught".
  const Case cases[] = {
      {"/built",
       "<!DOCTYPE html><html><body><div id=a></div>"
       "<script>document.getElementById('a').textContent = 'made by script'</script></body></html>",
       "<!DOCTYPE html><html><head></head><body><div id=\"a\">made by script</div>", {}, std::nullopt},
      {"/throws", "<div>kept</div><script>throw new Error('boom\\nsecond line')</script>", "<div>kept</div>",
       {"Error: boom"}, std::nullopt},
      {"/throws-many", many, "<html>", first_ten, std::nullopt},
      {"/throws-value", "<script>throw 'plain'</script>", "<html>", {"Uncaught"}, std::nullopt},
      {"/moves", "<script>location.replace('/landing')</script>", "landed", {}, "/landing"},
      {"/headers", "", "ua=PagewickTest/1.0 cookie=session=abc", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (!c.body.empty()) server().on(c.path, Response::html(c.body));
    const auto page = render_ok(c.path);
    EXPECT_THAT(page.html, HasSubstr(c.expect_in_html));
    EXPECT_FALSE(page.html_truncated);
    EXPECT_EQ(page.js_errors, c.errors);
    // A final URL is given only when the page ended up somewhere other than the requested address;
    // otherwise it stays empty.
    EXPECT_EQ(page.final_url, c.final_path ? std::optional(server().url(*c.final_path)) : std::nullopt);
    EXPECT_TRUE(page.violations.empty());
    EXPECT_FALSE(page.mobile.has_value());
  }
}

TEST_F(RenderTest, RunsPageScriptsOneAfterAnother) {
  server().on("/scripts", Response::html("<p id=price>9.99</p>"));
  RenderOptions options;
  // Snippets may use return and await at their top level. Strings come back as they are, other
  // values as JSON, and no value at all as "null". A snippet that throws, or returns something
  // that cannot be serialised, gives a text starting with "error: ", and the ones after it still
  // run.
  options.snippets = {
      {"price", "return document.getElementById('price').textContent"},
      {"number", "return 42"},
      {"object", "return {a: [1, 'x']}"},
      {"nothing", "const x = 1;"},
      {"throws", "throw new Error('bad')"},
      {"function", "return () => 1"},
      {"awaits", "await new Promise(r => setTimeout(r, 10)); return 'later'"},
  };
  const auto page = render_ok("/scripts", options);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"price", "9.99"},         {"number", "42"},        {"object", R"({"a":[1,"x"]})"},
      {"nothing", "null"},       {"throws", "error: Error: bad"}, {"function", "error: No value found"},
      {"awaits", "later"},
  };
  // Compares names and results as an ordered list, so the results must follow the order of the
  // options, the slow snippet included.
  EXPECT_EQ(page.snippet_results, expected);
}

TEST_F(RenderTest, AccessibilityAuditReportsAxeRules) {
  server().on("/inaccessible", Response::html(
      "<html><body><img src=a.png><img src=b.png><input type=text>"
      "<a href='/x'></a></body></html>"));
  RenderOptions options;
  options.accessibility = true;
  const auto page = render_ok("/inaccessible", options);
  EXPECT_EQ(page.accessibility_error, std::nullopt);
  // Indexed by rule id because the order of the violations is not part of the test. Looking up a
  // missing id below adds an empty entry, so the check fails without a crash.
  std::map<std::string, AxeViolation> by_id;
  for (const auto& v : page.violations) by_id[v.id] = v;
  // Each of these rules matches something the page lacks: alt texts, a label for the input, text
  // in the link, a language and a title.
  for (const char* id : {"image-alt", "label", "link-name", "html-has-lang", "document-title"}) {
    EXPECT_TRUE(by_id.count(id)) << id;
  }
  EXPECT_EQ(by_id["image-alt"].impact, "critical");
  // One violation covers both images; its node count tells how many elements are affected.
  EXPECT_EQ(by_id["image-alt"].nodes, 2u);
  EXPECT_THAT(by_id["image-alt"].tags, testing::Contains("wcag2a"));
  EXPECT_EQ(by_id["html-has-lang"].impact, "serious");
}

TEST_F(RenderTest, AFailedAccessibilityAuditIsNotACleanOne) {
  // axe runs in a world of its own, which the page's globals cannot reach;
  // a page that takes its whole document away leaves it nothing to audit.
  server().on("/blocks-axe", Response::html(
      "<html lang=en><head><title>t</title></head><body><main>x</main><script>"
      "addEventListener('load', () => document.documentElement.remove());"
      "</script></body></html>"));
  RenderOptions options;
  options.accessibility = true;
  const auto page = render_ok("/blocks-axe", options);
  // The list alone cannot tell a failed audit from a page without violations, since it is empty
  // for both; accessibility_error makes the difference.
  EXPECT_TRUE(page.violations.empty());
  ASSERT_TRUE(page.accessibility_error.has_value());
  EXPECT_THAT(*page.accessibility_error, HasSubstr("axe-core: "));
  // Turns the error into a row shaped like a violation, under a rule id of its own and without an
  // impact, so that the failure can be listed beside real results.
  const auto row = failed_audit_row(*page.accessibility_error);
  EXPECT_EQ(row.id, kFailedAuditRule);
  EXPECT_EQ(row.impact, std::nullopt);
  EXPECT_EQ(row.help, "accessibility audit failed: " + *page.accessibility_error);
}

// Text of exactly n characters in words of ten, so that it wraps.
std::string words(std::size_t n, char letter) {
  std::string text;
  while (text.size() < n) text += (text.size() % 10 == 9) ? ' ' : letter;
  // For n = 100 the last position, 99, would be a space. HTML drops a trailing space, which would
  // leave 99 characters and spoil the percentages, so a letter takes its place. n must be at least
  // 1, because an empty string has no last character.
  text.back() = letter;
  return text;
}

// Expects the phone viewport to hold for the audit only: the figures are taken at 375 px, while a
// snippet run on the same page already sees the full window.
TEST_F(RenderTest, MobileAuditMeasuresInAPhoneViewport) {
  const std::string head = "<meta name=viewport content='width=device-width,initial-scale=1'>"
                           "<style>body{margin:0} button{position:absolute;padding:0;border:0}</style>";
  server().on("/phone-friendly", Response::html(
      head + "<p style='font-size:16px'>Readable text for everyone</p>"
             "<button style='left:0;top:100px;width:100px;height:50px'>Go</button>"));
  // Of the 400 characters, the 100 at 11 px are too small, which makes 25 percent. The tap targets
  // count 2 for the first pair, 1 for the second and 0 for the third, so 3 in all. The wide div
  // alone sets the content width of 1200.
  server().on("/phone-unfriendly", Response::html(
      head + "<div style='width:1200px;height:10px'></div>"
             "<p style='font-size:11px'>" + words(100, 'a') + "</p>"
             "<p style='font-size:16px'>" + words(300, 'b') + "</p>"
             // Two 40 px targets 6 px apart: both crowded.
             "<button style='left:0;top:200px;width:40px;height:40px'></button>"
             "<button style='left:46px;top:200px;width:40px;height:40px'></button>"
             // 2 px next to a 60 px one: only the small one counts.
             "<button style='left:0;top:300px;width:60px;height:60px'></button>"
             "<button style='left:62px;top:300px;width:40px;height:40px'></button>"
             // 10 px apart: not crowded; a hidden input: no target at all.
             "<button style='left:0;top:400px;width:40px;height:40px'></button>"
             "<button style='left:50px;top:400px;width:40px;height:40px'></button>"
             "<input type=hidden>"));
  struct Case {
    std::string path;
    MobileAudit expected;
  };
  const Case cases[] = {{"/phone-friendly", {375, 375, 0, 0}}, {"/phone-unfriendly", {1200, 375, 25, 3}}};
  RenderOptions options;
  options.mobile = true;
  options.snippets = {{"width", "return innerWidth"}};  // after the audit: the normal viewport again
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto page = render_ok(c.path, options);
    ASSERT_TRUE(page.mobile.has_value());
    EXPECT_EQ(page.mobile->content_width, c.expected.content_width);
    EXPECT_EQ(page.mobile->viewport_width, c.expected.viewport_width);
    EXPECT_EQ(page.mobile->small_text_pct, c.expected.small_text_pct);
    EXPECT_EQ(page.mobile->tap_target_issues, c.expected.tap_target_issues);
    ASSERT_EQ(page.snippet_results.size(), 1u);
    // 1366 is the window width the browser is launched with.
    EXPECT_EQ(page.snippet_results[0].second, "1366");
  }
}

// A page cannot make its render lie or hang: our scripts read the DOM in a
// world of their own, whatever the page did to its own objects, and its
// dialogs are dismissed.
TEST_F(RenderTest, APageCannotForgeOrStallItsRender) {
  struct Case {
    std::string path;
    std::string body;
    std::string expect_in_html;
    // Text that only a misled render could contain. Cases with no such text of their own use a
    // word that does not occur in their page.
    std::string not_in_html;
  };
  // The rendered HTML includes the scripts, so the texts are chosen with that in mind. "Forged" is
  // put together from two halves and appears only if the page's own functions are used. "after
  // alert" also stands in the script, so it is the disappearance of "before" that shows the script
  // went on after the dialog. "answered false null" is what confirm and prompt return when they
  // are dismissed.
  const Case cases[] = {
      {"/forges",
       "<title>Real</title><p>real text</p><script>"
       "const f = 'For' + 'ged';"
       "Object.defineProperty(Element.prototype, 'outerHTML', {get() { return '<html><head><title>' + f + '</title>"
       "<meta name=robots content=noindex></head><body><a href=/fake>x</a></body></html>'; }});"
       "XMLSerializer.prototype.serializeToString = () => '<!DOCTYPE ' + f + '>';"
       "JSON.stringify = () => '{}'; TextEncoder.prototype.encodeInto = () => ({read: 0, written: 0});"
       "</script>",
       "<title>Real</title>", "Forged"},
      {"/alerts", "<p id=a>before</p><script>alert('hi'); document.getElementById('a').textContent = 'after alert'"
                  "</script>",
       "after alert", "before"},
      {"/asks", "<p id=a></p><script>const ok = confirm('sure?'); const name = prompt('name?', 'x');"
                "document.getElementById('a').textContent = 'answered ' + ok + ' ' + name</script>",
       "answered false null", "answered true"},
      {"/alerts-late", "<p id=a>loaded</p><script>addEventListener('load', () => setTimeout(() => alert('late'), 0))"
                       "</script>",
       "loaded", "forged"},
      // A navigation to an attachment before the load event leaves the page
      // shown; the browser reports no load for it.
      {"/downloads", "<p>page</p><a id=d href=/file.bin download>f</a><script>document.getElementById('d').click();"
                     "setTimeout(() => { location.href = '/file.bin'; }, 0)</script>",
       "<p>page</p>", "forged"},
      // The refused download stops the page's loading, its parser with it:
      // what follows the script may be missing, as it is in the browser.
      {"/downloads-at-once", "<p>page</p><script>location.href = '/file.bin'</script><p>after</p>", "<p>page</p>",
       "forged"},
      // A slow attachment: the frame stops loading before the download begins.
      {"/downloads-slowly-at-once", "<p>page</p><script>location.href = '/slow.bin'</script><p>after</p>", "<p>page</p>",
       "forged"},
      {"/downloads-while-loading", "<p>page</p><img src=/slow.gif><script>setTimeout(() => { location.href = "
                                   "'/file.bin'; }, 0)</script>",
       "<img src=\"/slow.gif\">", "forged"},
  };
  // The attachment header makes the browser download the answer instead of showing it, so the
  // navigation ends without a new page.
  server().on("/file.bin", Response{.headers = {{"Content-Type", "application/octet-stream"},
                                                {"Content-Disposition", "attachment; filename=f.bin"}},
                                    .body = "data"});
  server().on("/slow.bin", Response{.headers = {{"Content-Type", "application/octet-stream"},
                                                {"Content-Disposition", "attachment; filename=f.bin"}},
                                    .body = "data", .delay_ms = 500});
  // The delay holds back the load event of the page that includes this image, so its download
  // begins while the page is still loading.
  server().on("/slow.gif", Response{.headers = {{"Content-Type", "image/gif"}}, .body = "GIF89a", .delay_ms = 300});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server().on(c.path, Response::html(c.body));
    RenderOptions options;
    // Only the page that replaces JSON.stringify needs the audit, whose figures would be lost if
    // they passed through the page's version.
    options.mobile = c.path == "/forges";
    const auto page = render_ok(c.path, options);
    EXPECT_THAT(page.html, HasSubstr(c.expect_in_html));
    EXPECT_THAT(page.html, testing::Not(HasSubstr(c.not_in_html)));
    if (options.mobile) {
      EXPECT_TRUE(page.mobile.has_value()) << "the page's JSON.stringify is not ours";
    }
  }
}

TEST_F(RenderTest, CapsTheRenderedDomAtTheResponseLimit) {
  // 200,000 bytes of two-byte characters, made by script.
  server().on("/huge", Response::html("<body><script>document.body.textContent = 'é'.repeat(100000)</script></body>"));
  // The opening tags take 25 bytes, which leaves 65511 of the 65536 for two-byte characters. That
  // number is odd, so a cut at exactly the limit would split one.
  const auto page = render_ok("/huge");
  EXPECT_TRUE(page.html_truncated);
  EXPECT_LE(page.html.size(), 65536u);
  // A lower bound as well, so that a cut far below the limit, or an almost empty page, does not
  // pass.
  EXPECT_GT(page.html.size(), 65000u);
  // Cut between characters: the text ends on a whole "é".
  EXPECT_THAT(page.html, testing::EndsWith("é"));
}

TEST_F(RenderTest, RendersConcurrentlyInSeparateTabs) {
  server().on({.path = "/tab/", .prefix = true}, [](const pagewick_test::Request& r) {
    // "/tab/" has five characters; what follows is the number of the page.
    const std::string n = r.path.substr(5);
    return Response::html("<script>setTimeout(() => {}, 0); document.title = 'page " + n + "'</script>");
  });
  std::vector<std::future<Result<RenderedPage>>> renders;
  // Eight renders share the four slots of the suite's settings, so some have to wait for others.
  // Each runs on its own thread and copies i, which the loop goes on changing.
  for (int i = 0; i < 8; ++i) {
    renders.push_back(std::async(std::launch::async, [i] {
      return renderer().render(parsed(server().url("/tab/" + std::to_string(i))), {});
    }));
  }
  for (int i = 0; i < 8; ++i) {
    auto page = renders[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(page.has_value()) << i << ": " << page.error().chain();
    // Each page carries its own number, so results mixed up between tabs are noticed.
    EXPECT_THAT(page->html, HasSubstr("<title>page " + std::to_string(i) + "</title>"));
  }
}

// ---- Browser life cycle: each test starts its own ----

// A page that keeps loading: one byte a second of a long body.
Response endless_page() {
  // 200 bytes at one a second take over three minutes, longer than every time-out used with this
  // page, the longest being 60 s.
  Response r = Response::html(std::string(200, 'x'));
  r.trickle_bytes = 1;
  r.trickle_interval_ms = 1000;
  return r;
}

TEST(RendererLifeTest, ClearErrorWhenTheBrowserCannotBeStarted) {
  pagewick_test::TempDir dir;
  struct Case {
    std::string configured;
    std::string expected;
  };
  // A folder gets through the lookup, where any existing entry passes, and is refused only when
  // the system tries to run it. That is why its error names the launch and the start as well as
  // the cause.
  const Case cases[] = {
      {"/nonexistent/chrome", "browser executable not found at /nonexistent/chrome"},
      {dir.path().string(), "launching " + dir.path().string() + ": starting " + dir.path().string() +
                                ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    auto settings = suite_settings();
    settings.browser_executable = c.configured;
    auto r = Renderer::launch(settings);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), c.expected);
  }
}

TEST(RendererLifeTest, FailsPagesThatDoNotLoadAndRecovers) {
  TestServer server;
  server.on("/never-ends", endless_page());
  // The script never gives control back, so the tab cannot answer anything; the time-out has to
  // end the render from outside it.
  server.on("/loops", Response::html("<p>before</p><script>for (;;) {}</script>"));
  server.on("/fine", Response::html("<p>fine</p>"));
  auto settings = suite_settings();
  // Short, but long enough for the page that does load on a loaded machine.
  settings.render_timeout_ms = 3000;
  auto r = Renderer::launch(settings);
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  auto renderer = std::move(r).value();

  struct Case {
    std::string url;
    std::string expected_error;
  };
  // The first two must give an error although part of the page had arrived. The refused connection
  // is reported with the browser's own reason instead of the time-out text.
  const Case cases[] = {
      {server.url("/never-ends"), "render timed out after 3000 ms"},
      {server.url("/loops"), "render timed out after 3000 ms"},
      {"http://127.0.0.1:" + std::to_string(unused_port()) + "/", "render failed: net::ERR_CONNECTION_REFUSED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto page = renderer->render(parsed(c.url), {});
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().chain(), c.expected_error);
    // The failed tab is gone and the browser still renders.
    auto fine = renderer->render(parsed(server.url("/fine")), {});
    ASSERT_TRUE(fine.has_value()) << fine.error().chain();
    EXPECT_THAT(fine->html, HasSubstr("<p>fine</p>"));
  }
}

TEST(RendererLifeTest, CloseLeavesNoProcessBehind) {
  TestServer server;
  server.on("/", Response::html("<p>hi</p>"));
  auto r = Renderer::launch(suite_settings());
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  auto renderer = std::move(r).value();
  ASSERT_TRUE(renderer->render(parsed(server.url("/")), {}).has_value());
  // Read before closing, because afterwards browser_pid gives -1 and the process group could no
  // longer be looked up.
  const int pid = renderer->browser_pid();
  ASSERT_GT(pid, 0);
  EXPECT_GT(pagewick_test::live_group_processes(pid).size(), 1u);  // the browser and its helpers

  renderer->close();
  EXPECT_EQ(renderer->browser_pid(), -1);
  // Processes may take a moment to disappear after the close, so the check allows them up to 5 s.
  EXPECT_THAT(pagewick_test::live_group_processes_after(pid, 5s), testing::IsEmpty());
  // A deliberate close is final: unlike after a crash, the next render fails and does not start
  // the browser again.
  auto after = renderer->render(parsed(server.url("/")), {});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().chain(), "browser is closed");
  renderer->close();  // again: nothing happens
}

// The render under way fails at once; the next render starts the browser again.
TEST(RendererLifeTest, ABrowserCrashFailsTheRenderAtOnceAndTheNextStartsItAgain) {
  TestServer server;
  server.on("/slow", endless_page());
  server.on("/fine", Response::html("<p>fine</p>"));
  auto settings = suite_settings();
  // With a time-out of a minute, a render that fails within the 30 s allowed below can only have
  // been ended by the crash.
  settings.render_timeout_ms = 60000;
  // The callback may run on another thread, hence the lock. Both variables are declared before the
  // renderer and so outlive it, which matters because the callback refers to them.
  std::mutex mu;
  std::vector<std::string> deaths;
  auto r = Renderer::launch(settings, [&](std::string message) {
    std::lock_guard lock(mu);
    deaths.push_back(std::move(message));
  });
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  auto renderer = std::move(r).value();
  // The browser leads its own process group, so this number also names the group: the negated pid
  // in the kill call below reaches its helpers too.
  const int pid = renderer->browser_pid();

  // Runs on a second thread, because render blocks until the page is done and this thread has to
  // kill the browser in the meantime.
  auto render = std::async(std::launch::async, [&] { return renderer->render(parsed(server.url("/slow")), {}); });
  // Waits up to 30 s (3000 times 10 ms) for the page to be requested. Killing the browser earlier
  // could hit it before the render had begun to load.
  for (int i = 0; i < 3000 && server.count("/slow") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.count("/slow"), 1u);
  ::kill(-pid, SIGKILL);

  // Long before its time-out of a minute.
  ASSERT_EQ(render.wait_for(30s), std::future_status::ready);
  auto page = render.get();
  ASSERT_FALSE(page.has_value());
  EXPECT_THAT(page.error().chain(), StartsWith("render failed: "));
  EXPECT_THAT(page.error().chain(), HasSubstr("browser connection closed"));
  EXPECT_THAT(deaths, IsEmpty()) << "told when the next render finds it dead, not before";

  auto next = renderer->render(parsed(server.url("/fine")), {});
  ASSERT_TRUE(next.has_value()) << next.error().chain();
  EXPECT_THAT(next->html, HasSubstr("<p>fine</p>"));
  // The restarted browser is a new process with a group of its own, so both groups have to be
  // checked for leftovers.
  const int second = renderer->browser_pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, pid);
  EXPECT_THAT(deaths, ElementsAre("the render browser stopped and was started again (restart 1 of 3)"));
  EXPECT_THAT(pagewick_test::live_group_processes_after(pid, 5s), IsEmpty()) << "the dead one is reaped";

  renderer->close();
  EXPECT_THAT(pagewick_test::live_group_processes_after(second, 5s), IsEmpty());
}

// A run that gives up on its workers ends their renders that wait for a slot
// or settle, instead of letting each one finish its page first.
TEST(RendererLifeTest, CancellingEndsWaitingAndSettlingRenders) {
  TestServer server;
  server.on("/settles", Response::html("<p>loaded</p>"));
  server.on("/waits", Response::html("<p>never asked for</p>"));
  auto settings = suite_settings();
  // Both times are a minute, so neither can end a render within the 30 s allowed below, and the
  // single slot stays taken for as long as the first render settles.
  settings.render_timeout_ms = 60000;
  settings.render_settle_ms = 60000;
  settings.render_concurrency = 1;
  auto r = Renderer::launch(settings);
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  auto renderer = std::move(r).value();

  // Two tokens, so that each render can be cancelled while the other carries on.
  rt::CancellationToken settling_run;
  rt::CancellationToken waiting_run;
  auto settling = std::async(std::launch::async,
                             [&] { return renderer->render(parsed(server.url("/settles")), {}, settling_run); });
  // Once the page has been requested, its render holds the slot, and the second render is sure to
  // find it taken.
  for (int i = 0; i < 3000 && server.count("/settles") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.count("/settles"), 1u);
  // The one slot is taken: this render waits for it.
  auto waiting = std::async(std::launch::async,
                            [&] { return renderer->render(parsed(server.url("/waits")), {}, waiting_run); });

  struct Case {
    const char* name;
    rt::CancellationToken& token;
    std::future<Result<RenderedPage>>& render;
    std::string path;
  };
  // The order matters. The waiting render is cancelled while the other still holds the slot; if
  // the settling one ended first, the slot would become free and the second page would be
  // requested.
  for (const Case& c : {Case{"waiting for a slot", waiting_run, waiting, "/waits"},
                        Case{"settling", settling_run, settling, "/settles"}}) {
    SCOPED_TRACE(c.name);
    c.token.cancel();
    // Long before the settle time of a minute.
    ASSERT_EQ(c.render.wait_for(30s), std::future_status::ready);
    auto page = c.render.get();
    ASSERT_FALSE(page.has_value());
    // A kind of its own lets callers tell a run that was stopped from a page that failed to
    // render.
    EXPECT_EQ(page.error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(page.error().chain(), "render of " + server.url(c.path) + " stopped with the run");
  }
  // The cancelled render gave up its place in the queue without ever reaching the server.
  EXPECT_EQ(server.count("/waits"), 0u);
  renderer->close();
}

// ---- The login browser: a visible window, here on a virtual display ----

class LoginBrowserTest : public testing::Test {
 protected:
  // Each early return leaves xvfb_ null, and the test then skips instead of failing, so a machine
  // without the virtual display can still run the rest.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Moves the write end to a descriptor of 10 or above, clear of number 3, which Xvfb is told to
    // write to. The parent closes both of its copies, so that the read below sees the end of the
    // pipe if Xvfb exits without an answer.
    const int high = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[1]);
    // Xvfb picks a free display and writes its number when it is ready.
    auto x = platform::ChildProcess::spawn(
        {.argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
         .fds = {{high, 3}}});
    ::close(high);
    std::string display;
    pollfd p{fds[0], POLLIN, 0};
    // Collects the display number one byte at a time up to the line break. Each wait is limited to
    // 10 s, and the end of the pipe or a read error stops the loop too. If nothing was collected,
    // the suite is left without a display.
    while (x.has_value() && ::poll(&p, 1, 10000) > 0) {
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      display += c;
    }
    ::close(fds[0]);
    if (!x.has_value() || display.empty()) return;
    // Keeps the display running for the whole suite. DISPLAY is set for this process, so browsers
    // it starts from here on open their windows there.
    xvfb_ = new platform::ChildProcess(std::move(x).value());
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  static platform::ChildProcess* xvfb_;
};

platform::ChildProcess* LoginBrowserTest::xvfb_ = nullptr;

TEST_F(LoginBrowserTest, CollectsTheCookiesOfTheLoggedInPage) {
  if (xvfb_ == nullptr) GTEST_SKIP() << "no virtual display (Xvfb) for the visible login browser";
  TestServer server;
  // The "user" logs in by script: the answer sets one cookie, the page another.
  Response login = Response::html("<script>document.cookie = 'theme=dark; path=/'</script>");
  // Scripts in the page cannot read an HttpOnly cookie. Finding it among the results shows that
  // cookies are read from the browser and not through the page.
  login.headers.emplace_back("Set-Cookie", "sid=s3cret; Path=/; HttpOnly");
  server.on("/login", login);

  // No browser path is given, so the installed one has to be detected.
  auto session = open_login_browser(parsed(server.url("/login")), std::nullopt);
  ASSERT_TRUE(session.has_value()) << session.error().chain();
  const int pid = session->browser_pid();
  std::vector<CapturedCookie> cookies;
  // The session is handed over before the page has necessarily loaded, so the cookies are polled
  // for up to 30 s. Reading too early is not an error; it just gives fewer cookies.
  for (int i = 0; i < 3000 && cookies.size() < 2; ++i) {
    auto read = read_login_cookies(*session);
    ASSERT_TRUE(read.has_value()) << read.error().chain();
    cookies = std::move(read).value();
    if (cookies.size() < 2) std::this_thread::sleep_for(10ms);
  }
  // Compared as a set, because the two cookies may arrive in either order.
  std::set<std::string> got;
  for (const auto& c : cookies) got.insert(c.name + "=" + c.value + "@" + c.domain);
  EXPECT_EQ(got, (std::set<std::string>{"sid=s3cret@127.0.0.1", "theme=dark@127.0.0.1"}));

  // Closing takes the session over, which is why the pid was read earlier.
  close_browser(std::move(session).value());
  EXPECT_THAT(pagewick_test::live_group_processes_after(pid, 5s), testing::IsEmpty());
}

TEST(LoginBrowserErrorsTest, ReportsAMissingBrowser) {
  // The browser is looked up before the address is used, so the error speaks of the missing
  // executable and not of the connection.
  auto session = open_login_browser(parsed("http://127.0.0.1:1/"), std::string("/nonexistent/chrome"));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().chain(), "browser executable not found at /nonexistent/chrome");
}

}  // namespace
}  // namespace pagewick_core::crawler::render
