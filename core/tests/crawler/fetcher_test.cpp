/*
 * Runs the fetcher against a local HTTP server and checks both sides of an exchange: the
 * FetchOutcome that comes back and the requests that the server logged. Answers are scripted per
 * path, and the log is cleared between cases so that request counts belong to one fetch. Server
 * trouble such as time-outs, broken bodies or redirect loops is expected as data in the outcome;
 * an empty result stands for cancellation. The remaining tests need no server and cover header
 * parsing, error texts and the settings derived from a crawl configuration.
 */
#include "pagewick_core/crawler/fetcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <thread>

#include "support/test_server.h"

namespace pagewick_core::crawler::fetcher {
namespace {

using pagewick_test::Cut;
using pagewick_test::Encoding;
using pagewick_test::Response;
using pagewick_test::TestServer;
using std::chrono::milliseconds;

// A bad URL records a failure and yields a default Url, because a fatal assertion cannot be used
// in a function that returns a value.
url::Url parse_url(std::string_view text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.has_value() ? std::move(u).value() : url::Url{};
}

// Window bits of 15 + 16 make zlib accept the gzip wrapper and nothing else. The data is inflated
// in one call with Z_FINISH, so the result has to fit the 1 MiB buffer; a larger one would miss
// Z_STREAM_END and fail the test. The const_cast is needed because next_in is not const by
// default; inflate does not write to its input.
std::string gunzip(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

Response html_page(std::string body) {
  return Response{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = std::move(body)};
}

// 127.0.0.1 is the crawl's own host; "localhost" reaches the same server
// under another name, which makes it external.
class FetcherTest : public testing::Test {
 protected:
  // The baseline that tests adjust: a single attempt, a two-second limit and a body cap of 64 KiB,
  // small enough to exceed cheaply. The internal check compares the host name as text, without
  // resolving it, so "localhost" counts as external although it leads to the same server.
  Settings settings() const {
    Settings s;
    s.user_agent = "Pagewick/0.1.0 (+https://pagewick.app/bot)";
    s.timeout_ms = 2000;
    s.retries = 0;
    s.max_response_bytes = 65536;
    s.first_start_host = "127.0.0.1";
    s.is_internal_host = [](const url::Url& u) { return u.hostname() == "127.0.0.1"; };
    return s;
  }
  // Keeps the Politeness of the fetcher it builds, so that a test can read its back-off. A further
  // call replaces it: politeness_ then belongs to the newest fetcher, not to earlier ones.
  Fetcher make(Settings s) {
    politeness_ = std::make_shared<politeness::Politeness>(4, 0);
    auto f = Fetcher::create(std::move(s), politeness_);
    EXPECT_TRUE(f.has_value()) << f.error().chain();
    return std::move(f).value();
  }
  url::Url at(std::string_view path) const { return parse_url(server_.url(path)); }
  url::Url external(std::string_view path) const {
    return parse_url("http://localhost:" + std::to_string(server_.port()) + std::string(path));
  }
  // Passes no cancellation token, so an outcome has to come back, whatever the server does. The
  // default outcome after a failed expectation lets the caller's remaining checks run.
  FetchOutcome fetch(const Fetcher& f, const url::Url& u, bool head_first = false) const {
    auto outcome = f.fetch(u, head_first, std::nullopt);
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(FetchOutcome{});
  }

  TestServer server_;
  std::shared_ptr<politeness::Politeness> politeness_;
};

TEST_F(FetcherTest, RequestHeadersFollowTheConfiguration) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> custom;
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;
  };
  const std::vector<Case> cases = {
      {"defaults",
       {},
       {{"Accept", "*/*"},
        {"User-Agent", "Pagewick/0.1.0 (+https://pagewick.app/bot)"},
        {"Accept-Encoding", "gzip,deflate,br"}}},
      {"custom user agent and accept",
       {{"User-Agent", "MyBot/2"}, {"accept", "text/html"}},
       {{"User-Agent", "MyBot/2"}, {"Accept", "text/html"}}},
      {"later header of a name wins", {{"X-A", "one"}, {"x-a", "two"}}, {{"X-A", "two"}}},
      {"empty user agent is sent empty", {{"User-Agent", ""}}, {{"User-Agent", ""}}},
  };
  server_.on("/", html_page("ok"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = settings();
    s.custom_headers = c.custom;
    const Fetcher f = make(std::move(s));
    // The path is the same for every case, so without this the count below would include earlier
    // requests.
    server_.clear_log();
    fetch(f, at("/"));
    const auto log = server_.requests();
    ASSERT_EQ(log.size(), 1u);
    for (const auto& [name, value] : c.expected) EXPECT_EQ(log[0].header(name), value) << name;
    // Both spellings are counted, since a lookup by name would not reveal that "X-A" and "x-a" had
    // both been sent. The cases that set neither give 0.
    std::size_t x_a = 0;
    for (const auto& [name, value] : log[0].headers) x_a += name == "X-A" || name == "x-a";
    EXPECT_LE(x_a, 1u);
  }
}

TEST_F(FetcherTest, BuildRefusesUnusableHeaders) {
  struct Case {
    std::string name, value, error;
  };
  // A colon ends a header name and a line feed ends a header line, so either one inside a name or
  // value would change how the request is read. Creation fails instead, and the error names the
  // header.
  const std::vector<Case> cases = {
      {"Bad:Name", "v", "invalid header name: Bad:Name"},
      {"", "v", "invalid header name: "},
      {"X-Bad", "a\nb", "invalid header value for X-Bad"},
  };
  for (const auto& c : cases) {
    Settings s = settings();
    s.custom_headers = {{c.name, c.value}};
    auto f = Fetcher::create(std::move(s), std::make_shared<politeness::Politeness>(1, 0));
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().chain(), c.error);
  }
  Settings s = settings();
  s.user_agent = "bad\x01";
  auto f = Fetcher::create(std::move(s), std::make_shared<politeness::Politeness>(1, 0));
  ASSERT_FALSE(f.has_value());
  // Here only the leading phrase is compared; the wording of the cause below it is left open.
  EXPECT_EQ(f.error().phrases().front(), "building HTTP client");
}

TEST_F(FetcherTest, CredentialsReachOnlyInternalHosts) {
  Settings s = settings();
  // An empty password still makes credentials: "user:" is encoded and sent, not dropped.
  s.auth = BasicCredentials{"user", ""};
  s.custom_headers = {{"X-Api-Key", "k1"}, {"X-Session-Token", "t1"}, {"X-Plain", "p"},
                      {"Authorization", "Bearer custom"}, {"User-Agent", "SiteBot/1"}};
  // The first cookie names no domain and so belongs to the first start host. The second names a
  // host that no request here goes to, so its absence from the Cookie header is checked along with
  // the first one's presence.
  s.cookies = {{"sid", "s1", std::nullopt}, {"other", "o1", std::string("elsewhere.test")}};
  const Fetcher f = make(std::move(s));
  server_.on("/in", html_page("ok"));
  server_.on("/deep/path", html_page("ok"));
  server_.on("/out", html_page("ok"));
  server_.on("/leave", Response::redirect(302, "http://localhost:" + std::to_string(server_.port()) + "/out"));

  fetch(f, at("/in"));
  fetch(f, at("/deep/path"));
  fetch(f, external("/out"));
  fetch(f, at("/leave"));
  const auto log = server_.requests();
  // Four fetches make five requests: 0 is /in, 1 is /deep/path, 2 is /out under the external name,
  // 3 is /leave, and 4 is /out again, reached through the redirect. The indexes below rely on this
  // order.
  ASSERT_EQ(log.size(), 5u);
  for (std::size_t i : {0u, 1u}) {
    SCOPED_TRACE(log[i].target);
    EXPECT_EQ(log[i].header("Authorization"), "Basic dXNlcjo=");  // "user:" with the empty password
    // Counted by hand, because a lookup by name would not show a second Authorization line.
    std::size_t authorizations = 0;
    for (const auto& [name, value] : log[i].headers) authorizations += name == "Authorization";
    EXPECT_EQ(authorizations, 1u) << "the Basic credentials win over a custom Authorization";
    EXPECT_EQ(log[i].header("X-Plain"), "p");
    EXPECT_EQ(log[i].header("X-Api-Key"), "k1");
    EXPECT_EQ(log[i].header("X-Session-Token"), "t1");
    EXPECT_EQ(log[i].header("Cookie"), "sid=s1");  // bound to the first start host, any path
  }
  for (std::size_t i : {2u, 4u}) {  // an external URL, and the hop a redirect sent there
    SCOPED_TRACE(log[i].target);
    EXPECT_EQ(log[i].header("Authorization"), std::nullopt);
    EXPECT_EQ(log[i].header("X-Api-Key"), std::nullopt);
    EXPECT_EQ(log[i].header("X-Session-Token"), std::nullopt);
    EXPECT_EQ(log[i].header("Cookie"), std::nullopt);
    EXPECT_EQ(log[i].header("X-Plain"), std::nullopt) << "every custom header is the site's";
    EXPECT_EQ(log[i].header("User-Agent"), "SiteBot/1") << "but the crawler's name goes everywhere";
  }
  // The request that received the redirect was still internal and carried the credentials; they
  // are decided hop by hop, not once for the whole fetch.
  EXPECT_EQ(log[3].header("Authorization"), "Basic dXNlcjo=");
}

TEST_F(FetcherTest, HostileServersEndAsData) {
  // The sizes sit around the 65536-byte cap: one body well above it and one exactly on it, which
  // must not count as truncated.
  const std::string big(100000, 'x');
  const std::string exact(65536, 'y');
  // 20 MiB of one letter compress to a small body. The cap therefore has to count decoded bytes;
  // counting received ones would let all 20 MiB through.
  const std::string bomb = pagewick_test::compress(Encoding::gzip, std::string(20 << 20, 'a'));
  // What the outcome should hold. The status is present once the response headers were read, even
  // if the body failed afterwards, and text_size is empty whenever no text is kept, as after an
  // error.
  struct Case {
    const char* name;
    Response response;
    std::optional<std::uint16_t> status;
    std::optional<std::string> error;
    std::optional<std::size_t> text_size;
    bool truncated = false;
    std::optional<std::uint64_t> content_length;
  };
  // The trickled body is 400 bytes in pieces of 20, one every 100 ms: about two seconds in all,
  // over the limit of one second set below. No single pause is long, so only a limit on the whole
  // exchange ends it. The over-long header line is 200 KiB, which stays under the 256 KiB bound
  // for all headers, so it is the separate bound for one line that refuses it.
  const std::vector<Case> cases = {
      {"slow headers", Response{.body = "late", .delay_ms = 5000}, std::nullopt, "Timeout"},
      {"body trickling past the total limit",
       Response{.headers = {{"Content-Type", "text/html"}},
                .body = std::string(400, 'z'),
                .trickle_bytes = 20,
                .trickle_interval_ms = 100},
       200, "Timeout"},
      {"body over the cap", html_page(big), 200, std::nullopt, 65536, true, 100000},
      {"body of exactly the cap", html_page(exact), 200, std::nullopt, 65536, false, 65536},
      {"chunked body over the cap", Response{.headers = {{"Content-Type", "text/html"}}, .body = big, .chunked = true},
       200, std::nullopt, 65536, true, std::nullopt},
      {"gzip bomb", Response{.headers = {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, .body = bomb},
       200, std::nullopt, 65536, true, std::nullopt},
      {"corrupt gzip", Response{.headers = {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}},
                                .body = "not gzip at all"},
       200, "reading response body"},
      {"broken chunked framing",
       Response{.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nabc\r\n"},
       200, "reading response body"},
      {"reset mid-body", Response{.headers = {{"Content-Type", "text/html"}}, .body = big, .cut = Cut::reset,
                                  .cut_after_bytes = 100},
       200, "reading response body"},
      {"nothing at all", Response{.raw = ""}, std::nullopt, "Empty reply from server"},
      // Floods end at the header bound, whatever the body cap.
      {"endless chunked trailers",
       Response{.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "5\r\nhello\r\n0\r\n",
                .endless = "X-Trailer: " + std::string(1000, 't') + "\r\n"},
       200, "chunked trailers over 256 KiB"},
      {"endless header lines",
       Response{.raw = "HTTP/1.1 200 OK\r\n", .endless = "X-Flood: " + std::string(1000, 'h') + "\r\n"},
       std::nullopt, "response headers over 256 KiB"},
      {"endless interim answers", Response{.raw = "", .endless = "HTTP/1.1 100 Continue\r\n\r\n"}, std::nullopt,
       "response headers over 256 KiB"},
      {"over-long header line",
       Response{.raw = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(200 * 1024, 'l') +
                       "\r\nContent-Length: 2\r\n\r\nok"},
       std::nullopt, "a response header line over 100 KiB"},
  };
  Settings s = settings();
  // Shorter than the five-second delay of the slow case, so the fetcher has to give up by itself;
  // the four-second bound in the loop would not be met by waiting for the server.
  s.timeout_ms = 1000;
  const Fetcher f = make(std::move(s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("/hostile", c.response);
    const auto started = std::chrono::steady_clock::now();
    const FetchOutcome o = fetch(f, at("/hostile"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));  // never held past the limit
    // Errors and statuses are checked independently: a body that breaks off after a 200 leaves
    // both set, while an answer without usable headers leaves only the error.
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.text ? std::optional(o.text->size()) : std::nullopt, c.text_size);
    EXPECT_EQ(o.truncated, c.truncated);
    // A cut body's length is known only when it was announced.
    if (c.content_length || c.truncated) {
      EXPECT_EQ(o.content_length, c.content_length);
    }
    EXPECT_EQ(o.final_url, at("/hostile"));
  }
}

// https to a server that answers the handshake in plain HTTP: the
// handshake fails, and the row says so rather than blaming the connection
// or the name.
TEST_F(FetcherTest, FailedTlsHandshakeSaysSo) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The zeroed address leaves the port at 0, so the system picks a free one and getsockname reads
  // it back into the same struct for the URL below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Answers exactly one connection, which is enough because settings() allows no retries.
  std::thread plain([listener] {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    // Sent with MSG_NOSIGNAL: the client may have given up and closed already, and a plain send
    // could then raise SIGPIPE and end the whole test process.
    constexpr std::string_view kAnswer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)::send(conn, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    ::close(conn);
  });
  const Fetcher f = make(settings());
  const auto o = fetch(f, parse_url("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"));
  // Joined before the listener is closed, as the thread still uses that descriptor in accept.
  plain.join();
  ::close(listener);
  ASSERT_TRUE(o.error.has_value());
  EXPECT_TRUE(o.error->starts_with("TLS handshake failed: ")) << *o.error;
  EXPECT_FALSE(o.status.has_value());
}

TEST_F(FetcherTest, RefusedConnectionSaysWhetherANameWasLookedUp) {
  int port;
  {
    // Started only to obtain a port. At the end of this block the server is gone and nobody
    // listens there, while the fixture's own server keeps running on another port.
    TestServer gone;
    port = gone.port();
  }
  const Fetcher f = make(settings());
  struct Case {
    std::string host, error;
  };
  // An address literal needs no lookup, so the refusal is certain. For a name the text leaves both
  // causes open.
  for (const auto& c : {Case{"127.0.0.1", "Connection refused"}, Case{"[::1]", "Connection refused"},
                        Case{"localhost", "Connection refused or DNS failure"}}) {
    SCOPED_TRACE(c.host);
    const auto o = fetch(f, parse_url("http://" + c.host + ":" + std::to_string(port) + "/"));
    EXPECT_EQ(o.error, c.error);
    EXPECT_FALSE(o.status.has_value());
  }
}

// A name that does not resolve (".invalid" never does) says so, and is not
// tried again: a retry would meet the remembered failure and say that
// instead. Every later URL of the host, a redirect's target too, gets the
// remembered error without the resolver being asked; other hosts are not
// touched by it.
TEST_F(FetcherTest, UnresolvableNameFailsOnceAndIsNotRetried) {
  Settings s = settings();
  // Retries are allowed on purpose. A second attempt would be answered from the remembered failure
  // and its "first seen at" text, so the bare message below proves that there was one attempt.
  s.retries = 2;
  const Fetcher f = make(std::move(s));
  const auto first = fetch(f, parse_url("http://dead.invalid/a"));
  EXPECT_EQ(first.error, std::string(kDnsFailed));
  EXPECT_TRUE(first.error_is_permanent);
  EXPECT_FALSE(first.status.has_value());
  EXPECT_TRUE(f.client()->is_unresolvable("dead.invalid"));

  server_.on("/away", Response::redirect(302, "https://dead.invalid/b"));
  struct Case {
    url::Url url;
    bool head_first;
    std::size_t hops;
  };
  for (const Case& c : {Case{parse_url("https://dead.invalid/b"), false, 0}, Case{parse_url("http://dead.invalid/c"), true, 0},
                        Case{at("/away"), false, 1}}) {
    SCOPED_TRACE(c.url.href());
    const auto later = fetch(f, c.url, c.head_first);
    EXPECT_EQ(later.error, std::string(kDnsFailed) + " (first seen at http://dead.invalid/a)");
    EXPECT_EQ(later.hops.size(), c.hops);
    // After the redirect the final URL is the target that could not be reached, not the /away page
    // that pointed to it.
    EXPECT_EQ(later.final_url, parse_url(c.hops == 0 ? c.url.href() : "https://dead.invalid/b"));
  }
  EXPECT_FALSE(f.client()->is_unresolvable("other.invalid"));
  server_.on("/ok", html_page("ok"));
  EXPECT_EQ(fetch(f, at("/ok")).status, 200);
}

TEST_F(FetcherTest, ErrorsThatCannotChangeAreNotRetried) {
  for (int i = 0; i < 12; ++i) {
    server_.on("/p" + std::to_string(i), Response::redirect(301, "/p" + std::to_string(i + 1)));
  }
  server_.on("/loop", Response::redirect(302, "/loop"));
  server_.on("/flood", Response{.raw = "HTTP/1.1 200 OK\r\n", .endless = std::string(1000, 'h') + ": x\r\n"});
  // A list of answers is served in turn: the first request gets an empty reply, the second a page.
  server_.on("/drop", {Response{.raw = ""}, html_page("ok")});
  struct Case {
    const char* path;
    std::size_t requests;  // with two retries allowed
    std::optional<std::string> error;
  };
  // The counts show the absence of retries. /p0 takes 11 requests, the first one and ten followed
  // redirects, /p0 to /p10; three attempts would make 33. /drop is the counterexample: its failure
  // is retried once and then succeeds.
  const std::vector<Case> cases = {
      {"/loop", 1, "redirect loop"},
      {"/p0", 11, "too many redirects (>10)"},
      {"/flood", 1, "response headers over 256 KiB"},
      {"/drop", 2, std::nullopt},  // a dropped connection may well go better the next time
  };
  Settings s = settings();
  s.retries = 2;
  const Fetcher f = make(std::move(s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server_.clear_log();
    const auto o = fetch(f, at(c.path));
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(server_.requests().size(), c.requests);
  }
}

TEST_F(FetcherTest, RedirectsAreFollowedHopByHop) {
  for (int i = 0; i < 12; ++i) {
    // Twelve pages, /c0 to /c11, one more than are requested. The chain thus stops at the limit
    // and not because a page is absent.
    server_.on("/c" + std::to_string(i), Response::redirect(301, "/c" + std::to_string(i + 1)));
  }
  server_.on("/a", Response::redirect(302, "/b"));
  // An absolute URL back to /a, which was first given as a path: the loop is only found if targets
  // are compared after being resolved.
  server_.on("/b", Response::redirect(307, server_.url("/a")));
  server_.on("/self", Response::redirect(308, "/self"));
  // This and the next two paths are redirects that cannot be followed: no Location, one with raw
  // non-ASCII bytes, and one whose scheme is not HTTP. They end as ordinary answers with their 3xx
  // status, no hop and no error.
  server_.on("/nowhere", Response{.status = 302});
  server_.on("/odd", Response{.status = 301, .headers = {{"Location", "/caf\xC3\xA9"}}});
  server_.on("/mail", Response::redirect(301, "mailto:x@y.test"));
  server_.on("/to-page", Response::redirect(303, "/page"));
  server_.on("/page", html_page("<p>page</p>"));
  struct Case {
    const char* start;
    std::vector<std::string> hops;  // the targets, in order
    std::optional<std::uint16_t> status;
    std::optional<std::string> error;
    std::string final_path;
    std::size_t requests;
  };
  std::vector<std::string> chain;
  // The expected targets /c1 to /c11. The eleventh is recorded as a hop although it is no longer
  // requested.
  for (int i = 1; i <= 11; ++i) chain.push_back("/c" + std::to_string(i));
  // A hop is recorded before the limits are applied, so there can be as many hops as requests in a
  // failed chain. For /a the requests are /a and /b, and the second hop, back to /a, is listed but
  // not fetched; the status stays that of the last answer received, 307.
  const std::vector<Case> cases = {
      {"/a", {"/b", "/a"}, 307, "redirect loop", "/a", 2},
      {"/self", {"/self"}, 308, "redirect loop", "/self", 1},
      {"/c0", chain, 301, "too many redirects (>10)", "/c11", 11},
      {"/nowhere", {}, 302, std::nullopt, "/nowhere", 1},
      {"/odd", {}, 301, std::nullopt, "/odd", 1},
      {"/mail", {}, 301, std::nullopt, "/mail", 1},
      {"/to-page", {"/page"}, 200, std::nullopt, "/page", 2},
  };
  const Fetcher f = make(settings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    server_.clear_log();
    const auto o = fetch(f, at(c.start));
    ASSERT_EQ(o.hops.size(), c.hops.size());
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
      EXPECT_EQ(o.hops[i].to, at(c.hops[i]));
      // Hops must join up: one starts where the previous one led, and the first starts at the
      // requested URL.
      EXPECT_EQ(o.hops[i].from, i == 0 ? at(c.start) : at(c.hops[i - 1]));
    }
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.final_url, at(c.final_path));
    EXPECT_FALSE(o.text.has_value());  // nothing after a redirect is read
    EXPECT_EQ(server_.requests().size(), c.requests);
  }
}

