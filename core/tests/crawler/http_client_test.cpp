/*
 * Checks how cookies are taken in, matched, replaced and capped, how curl failures become error
 * classes, and what the client puts on the wire. The jar tests feed in a Set-Cookie value with the
 * URL that answered, then read back the Cookie header built for a request URL. Time is an argument
 * of both calls, so expiry is tested without waiting. The client tests talk to a loopback server
 * or stop at client creation when a header is malformed.
 */
#include "pagewick_core/crawler/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/test_server.h"

namespace pagewick_core::crawler::http_client {
namespace {

using pagewick_test::Response;
using pagewick_test::TestServer;
using Clock = CookieJar::Clock;

// A bad URL is reported as a non-fatal failure and an empty Url is returned, so the calling test
// runs on. ASSERT_TRUE could not be used here, as it needs a function returning void.
url::Url parse_url(std::string_view text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.has_value() ? std::move(u).value() : url::Url{};
}

TEST(CookieJarTest, FollowsTheCookieRules) {
  struct Case {
    const char* name;
    std::string set_from;  // the URL that answered
    std::string set_cookie;
    std::string request;
    std::string expected;  // Cookie header for `request`
  };
  const std::vector<Case> cases = {
      {"host-only", "http://a.test/", "k=v", "http://a.test/x", "k=v"},
      {"host-only not to a subdomain", "http://a.test/", "k=v", "http://sub.a.test/", ""},
      {"domain cookie reaches subdomains", "http://www.a.test/", "k=v; Domain=.A.test", "http://b.a.test/", "k=v"},
      {"domain of another site refused", "http://a.test/", "k=v; Domain=b.test", "http://b.test/", ""},
      {"top-level domain refused", "http://a.test/", "k=v; Domain=test", "http://z.test/", ""},
      {"default path is the folder", "http://a.test/dir/page", "k=v", "http://a.test/other", ""},
      {"default path matches below", "http://a.test/dir/page", "k=v", "http://a.test/dir/x", "k=v"},
      {"path prefix needs a boundary", "http://a.test/", "k=v; Path=/dir", "http://a.test/dirt", ""},
      {"secure only over https", "https://a.test/", "k=v; Secure", "http://a.test/", ""},
      {"secure over https", "https://a.test/", "k=v; Secure", "https://a.test/", "k=v"},
      {"max-age 0 is gone", "http://a.test/", "k=v; Max-Age=0", "http://a.test/", ""},
      {"past expiry is gone", "http://a.test/", "k=v; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "http://a.test/", ""},
      {"no equals sign ignored", "http://a.test/", "justtext", "http://a.test/", ""},
      {"oversized cookie ignored", "http://a.test/", "k=" + std::string(kMaxCookieBytes, 'x'), "http://a.test/",
       ""},
  };
  // A fresh jar per row keeps cookies of one case from answering another. The false passed to
  // header_for leaves out configured cookies, so the result holds received ones alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CookieJar jar;
    jar.set_from_header(parse_url(c.set_from), c.set_cookie, Clock::now());
    EXPECT_EQ(jar.header_for(parse_url(c.request), false, Clock::now()), c.expected);
  }
}

// What ended a transfer, as the rows will say it. A limit that ran out while
// the name was still being looked up (offline, the resolver's own retries
// fill the whole connect time) is a name that did not resolve.
TEST(ClassifyFailureTest, NamesTheCause) {
  struct Case {
    const char* name;
    int code;
    const char* message;
    bool head_done, ip_host;
    ErrorClass expected;
  };
  // The code alone does not settle the class. CURLE_OPERATION_TIMEDOUT is dns when the message
  // speaks of resolving and timeout otherwise; CURLE_COULDNT_CONNECT is refused for a literal
  // address but connect for a host name.
  const std::vector<Case> cases = {
      {"resolver ran out of time", CURLE_OPERATION_TIMEDOUT, "Resolving timed out after 10009 milliseconds", false,
       false, ErrorClass::dns},
      {"connect ran out of time", CURLE_OPERATION_TIMEDOUT, "Connection timed out after 10001 milliseconds", false,
       false, ErrorClass::timeout},
      {"answer ran out of time", CURLE_OPERATION_TIMEDOUT, "Operation timed out after 20000 milliseconds", true,
       false, ErrorClass::timeout},
      {"name does not exist", CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: a.invalid", false, false,
       ErrorClass::dns},
      {"name refused", CURLE_COULDNT_CONNECT, "Failed to connect", false, false, ErrorClass::connect},
      {"address refused", CURLE_COULDNT_CONNECT, "Failed to connect", false, true, ErrorClass::refused},
      {"certificate refused", CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem", false, false,
       ErrorClass::tls},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_failure(c.code, c.message, c.head_done, c.ip_host), c.expected) << c.name;
  }
}

TEST(CookieJarTest, ReplacingAndDeleting) {
  CookieJar jar;
  const auto at = parse_url("http://a.test/");
  jar.set_from_header(at, "a=1", Clock::now());
  jar.set_from_header(at, "b=2; Path=/deep", Clock::now());
  // Same name, host and default path as a=1, so the value is replaced and not added beside it. The
  // b cookie has another path and is left alone.
  jar.set_from_header(at, "a=3", Clock::now());
  EXPECT_EQ(jar.header_for(parse_url("http://a.test/deep/x"), false, Clock::now()), "b=2; a=3");  // longer path first
  // A negative Max-Age removes the stored cookie. The b cookie is still in the jar, but its path
  // /deep does not match /, so the header for / is empty.
  jar.set_from_header(at, "a=gone; Max-Age=-1", Clock::now());
  EXPECT_EQ(jar.header_for(at, false, Clock::now()), "");
  jar.set_from_header(at, "c=1; Max-Age=60", Clock::now());
  // Asking one second past the 60 second lifetime shows that expiry is judged by the time passed
  // in.
  EXPECT_EQ(jar.header_for(at, false, Clock::now() + std::chrono::seconds(61)), "");
}

TEST(CookieJarTest, HostileVolumesAreBounded) {
  CookieJar jar;
  // A configured cookie counts towards the host's 50 but must outlive the flood of received ones
  // below.
  jar.add_configured({"login", "keep", "a.test"});
  const auto at = parse_url("http://a.test/");
  for (int i = 0; i < 200; ++i) {
    jar.set_from_header(at, "c" + std::to_string(i) + "=" + std::string(1000, 'v'), Clock::now());
  }
  // 50 per host: the configured one and the 49 newest received ones stay.
  EXPECT_EQ(jar.size(), kMaxCookiesPerHost);
  const std::string header = jar.header_for(at, true, Clock::now());
  EXPECT_LE(header.size(), kMaxCookieHeaderBytes);
  EXPECT_NE(header.find("login=keep"), std::string::npos);
  // With 49 of the 200 received cookies kept, c151 to c199 remain, so c150 is the newest one
  // pushed out.
  EXPECT_EQ(header.find("c150="), std::string::npos);  // 1 KB cookies: only a few fit in 8 KB
  // The configured cookie goes out only when the second argument is true, as it was for the header
  // above.
  EXPECT_EQ(jar.header_for(at, false, Clock::now()).find("login"), std::string::npos);

  // Many hosts: the whole store stays bounded too.
  CookieJar wide;
  // One cookie per host keeps the per-host limit out of play, so the total limit does the
  // evicting. The oldest host, h0, goes first. The literal h3099 below is the last host while
  // kMaxCookies is 3000.
  for (std::size_t i = 0; i < kMaxCookies + 100; ++i) {
    wide.set_from_header(parse_url("http://h" + std::to_string(i) + ".test/"), "k=v", Clock::now());
  }
  EXPECT_EQ(wide.size(), kMaxCookies);
  EXPECT_EQ(wide.header_for(parse_url("http://h0.test/"), false, Clock::now()), "");
  EXPECT_EQ(wide.header_for(parse_url("http://h3099.test/"), false, Clock::now()), "k=v");
}

// The client against a loopback server: what goes on the wire.
TEST(HttpClientTest, CookiesSetByResponsesAreSentBackAndCapped) {
  TestServer server;
  pagewick_test::Headers many;
  // 60 cookies exceed the 50 kept per host, and 50 cookies of about 500 bytes exceed the Cookie
  // header limit, so one response tests both caps.
  for (int i = 0; i < 60; ++i) many.emplace_back("Set-Cookie", "n" + std::to_string(i) + "=" + std::string(500, 'x'));
  server.on("/set", Response{.headers = many, .body = "ok"});
  server.on("/next", Response::html("ok"));
  auto client = Client::create({});
  ASSERT_TRUE(client.has_value());
  const BodyPlan keep = [](const ResponseHead&) { return 1024; };
  auto r = (*client)->send(Method::get, parse_url(server.url("/set")), keep);
  ASSERT_TRUE(r.head.has_value());
  (*client)->send(Method::get, parse_url(server.url("/next")), keep);
  // The sends run one after the other, so the last request recorded is the one for /next. Both
  // must go through the same client, since the cookies live in its jar.
  const auto cookie = server.requests().back().header("Cookie");
  ASSERT_TRUE(cookie.has_value());
  EXPECT_LE(cookie->size(), kMaxCookieHeaderBytes);
  EXPECT_EQ((*client)->cookies().size(), kMaxCookiesPerHost);
}

TEST(HttpClientTest, HeaderValuesCannotInjectLines) {
  struct Case {
    Headers headers;
    std::string error;
  };
  // A line break in a value, a space in a name and the control character DEL are each refused when
  // the client is created, before a request exists. For a bad value the error names the header
  // without repeating the value.
  const std::vector<Case> cases = {
      {{{"X-A", "v\r\nInjected: 1"}}, "building HTTP client: invalid header value for X-A"},
      {{{"Bad Name", "v"}}, "building HTTP client: invalid header name: Bad Name"},
      {{{"User-Agent", "bot\x7f"}}, "building HTTP client: invalid header value for User-Agent"},
  };
  for (const auto& c : cases) {
    ClientOptions options;
    options.headers = c.headers;
    auto client = Client::create(std::move(options));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().chain(), c.error);
  }
}

}  // namespace
}  // namespace pagewick_core::crawler::http_client
