/*
 * Drives TestServer over real connections with libcurl and checks both ends: what the client
 * received and what the server logged. The tests script routes with on(), send requests through
 * Client::fetch, which turns a Fetch into libcurl options and returns a Fetched, then look at that
 * result, at requests() or at the time taken. A route has to be set before the fetch that needs
 * it, and clear_log() keeps earlier requests out of later checks. A Client holds one curl handle,
 * so using one client or several decides whether connections can be shared.
 */
#include "support/test_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pagewick_test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct CurlCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one request should look like; the defaults give a plain GET. The tests fill it with
// designated initializers, which C++ accepts only in declaration order, so moving a field can
// break them.
struct Fetch {
  std::string method;  // empty: GET, or POST when there is a body
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  bool decode = false;               // offer and decode every encoding libcurl knows
  bool follow = false;
  // Limits the whole transfer, so a stalled response ends as CURLE_OPERATION_TIMEDOUT instead of
  // hanging the test.
  long timeout_ms = 2000;
};

// The callbacks fill body, writes and headers during the transfer; fetch adds the rest after it. A
// failed transfer keeps the body bytes that did arrive, which BrokenResponsesFailTheClient counts.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  Headers headers;         // of the last response
  std::size_t writes = 0;  // how many pieces the body arrived in
  milliseconds elapsed{};
};

// One easy handle: its connection cache lets consecutive fetches share a connection.
class Client {
 public:
  Client() : h_(curl_easy_init()) {}

  // Sets the handle up from f, runs the transfer to its end and returns what the callbacks
  // gathered. curl_easy_reset clears the options but keeps live connections, so nothing set for
  // one fetch carries over to the next while the connection can still be reused. The pointers
  // given to libcurl refer to url, f, list and out, which all live until curl_easy_perform
  // returns.
  Fetched fetch(const std::string& url, const Fetch& f = {}) {
    CURL* h = h_.get();
    curl_easy_reset(h);
    Fetched out;
    std::unique_ptr<curl_slist, SlistFree> list;
    // curl_slist_append takes the old head and returns the list's head, so ownership is released
    // for the call and taken back with the result. libcurl does not copy the list, hence it has to
    // outlive the transfer.
    for (const auto& line : f.headers) list.reset(curl_slist_append(list.release(), line.c_str()));
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, f.timeout_ms);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, f.follow ? 1L : 0L);
    // Without this option libcurl hands over the body still compressed, which the raw comparison
    // in EncodingTest needs.
    if (f.decode) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (!f.body.empty()) {
      // Setting the fields makes the request a POST. libcurl keeps the pointer without copying,
      // and the explicit size below lets a body contain NUL bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, f.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(f.body.size()));
    }
    if (f.method == "HEAD") {
      // HEAD sent as a mere custom method would leave libcurl waiting for the body that
      // Content-Length announces.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (!f.method.empty()) {
      // Replaces just the method word: a PUT with a body still sends the body set above, and a
      // POST without one goes out with no body.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, f.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    // The unary plus turns the lambda into a plain function pointer, as a closure object cannot go
    // through the variadic curl_easy_setopt. libcurl passes 1 as the unnamed size, so n is the
    // number of bytes.
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* ud) {
          auto* o = static_cast<Fetched*>(ud);
          o->body.append(p, n);
          ++o->writes;
          // Any other count would make libcurl abort the transfer with a write error.
          return n;
        });
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &out);
    curl_easy_setopt(
        h, CURLOPT_HEADERFUNCTION, +[](char* p, size_t, size_t n, void* ud) {
          auto* o = static_cast<Fetched*>(ud);
          std::string_view line(p, n);
          // A status line opens a new response, so the headers of an earlier one are dropped.
          // After following /a to /b to /c, those of /c remain.
          if (line.starts_with("HTTP/")) o->headers.clear();
          auto colon = line.find(':');
          // The status line and the blank line that ends the headers have no colon and add no
          // entry.
          if (colon != std::string_view::npos) {
            // Splitting at the first colon leaves later ones in the value. Of "X-Method: PUT\r\n"
            // the loops below keep "PUT".
            auto value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
              value.remove_suffix(1);
            o->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
          }
          return n;
        });
    auto start = Clock::now();
    out.code = curl_easy_perform(h);
    // The cast rounds down to whole milliseconds: 40.9 ms reads as 40.
    out.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    // Stays 0 when no response status arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
  }

 private:
  // Owns the connection cache too, so destroying a Client closes its connections.
  std::unique_ptr<CURL, CurlCleanup> h_;
};

