#pragma once
// An HTTP/1.1 server on 127.0.0.1 for tests and benchmarks. Each route answers
// with a script (status, headers, body, and how to send them: delayed,
// trickled, chunked, compressed, cut off mid-body, or exact raw bytes), a
// sequence of scripts, or a handler; every request is logged for assertions.
//
//   TestServer server;
//   server.on("/a", Response::redirect(301, "/b"));
//   server.on("/b", Response{.headers = {{"Content-Type", "text/html"}},
//                            .body = "<p>hi</p>", .encoding = Encoding::gzip});
//   server.on("/busy", {Response{.status = 429}, Response{.status = 429}, Response::html("ok")});
//   fetch(server.url("/a"));
//   EXPECT_EQ(server.count("/b"), 1u);
//
// It speaks the protocol itself (rather than through an HTTP library) so the
// bytes on the wire are exactly the script's: no compression of its own, no
// added headers beyond framing, and real FIN or RST where a script ends early.
//
// Thread-safe: routes may be added and the log read while requests are served
// on the server's threads. The constructor throws std::system_error when the
// socket cannot be set up; the destructor stops every thread, cutting short
// delays and open connections (a handler still running is waited for).

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pagewick_test {

// Header fields in order; names compare without case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of the named header, if any.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

enum class Encoding { identity, gzip, deflate, brotli };

// The bytes of `data` in that encoding ("deflate" is the zlib format HTTP uses).
// For hostile bodies (bombs, truncated streams) build them with this and send
// them as a plain body with your own Content-Encoding header.
std::string compress(Encoding encoding, std::string_view data);

// How a response ends before its declared body is complete.
enum class Cut {
  none,
  close,  // FIN: an orderly close
  reset,  // RST: the connection is reset
};

// One answer. Framing headers the script leaves out are added: Content-Length
// (or Transfer-Encoding when chunked), Content-Encoding when `encoding` is set,
// and Connection: close when the server will close. A HEAD request gets the
// headers only.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  Encoding encoding = Encoding::identity;  // compresses `body` on sending
  bool chunked = false;                    // chunked framing instead of Content-Length
  std::int64_t delay_ms = 0;               // before the status line
  std::size_t trickle_bytes = 0;           // > 0: send the body in pieces this large
  std::int64_t trickle_interval_ms = 0;    // pause between pieces (each piece is one chunk)
  Cut cut = Cut::none;                     // end the connection after the first
  std::size_t cut_after_bytes = 0;         // cut_after_bytes bytes of the (encoded) body
  bool close = false;                      // close the connection after this response
  // Exact bytes to send instead of all of the above except delay_ms and
  // trickling; the connection is closed afterwards ("" closes without a word).
  std::optional<std::string> raw;
  // With `raw`: after its bytes, these are sent again and again (a flood of
  // trailers, headers or body) until the peer goes away, the server stops or
  // `endless_limit_bytes` have gone out.
  std::string endless;
  std::uint64_t endless_limit_bytes = std::uint64_t{1} << 30;

  static Response html(std::string body, int status = 200);
  static Response redirect(int status, std::string location);
};

// A request as it arrived.
struct Request {
  std::string method;
  std::string target;  // path with query, as sent
  std::string path;    // target without the query
  Headers headers;
  std::string body;                               // chunked bodies are decoded
  std::chrono::steady_clock::time_point arrived;  // when its head was read
  int remote_port = 0;
  std::uint64_t connection = 0;  // 1, 2, …: the accepted connection that carried it

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// Computes an answer for anything a script cannot say. Runs on a server thread.
using Handler = std::function<Response(const Request&)>;

// Which requests a route answers. The most specific route wins: an exact path
// before a prefix, a longer prefix before a shorter one, a named method before
// any method. Registering the same route again replaces its script.
struct Route {
  std::string path;
  std::string method;   // empty: any method
  bool prefix = false;  // every path that starts with `path`
};

struct ServerOptions {
  std::size_t max_connections = 128;             // served at once; more wait to be accepted
  std::size_t max_request_body_bytes = 1 << 20;  // larger bodies get 413 and a close
  std::int64_t keep_alive_ms = 5000;             // an idle connection is closed after this
};

class TestServer {
 public:
  explicit TestServer(ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const;
  std::string base_url() const;                  // "http://127.0.0.1:PORT"
  std::string url(std::string_view path) const;  // base_url() + path

  void on(Route route, Handler handler);
  void on(Route route, Response response);
  // Answers the responses in turn; the last one answers every later request.
  void on(Route route, std::vector<Response> sequence);
  // A bare path: that exact path, any method. (Templates, so that a braced
  // `{.path = …, .method = …}` can only mean a Route.)
  template <typename Path>
  requires std::convertible_to<const Path&, std::string_view>
  void on(const Path& path, Handler handler) { on(exact(path), std::move(handler)); }
  template <typename Path>
  requires std::convertible_to<const Path&, std::string_view>
  void on(const Path& path, Response response) { on(exact(path), std::move(response)); }
  template <typename Path>
  requires std::convertible_to<const Path&, std::string_view>
  void on(const Path& path, std::vector<Response> sequence) {
    on(exact(path), std::move(sequence));
  }

  // Every logged request, in arrival order. Unrouted paths are logged and get
  // 404; malformed or oversized requests are answered and not logged.
  std::vector<Request> requests() const;
  // How many logged requests had this path (query ignored).
  std::size_t count(std::string_view path) const;
  void clear_log();

 private:
  static Route exact(std::string_view path) { return Route{std::string(path)}; }

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pagewick_test