TEST_F(FetcherTest, BodiesAreReadOnlyWhenNeeded) {
  server_.on("/page", html_page("<p>hello</p>"));
  server_.on("/image", Response{.headers = {{"Content-Type", "image/png"}}, .body = "PNGDATA"});
  server_.on("/untyped", Response{.body = "<p>no type</p>"});
  server_.on("/missing", Response{.status = 404, .headers = {{"Content-Type", "text/html"}}, .body = "gone"});
  // The same path answers by method, so a refused HEAD can be followed by a GET that works.
  server_.on({.path = "/nohead", .method = "HEAD"}, Response{.status = 405});
  server_.on({.path = "/nohead", .method = "GET"}, html_page("<p>get</p>"));
  // The methods are listed in the order in which they were sent. For /nohead the GET brings the
  // status 200, but the text stays empty even so, as a head-first fetch does not keep a body.
  struct Case {
    const char* path;
    bool head_first;
    std::optional<std::string> text;
    std::vector<std::string> methods;
    std::optional<std::uint16_t> status;
  };
  const std::vector<Case> cases = {
      {"/page", false, "<p>hello</p>", {"GET"}, 200},
      {"/page", true, std::nullopt, {"HEAD"}, 200},
      {"/image", false, std::nullopt, {"GET"}, 200},
      {"/untyped", false, "<p>no type</p>", {"GET"}, 200},  // no Content-Type counts as HTML
      {"/missing", false, std::nullopt, {"GET"}, 404},
      {"/nohead", true, std::nullopt, {"HEAD", "GET"}, 200},
  };
  const Fetcher f = make(settings());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.head_first ? " head-first" : ""));
    server_.clear_log();
    const auto o = fetch(f, at(c.path), c.head_first);
    EXPECT_EQ(o.text, c.text);
    EXPECT_EQ(o.status, c.status);
    std::vector<std::string> methods;
    for (const auto& r : server_.requests()) methods.push_back(r.method);
    EXPECT_EQ(methods, c.methods);
  }
  // An announced length is kept for a body that is not read.
  const auto image = fetch(f, at("/image"));
  // "PNGDATA" is 7 bytes long; the number comes from the response header.
  EXPECT_EQ(image.content_length, 7u);
  EXPECT_EQ(image.content_type, "image/png");
}