// Pins the matching rules: a route that names the method beats one that does not, the longer
// prefix beats the shorter, and setting the same route again replaces it. The query plays no part,
// but a trailing slash does: /a/ is not /a, and /files lies outside the prefix /files/.
TEST(TestServerTest, RoutesPickTheMostSpecificMatch) {
  TestServer server;
  server.on("/a", Response::html("exact"));
  server.on({.path = "/a", .method = "POST"}, Response::html("post"));
  server.on({.path = "/files/", .prefix = true}, Response::html("files"));
  server.on({.path = "/files/deep/", .prefix = true}, Response::html("deep"));
  server.on("/replaced", Response::html("old"));
  server.on("/replaced", Response::html("new"));

  struct Case {
    std::string method, target;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/a", 200, "exact"},           {"POST", "/a", 200, "post"},
      {"PUT", "/a", 200, "exact"},           {"GET", "/a?x=1", 200, "exact"},
      {"GET", "/a/", 404, "not found"},      {"GET", "/files/x", 200, "files"},
      {"GET", "/files/deep/y", 200, "deep"}, {"GET", "/files", 404, "not found"},
      {"GET", "/replaced", 200, "new"},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = client.fetch(server.url(c.target), {.method = c.method});
    // Stops the test here, as status and body say nothing useful after a failed transfer.
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(TestServerTest, LogRecordsWhatArrived) {
  TestServer server;
  server.on("/form", Response{.status = 204});
  Client client;
  auto before = Clock::now();
  // The body makes this a POST without naming a method. Its NUL shows that the body reaches the
  // log by length, not as a C string.
  auto r = client.fetch(server.url("/form?q=1&r=2"),
                        {.body = std::string("k=v\0w", 5), .headers = {"X-Probe: a b"}});
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  // No route matches, yet the request must still be logged.
  client.fetch(server.url("/other"));

  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  const Request& first = log[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/form?q=1&r=2");
  EXPECT_EQ(first.path, "/form");
  EXPECT_EQ(first.body, std::string("k=v\0w", 5));
  // Header names match in any case, and an absent header gives nullopt rather than an empty
  // string.
  EXPECT_EQ(first.header("x-probe"), "a b");
  EXPECT_EQ(first.header("X-PROBE"), "a b");
  EXPECT_EQ(first.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(first.header("X-Absent"), std::nullopt);
  EXPECT_GE(first.arrived, before);
  EXPECT_LE(first.arrived, log[1].arrived);
  EXPECT_GT(first.remote_port, 0);
  EXPECT_EQ(log[1].path, "/other");

  EXPECT_EQ(server.count("/form"), 1u);
  EXPECT_EQ(server.count("/form?q=1&r=2"), 0u);  // paths, not targets
  server.clear_log();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.count("/form"), 0u);
}

// Checks that the headers agree with the framing: Content-Length for a plain body,
// Transfer-Encoding for a chunked one, and not both. HEAD still announces 8 bytes although none
// follow.
TEST(TestServerTest, BodiesArriveFramedAsScripted) {
  const std::string text = "abcdefgh";
  struct Case {
    const char* name;
    Response response;
    std::string method;
    std::string body;  // as the client sees it
    std::optional<std::string> content_length, transfer_encoding;
    milliseconds at_least{0};
    std::size_t min_writes = 0;
  };
  // The time bounds come from the pauses between pieces. Eight bytes by 2 make 4 pieces and 3
  // pauses of 20 ms, so 60 ms; by 3 they make 3 pieces and 2 pauses, so 40 ms.
  const std::vector<Case> cases = {
      {"length", Response{.body = text}, "", text, "8", std::nullopt},
      {"chunked", Response{.body = text, .chunked = true}, "", text, std::nullopt, "chunked"},
      {"head", Response{.body = text}, "HEAD", "", "8", std::nullopt},
      {"delayed", Response{.body = text, .delay_ms = 40}, "", text, "8", std::nullopt,
       milliseconds(40)},
      {"trickled", Response{.body = text, .trickle_bytes = 2, .trickle_interval_ms = 20}, "", text,
       "8", std::nullopt, milliseconds(60), 2},
      {"trickled-chunks",
       Response{.body = text, .chunked = true, .trickle_bytes = 3, .trickle_interval_ms = 20}, "",
       text, std::nullopt, "chunked", milliseconds(40), 2},
  };
  TestServer server;
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/" + std::string(c.name);
    server.on(path, c.response);
    auto r = client.fetch(server.url(path), {.method = c.method});
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(find_header(r.headers, "Content-Length"), c.content_length);
    EXPECT_EQ(find_header(r.headers, "Transfer-Encoding"), c.transfer_encoding);
    // Lower bounds, because a busy machine adds time and the client may read several pieces in one
    // go. That is why 4 pieces need to show up as just 2 writes.
    EXPECT_GE(r.elapsed, c.at_least);
    EXPECT_GE(r.writes, c.min_writes);
  }
}

// Pairs an encoding with the Content-Encoding token that must announce it, such as brotli with
// "br".
class EncodingTest : public testing::TestWithParam<std::pair<Encoding, std::string>> {};

// Needs a libcurl built with gzip, deflate and brotli support, since it does the decoding here.
TEST_P(EncodingTest, ClientDecodesWhatTheServerCompressed) {
  const auto& [encoding, token] = GetParam();
  std::string text;
  // Repetitive on purpose: the last check expects the compressed body to be shorter than the text.
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of a compressible page\n";
  TestServer server;
  server.on("/page", Response{.body = text, .encoding = encoding});
  server.on("/chunked",
            Response{.body = text, .encoding = encoding, .chunked = true, .trickle_bytes = 500});
  Client client;
  for (const char* path : {"/page", "/chunked"}) {
    SCOPED_TRACE(path);
    auto decoded = client.fetch(server.url(path), {.decode = true});
    ASSERT_EQ(decoded.code, CURLE_OK) << curl_easy_strerror(decoded.code);
    EXPECT_EQ(decoded.body, text);
    EXPECT_EQ(find_header(decoded.headers, "Content-Encoding"), token);
  }
  // Undecoded, the wire carries exactly the compressed bytes, whatever the client offers.
  auto raw = client.fetch(server.url("/page"), {.headers = {"Accept-Encoding: gzip, deflate, br"}});
  ASSERT_EQ(raw.code, CURLE_OK) << curl_easy_strerror(raw.code);
  // Equality holds only while compress gives the same bytes for the same text on every call.
  EXPECT_EQ(raw.body, compress(encoding, text));
  EXPECT_LT(raw.body.size(), text.size());
}

INSTANTIATE_TEST_SUITE_P(Encodings, EncodingTest,
                         testing::Values(std::pair{Encoding::gzip, std::string("gzip")},
                                         std::pair{Encoding::deflate, std::string("deflate")},
                                         std::pair{Encoding::brotli, std::string("br")}));

TEST(TestServerTest, PlainBodiesAreNeverCompressedBehindTheScript) {
  const std::string text(4000, 'a');
  // Twelve bytes are fewer than the 18 that gzip's header and trailer take, so this cannot be a
  // complete stream.
  const std::string truncated = compress(Encoding::gzip, text).substr(0, 12);
  TestServer server;
  server.on("/plain", Response::html(text));
  server.on("/truncated", Response{.headers = {{"Content-Encoding", "gzip"}}, .body = truncated});
  Client client;

  auto plain = client.fetch(server.url("/plain"), {.decode = true});
  ASSERT_EQ(plain.code, CURLE_OK);
  EXPECT_EQ(find_header(plain.headers, "Content-Encoding"), std::nullopt);
  EXPECT_EQ(find_header(plain.headers, "Content-Length"), "4000");

  // Fetched without decode, so that the scripted bytes themselves are compared.
  auto bytes = client.fetch(server.url("/truncated"));
  ASSERT_EQ(bytes.code, CURLE_OK);
  EXPECT_EQ(bytes.body, truncated);
  EXPECT_EQ(find_header(bytes.headers, "Content-Encoding"), "gzip");
}

TEST(TestServerTest, RedirectsLeadHopByHop) {
  TestServer server;
  // One Location is relative and the next absolute, so the client has to follow both forms.
  server.on("/a", Response::redirect(301, "/b"));
  server.on("/b", Response::redirect(308, server.url("/c")));
  server.on("/c", Response::html("end"));
  Client client;

  auto hop = client.fetch(server.url("/a"));
  ASSERT_EQ(hop.code, CURLE_OK);
  EXPECT_EQ(hop.status, 301);
  EXPECT_EQ(find_header(hop.headers, "Location"), "/b");

  // Drops the /a of the single hop, which would otherwise stand first in the paths compared below.
  server.clear_log();
  auto followed = client.fetch(server.url("/a"), {.follow = true});
  ASSERT_EQ(followed.code, CURLE_OK);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "end");
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST(TestServerTest, SequenceAnswersInTurnThenRepeatsTheLast) {
  TestServer server;
  const Response busy{.status = 429, .headers = {{"Retry-After", "1"}}};
  server.on("/storm", {busy, busy, busy, Response::html("ok")});
  Client client;
  std::vector<long> statuses;
  // Five fetches meet four scripted responses, so the fifth gets the last one again. Retry-After
  // is plain data here; fetch does not wait for it.
  for (int i = 0; i < 5; ++i) statuses.push_back(client.fetch(server.url("/storm")).status);
  EXPECT_EQ(statuses, (std::vector<long>{429, 429, 429, 200, 200}));
  EXPECT_EQ(server.count("/storm"), 5u);
}

TEST(TestServerTest, BrokenResponsesFailTheClient) {
  const std::string body(100, 'x');
  struct Case {
    const char* name;
    Response response;
    CURLcode expected;
    std::optional<std::size_t> received;  // body bytes the client got, where certain
  };
  // An early close leaves announced bytes missing (90 of 100) or the final chunk unsent, and
  // libcurl reports a partial file for both. A reset makes the read itself fail and can discard
  // bytes already sent, so no count is expected. "ZZ" is not a hexadecimal chunk size.
  const std::vector<Case> cases = {
      {"closed mid-body", Response{.body = body, .cut = Cut::close, .cut_after_bytes = 10},
       CURLE_PARTIAL_FILE, 10},
      {"closed mid-chunks",
       Response{.body = body,
                .chunked = true,
                .trickle_bytes = 5,
                .cut = Cut::close,
                .cut_after_bytes = 10},
       CURLE_PARTIAL_FILE, 10},
      {"reset mid-body",
       Response{.body = body,
                .trickle_bytes = 10,
                .trickle_interval_ms = 10,
                .cut = Cut::reset,
                .cut_after_bytes = 20},
       CURLE_RECV_ERROR, std::nullopt},
      {"broken chunk size",
       Response{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nabc\r\n"},
       CURLE_RECV_ERROR, 0},
      {"nothing at all", Response{.raw = ""}, CURLE_GOT_NOTHING, 0},
  };
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/broken", c.response);
    // A new client for each case, so no connection left by a broken response is reused.
    Client client;
    auto r = client.fetch(server.url("/broken"));
    EXPECT_EQ(r.code, c.expected) << curl_easy_strerror(r.code);
    if (c.received) {
      EXPECT_EQ(r.body.size(), *c.received);
    }
  }
}

// Five fetches use three connections: the first three share one, the fourth opens another after
// /last, and the second client has its own.
TEST(TestServerTest, ConnectionReuseShowsInTheLog) {
  TestServer server;
  server.on("/keep", Response::html("k"));
  server.on("/last", Response{.body = "l", .close = true});
  {
    Client client;
    for (const char* path : {"/keep", "/keep", "/last", "/keep"}) {
      ASSERT_EQ(client.fetch(server.url(path)).code, CURLE_OK) << path;
    }
  }
  Client other;
  ASSERT_EQ(other.fetch(server.url("/keep")).code, CURLE_OK);

  auto log = server.requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].connection, log[1].connection);
  // An equal client port confirms that both requests came over one socket.
  EXPECT_EQ(log[0].remote_port, log[1].remote_port);
  EXPECT_EQ(log[1].connection, log[2].connection);
  EXPECT_NE(log[2].connection, log[3].connection);  // the server closed after /last
  EXPECT_NE(log[3].connection, log[4].connection);  // another client, another connection
}

// A route can also be a callable that receives the logged form of the request, its target with the
// query included. An exception becomes a 500 whose body is the exception's message.
TEST(TestServerTest, HandlerComputesTheAnswer) {
  TestServer server;
  server.on("/echo", [](const Request& r) {
    return Response{
        .status = 201, .headers = {{"X-Method", r.method}}, .body = r.target + "|" + r.body};
  });
  server.on("/throws", [](const Request&) -> Response { throw std::runtime_error("no luck"); });
  Client client;

  auto echo = client.fetch(server.url("/echo?a=1"), {.method = "PUT", .body = "payload"});
  ASSERT_EQ(echo.code, CURLE_OK);
  EXPECT_EQ(echo.status, 201);
  EXPECT_EQ(echo.body, "/echo?a=1|payload");
  EXPECT_EQ(find_header(echo.headers, "x-method"), "PUT");

  auto thrown = client.fetch(server.url("/throws"));
  ASSERT_EQ(thrown.code, CURLE_OK);
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "no luck");
}

// With a limit of 16, bodies of 10 bytes pass and bodies of 17 get 413 and stay out of the log,
// whether their length is announced or they come in chunks.
TEST(TestServerTest, RequestBodiesAreBounded) {
  TestServer server({.max_request_body_bytes = 16});
  server.on("/up", [](const Request& r) { return Response{.body = r.body}; });
  struct Case {
    const char* name;
    std::string body;
    bool chunked;
    long status;
  };
  const std::vector<Case> cases = {
      {"fits", "0123456789", false, 200},
      {"fits chunked", "0123456789", true, 200},
      {"too large", std::string(17, 'x'), false, 413},
      {"too large chunked", std::string(17, 'x'), true, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_log();
    Client client;
    Fetch f{.body = c.body};
    // This header makes libcurl send the body in chunks without a Content-Length, so the server
    // cannot judge the size in advance.
    if (c.chunked) f.headers = {"Transfer-Encoding: chunked"};
    auto r = client.fetch(server.url("/up"), f);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
      ASSERT_EQ(server.requests().size(), 1u);
      EXPECT_EQ(server.requests()[0].body, c.body);
    } else {
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST(TestServerTest, ServesMoreClientsThanItsConnectionBound) {
  TestServer server({.max_connections = 2});
  server.on("/slow", Response{.body = "s", .delay_ms = 20});
  // Sized up front, as each thread writes to its own element by reference and growth would move
  // the elements.
  std::vector<Fetched> results(6);
  {
    // jthread joins on destruction, so the closing brace waits for every fetch before the results
    // are read.
    std::vector<std::jthread> clients;
    for (auto& result : results) {
      // The temporary Client dies with this statement and closes its connection, making room for a
      // client that waits.
      clients.emplace_back([&] { result = Client().fetch(server.url("/slow")); });
    }
  }
  for (const auto& r : results) {
    EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.body, "s");
  }
  auto log = server.requests();
  ASSERT_EQ(log.size(), 6u);
  std::set<std::uint64_t> connections;
  for (const auto& r : log) connections.insert(r.connection);
  EXPECT_EQ(connections.size(), 6u);
}

TEST(TestServerTest, StopsPromptlyWithWorkInFlight) {
  Client idle;  // keeps a connection open past the server's life
  Client waiting;
  // Held by pointer so that the test can destroy the server at a chosen moment and time it.
  auto server = std::make_unique<TestServer>();
  server->on("/quick", Response::html("q"));
  server->on("/stuck", Response{.body = "never", .delay_ms = 60'000});
  ASSERT_EQ(idle.fetch(server->url("/quick")).code, CURLE_OK);
  // The client gives up after 50 ms while the response's delay has nearly a minute left.
  auto r = waiting.fetch(server->url("/stuck"), {.timeout_ms = 50});
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);

  // Both the idle connection (kept 5 s) and the delay (60 s) must give way at once;
  // the bound only catches a hang.
  auto start = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace pagewick_test