TEST_F(FetcherTest, StoredHtmlIsTheKeptBytesGzipped) {
  // 5013 bytes, well below the body cap, so the kept bytes are the whole page and the round trip
  // can be compared exactly.
  const std::string page = "<html>" + std::string(5000, 'q') + "</html>";
  server_.on("/page", html_page(page));
  Settings s = settings();
  s.store_html_raw = true;
  const Fetcher f = make(std::move(s));
  const auto o = fetch(f, at("/page"));
  ASSERT_TRUE(o.html_gz.has_value());
  EXPECT_EQ(gunzip(*o.html_gz), page);
  EXPECT_EQ(static_cast<unsigned char>((*o.html_gz)[8]), 4);  // XFL 4: the fastest level
  // Without the setting no compressed copy is made at all.
  EXPECT_FALSE(fetch(make(settings()), at("/page")).html_gz.has_value());
}

TEST_F(FetcherTest, RetriesWithBackOff) {
  struct Case {
    const char* name;
    std::vector<Response> answers;
    std::uint8_t retries;
    std::size_t requests;
    std::optional<std::uint16_t> status;
    milliseconds min_total;
  };
  // Retries count the attempts after the first, so 2 allows three requests. The waits double, 250
  // ms and then 500 ms, which gives the 750 ms of the first case. The 502 case scripts one answer
  // for two requests: the last answer of a list is repeated.
  const std::vector<Case> cases = {
      {"503 twice then 200", {Response{.status = 503}, Response{.status = 503}, html_page("ok")}, 2, 3, 200,
       milliseconds(750)},
      {"retries 0", {Response{.status = 503}, html_page("ok")}, 0, 1, 503, milliseconds(0)},
      {"501 is never retried", {Response{.status = 501}, html_page("ok")}, 2, 1, 501, milliseconds(0)},
      {"502 runs out of retries", {Response{.status = 502}}, 1, 2, 502, milliseconds(250)},
      {"failures are retried", {Response{.raw = ""}, html_page("ok")}, 1, 2, 200, milliseconds(250)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("/r", c.answers);
    server_.clear_log();
    Settings s = settings();
    s.retries = c.retries;
    const Fetcher f = make(std::move(s));
    const auto started = std::chrono::steady_clock::now();
    const auto o = fetch(f, at("/r"));
    // Just a lower bound, so that a loaded machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.min_total);
    EXPECT_EQ(server_.count("/r"), c.requests);
    EXPECT_EQ(o.status, c.status);
    // Running out of retries on a 5xx is not an error: the outcome simply carries the last status.
    EXPECT_FALSE(o.error.has_value());
  }
}

TEST_F(FetcherTest, TooManyRequestsBacksOffThenRecovers) {
  server_.on("/busy", {Response{.status = 429, .headers = {{"Retry-After", "0"}}},
                       Response{.status = 429, .headers = {{"Retry-After", "0"}}}, html_page("ok")});
  server_.on("/calm", html_page("ok"));
  Settings s = settings();
  // Two retries make the 200 the last attempt allowed, so both 429 answers are followed by another
  // try and add to the back-off.
  s.retries = 2;
  const Fetcher f = make(std::move(s));
  const auto o = fetch(f, at("/busy"));
  EXPECT_EQ(o.status, 200);
  auto log = server_.requests();
  ASSERT_EQ(log.size(), 3u);
  // Measured by arrival at the server, so it covers the wait as the host sees it.
  EXPECT_GE(log[1].arrived - log[0].arrived, milliseconds(1000));  // Retry-After 0 still waits a second
  // The back-off grew with each 429 (the 500 ms step spaced the second
  // retry) and the 200 halved it again.
  EXPECT_EQ(politeness_->backoff_of("127.0.0.1"), milliseconds(500));
  // More answers that go well clear it: the host is not held at its worst spacing.
  fetch(f, at("/calm"));
  // One good answer takes 500 ms to zero, not to 250: halving stops at low values and the back-off
  // is dropped.
  EXPECT_EQ(politeness_->backoff_of("127.0.0.1"), milliseconds(0));

  // A 429 on the last allowed attempt is returned as it is, without more back-off.
  server_.on("/storm", Response{.status = 429});
  Settings none = settings();
  // make() also replaces politeness_, so the check below reads the back-off of this new fetcher,
  // which starts at zero. With no retries its first attempt is the last one.
  const Fetcher g = make(std::move(none));
  EXPECT_EQ(fetch(g, at("/storm")).status, 429);
  EXPECT_EQ(politeness_->backoff_of("127.0.0.1"), milliseconds(0));
}

TEST_F(FetcherTest, ConnectionsAreReused) {
  server_.on("/k", html_page("ok"));
  const Fetcher f = make(settings());
  for (int i = 0; i < 5; ++i) fetch(f, at("/k"));
  const auto log = server_.requests();
  ASSERT_EQ(log.size(), 5u);
  // The server tells connections apart, so equal values mean that the five requests shared one.
  for (const auto& r : log) EXPECT_EQ(r.connection, log[0].connection);
}

TEST_F(FetcherTest, CancellationEndsWaitsNotExchanges) {
  server_.on("/busy", Response{.status = 503});
  Settings s = settings();
  // Enough retries that the fetch would still be waiting between attempts long after the token is
  // cancelled.
  s.retries = 5;
  const Fetcher f = make(std::move(s));
  rt::CancellationToken cancel;
  // Cancels after 100 ms, which falls into the first wait of 250 ms as the server answers at once.
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  // An empty result, not an outcome with the 503: the caller can tell a cancelled fetch from a
  // failed one.
  EXPECT_FALSE(f.fetch(at("/busy"), false, std::nullopt, cancel).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2000));
  // The thread holds a reference to cancel and has to end before that goes out of scope. Only
  // non-fatal expectations stand before this line, so the join is reached even when one fails.
  stopper.join();
}

TEST(ReadHeadersTest, CopiesValidValues) {
  using http_client::ResponseHead;
  ResponseHead head;
  // Values are trimmed. The X-Robots-Tag lines are joined with ", ", and the one with non-ASCII
  // bytes is left out. A blank Last-Modified becomes an empty string, not an absent one, whereas a
  // blank Content-Security-Policy gives way to the report-only header, marked by a prefix. "+7" is
  // read as 7.
  head.headers = {{"Content-Type", "  text/html; charset=utf-8 "},
                  {"X-Robots-Tag", "noindex"},
                  {"x-robots-tag", "bad\xC3\xA9"},
                  {"X-Robots-Tag", " nofollow "},
                  {"Last-Modified", "   "},
                  {"Strict-Transport-Security", "max-age=1"},
                  {"Content-Security-Policy", " "},
                  {"Content-Security-Policy-Report-Only", "default-src 'self'"},
                  {"Retry-After", "+7"}};
  head.content_length = 12;
  FetchOutcome o;
  read_headers(head, o);
  EXPECT_EQ(o.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(o.x_robots_tag, "noindex, nofollow");
  EXPECT_EQ(o.last_modified, "");
  EXPECT_EQ(o.strict_transport_security, "max-age=1");
  EXPECT_EQ(o.content_security_policy, "report-only: default-src 'self'");
  EXPECT_EQ(o.retry_after, 7u);
  EXPECT_EQ(o.content_length, 12u);

  // A later response overwrites every field but a missing X-Robots-Tag.
  ResponseHead next;
  next.headers = {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"Content-Security-Policy", "a"}};
  read_headers(next, o);
  // The second response has no X-Robots-Tag, and the directives collected earlier stay: reading
  // headers into the same outcome hop after hop does not lose them.
  EXPECT_EQ(o.x_robots_tag, "noindex, nofollow");
  EXPECT_FALSE(o.content_type.has_value());
  EXPECT_FALSE(o.retry_after.has_value());
  EXPECT_EQ(o.content_security_policy, "a");

  // A number has to be a whole, non-negative one that fits 64 bits; anything else leaves the field
  // empty, as the date above did.
  for (const auto& [value, expected] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
           {"120", 120}, {"-1", std::nullopt}, {"99999999999999999999999", std::nullopt}, {"1.5", std::nullopt}}) {
    ResponseHead h;
    h.headers = {{"Retry-After", value}};
    // A fresh outcome for each value, so nothing can be left over from the one before.
    FetchOutcome r;
    read_headers(h, r);
    EXPECT_EQ(r.retry_after, expected) << value;
  }
}

TEST(DescribeErrorTest, ShortensLongTexts) {
  // The limit is 240 bytes of text, and the three-byte ellipsis comes on top of it.
  EXPECT_EQ(describe_error_str(std::string(300, 'a')), std::string(240, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(describe_error_str("  short \n"), "short");
  // Byte 240 inside a two-byte character: cut before it.
  const std::string text = std::string(239, 'a') + "\xC3\xA9" + std::string(20, 'b');
  // The text has 239 + 2 + 20 = 261 bytes. A cut at 240 would keep half of the two-byte character,
  // so it moves back to 239 and the result stays valid UTF-8.
  EXPECT_EQ(describe_error_str(text), std::string(239, 'a') + "\xE2\x80\xA6");
  // For time-outs, body errors and DNS failures the class decides the text and the detail is
  // dropped, so even a lookup that timed out reads as an unresolved host. Only TLS failures pass
  // their detail on.
  EXPECT_EQ(describe_error({http_client::ErrorClass::timeout, "x"}), "Timeout");
  EXPECT_EQ(describe_error({http_client::ErrorClass::body, "x"}), "Malformed response body");
  EXPECT_EQ(describe_error({http_client::ErrorClass::dns, "Resolving timed out after 10009 milliseconds"}),
            "could not resolve host");
  EXPECT_EQ(describe_error({http_client::ErrorClass::dns, "Could not resolve host: a.invalid", true, true,
                            "http://a.invalid/robots.txt"}),
            "could not resolve host (first seen at http://a.invalid/robots.txt)");
  EXPECT_EQ(describe_error({http_client::ErrorClass::tls, "SSL certificate problem: self-signed certificate"}),
            "TLS handshake failed: SSL certificate problem: self-signed certificate");
}

}  // namespace
}  // namespace pagewick_core::crawler::fetcher

namespace pagewick_core::crawler::fetcher {
namespace {

TEST(FetcherConfigTest, SettingsComeFromTheCompiledConfiguration) {
  config::CrawlConfig c;
  c.start_urls = {"https://shop.example.test/blog/", "https://other.test/"};
  // The scope limits paths, but the internal check made from this configuration goes by host
  // alone, as /login below shows.
  c.scope = config::Scope::PathPrefix;
  c.cookies = {{"sid", "1", std::nullopt}, {"x", "2", std::string("cdn.test")}};
  c.auth = config::BasicAuth{"u", "p"};
  c.store_html = config::HtmlStorage::Raw;
  c.user_agent = {config::UserAgent::Preset::Bingbot, ""};
  auto compiled = c.compile();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().chain();
  const Settings s = settings_from(*compiled);
  EXPECT_EQ(s.user_agent, "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)");
  EXPECT_EQ(s.first_start_host, "shop.example.test");  // a cookie without domain goes there only
  EXPECT_TRUE(s.store_html_raw);
  ASSERT_TRUE(s.auth.has_value());
  // The Base64 form of "u:p".
  EXPECT_EQ(basic_auth_value(*s.auth), "Basic dTpw");
  struct Case {
    const char* url;
    bool internal;
  };
  // Both start URLs make their host internal, on any path and under either scheme: other.test was
  // given with https and is matched with http. A parent domain does not count, nor does a host
  // that is merely named as a cookie's domain.
  for (const auto& [u, internal] : std::vector<Case>{{"https://shop.example.test/blog/a", true},
                                                     {"https://shop.example.test/login", true},
                                                     {"http://other.test/x", true},
                                                     {"https://example.test/blog/a", false},
                                                     {"https://cdn.test/", false}}) {
    EXPECT_EQ(s.is_internal_host(parse_url(u)), internal) << u;
  }
  // The custom preset takes its text from the configuration word for word, while a
  // default-constructed UserAgent gives the crawler's own name.
  config::UserAgent custom{config::UserAgent::Preset::Custom, "MyBot/1.0"};
  EXPECT_EQ(user_agent_text(custom), "MyBot/1.0");
  EXPECT_TRUE(user_agent_text({}).starts_with("Pagewick/0.1.0 (+https://"));
}

}  // namespace
}  // namespace pagewick_core::crawler::fetcher
