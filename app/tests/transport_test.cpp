// The transport against the real server on loopback: who gets in, what a
// command and a shell route answer, and that nothing runs for a refused call.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_process.h"
#include "ipc/auth.h"
#include "ipc/server.h"
#include "ipc/shell_routes.h"

namespace pagewick_app {
namespace {

using pagewick_app_test::raw_http;

// Drives an in-process server with hand-written HTTP/1.1 text, so that a header can be left out,
// doubled, or stretched at will. The fixture starts the server with a command handler that counts
// its runs and with this opener, which keeps URLs in a list instead of opening them; together they
// show whether a request had an effect, whatever its status says. Single requests go through
// raw_http, and tests that must hold a connection open use the Socket class. The server may call
// the opener off the test's thread, so both sides take `mu` around the list. The ShellRoutes and
// ProgramOpener tests need no server and call their subjects directly.
class RecordingOpener final : public platform::UrlOpener {
 public:
  pagewick_core::Status open(const std::string& url) override {
    std::lock_guard lock(mu);
    opened.push_back(url);
    return pagewick_core::ok();
  }
  std::mutex mu;
  std::vector<std::string> opened;
};

// The server is declared after the token, hub, opener and counter, so it is destroyed before them.
// Its options point into this object, and moving it above them would leave it running with
// dangling references.
class TransportTest : public testing::Test {
 protected:
  // An empty function stands for "no adjustment"; start tests it before calling.
  void SetUp() override { start({}); }

  // Can be called again inside a test to swap in a server with other limits. The old one goes
  // first, then port and host are renewed, so a test must open its sockets after the call, not
  // before. `adjust` runs last and can therefore override any option set here.
  void start(const std::function<void(ipc::ServerOptions&)>& adjust) {
    server.reset();
    ipc::ServerOptions options;
    options.token = token;
    options.commands = [this](const std::string& name, const std::string& body) {
      // Counted before the name is looked at, so an unknown command counts as a run too. A refused
      // request must be stopped before it reaches this handler to leave the count at 0.
      ++commands_run;
      // An empty body is echoed as null, since an empty reply would not be valid JSON.
      if (name == "echo") return ipc::IpcReply{200, "application/json", body.empty() ? "null" : body};
      if (name == "missing_thing") {
        return ipc::IpcReply{404, "application/json", R"({"code":"not_found","message":"that crawl is not open"})"};
      }
      return ipc::command_not_found(name);
    };
    options.opener = &opener;
    if (adjust) adjust(options);
    auto started = ipc::IpcServer::start(std::move(options), hub);
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    server = std::move(*started);
    port = server->port();
    host = "127.0.0.1:" + std::to_string(port);
  }

  // Made once per fixture, so a server restarted by start takes the same token.
  std::string token = ipc::make_token().value();
  ipc::EventHub hub;
  RecordingOpener opener;
  // Atomic because the handler adds to it while the test's thread reads and resets it.
  std::atomic<int> commands_run{0};
  std::unique_ptr<ipc::IpcServer> server;
  int port = 0;
  std::string host;
};

// nullptr: our own value; "": the header is left out; otherwise the header
// lines as written, with PORT and TOKEN filled in.
struct AccessCase {
  const char* name;
  const char* method;
  const char* path;
  const char* host;
  // Unlike host and origin, which are bare values, this is one or more whole header lines. That
  // lets a case send a Cookie instead, or append a second Host or Origin after a \r\n.
  const char* auth;
  const char* origin;
  // Whether the X-Pagewick header is sent.
  bool custom_ok;
  const char* body;
  int status;
  bool runs;  // whether the command or the opener may run
};

// The first row is the plain good request, with each header at its default; compare the others
// with it to see what they change. The open_https row has to stay last, because the check after
// the loop in AccessRules looks at what the last row left in the opener.
const AccessCase kAccessCases[] = {
    {"served", "POST", "/ipc/echo", nullptr, nullptr, nullptr, true, "{\"a\":1}", 200, true},
    {"bearer_scheme_any_case", "POST", "/ipc/echo", nullptr, "Authorization: bEaReR TOKEN", nullptr, true, "{}", 200,
     true},
    {"no_token", "POST", "/ipc/echo", nullptr, "", nullptr, true, "{}", 403, false},
    {"wrong_token", "POST", "/ipc/echo", nullptr, "Authorization: Bearer 0000", nullptr, true, "{}", 403, false},
    {"token_prefix", "POST", "/ipc/echo", nullptr, "Authorization: Bearer TOKEN0", nullptr, true, "{}", 403, false},
    {"basic_scheme", "POST", "/ipc/echo", nullptr, "Authorization: Basic TOKEN", nullptr, true, "{}", 403, false},
    {"cookie_only", "POST", "/ipc/echo", nullptr, "Cookie: pagewick_token=TOKEN", nullptr, true, "{}", 403, false},
    {"token_in_query", "POST", "/ipc/echo?t=TOKEN", nullptr, "", nullptr, true, "{}", 403, false},
    {"host_localhost", "POST", "/ipc/echo", "localhost:PORT", nullptr, nullptr, true, "{}", 403, false},
    {"host_rebinding_name", "POST", "/ipc/echo", "attacker.example:PORT", nullptr, nullptr, true, "{}", 403, false},
    {"host_without_port", "POST", "/ipc/echo", "127.0.0.1", nullptr, nullptr, true, "{}", 403, false},
    {"no_host", "POST", "/ipc/echo", "", nullptr, nullptr, true, "{}", 403, false},
    {"foreign_origin", "POST", "/ipc/echo", nullptr, nullptr, "http://attacker.example", true, "{}", 403, false},
    {"origin_localhost", "POST", "/ipc/echo", nullptr, nullptr, "http://localhost:PORT", true, "{}", 403, false},
    {"null_origin", "POST", "/ipc/echo", nullptr, nullptr, "null", true, "{}", 403, false},
    {"no_origin", "POST", "/ipc/echo", nullptr, nullptr, "", true, "{}", 403, false},
    {"no_custom_header", "POST", "/ipc/echo", nullptr, nullptr, nullptr, false, "{}", 403, false},
    // Ours first, then another: which one a check reads is left open, so neither is taken.
    {"two_hosts", "POST", "/ipc/echo", nullptr, "Authorization: Bearer TOKEN\r\nHost: attacker.example:PORT", nullptr,
     true, "{}", 400, false},
    {"two_hosts_same", "POST", "/ipc/echo", nullptr, "Authorization: Bearer TOKEN\r\nHost: 127.0.0.1:PORT", nullptr,
     true, "{}", 400, false},
    {"two_origins", "POST", "/ipc/echo", nullptr, "Authorization: Bearer TOKEN\r\nOrigin: http://attacker.example",
     nullptr, true, "{}", 400, false},
    {"two_hosts_on_page", "GET", "/", nullptr, "Host: attacker.example", nullptr, true, "", 400, false},
    {"get_on_ipc", "GET", "/ipc/echo", nullptr, nullptr, nullptr, true, "", 405, false},
    {"put_on_ipc", "PUT", "/ipc/echo", nullptr, nullptr, nullptr, true, "{}", 404, false},
    {"events_without_token", "GET", "/events", nullptr, "", nullptr, true, "", 403, false},
    {"events_with_cookie", "GET", "/events", nullptr, "Cookie: pagewick_token=TOKEN", nullptr, true, "", 403, false},
    {"events_token_in_query", "GET", "/events?t=TOKEN", nullptr, "", nullptr, true, "", 403, false},
    {"page_without_token", "GET", "/", nullptr, "", nullptr, true, "", 503, false},
    {"page_wrong_host", "GET", "/", "localhost:PORT", "", nullptr, true, "", 403, false},
    {"asset_wrong_host", "GET", "/assets/x.js", "localhost:PORT", nullptr, nullptr, true, "", 403, false},
    {"open_file_url", "POST", "/shell/open-url", nullptr, nullptr, nullptr, true, "{\"url\":\"file:///etc/passwd\"}",
     400, false},
    {"open_mailto", "POST", "/shell/open-url", nullptr, nullptr, nullptr, true, "{\"url\":\"mailto:a@b.test\"}", 400,
     false},
    {"open_javascript", "POST", "/shell/open-url", nullptr, nullptr, nullptr, true,
     "{\"url\":\"javascript:alert(1)\"}", 400, false},
    {"open_option_like", "POST", "/shell/open-url", nullptr, nullptr, nullptr, true, "{\"url\":\"--help\"}", 400,
     false},
    {"open_https_without_token", "POST", "/shell/open-url", nullptr, "", nullptr, true,
     "{\"url\":\"https://example.test/\"}", 403, false},
    {"open_https", "POST", "/shell/open-url", nullptr, nullptr, nullptr, true,
     "{\"url\":\"https://example.test/a b\"}", 200, true},
};

// Puts the running server's values into a case's text: with port 5000, "localhost:PORT" becomes
// "localhost:5000". PORT is replaced before TOKEN, so the inserted token is not itself searched
// for PORT.
std::string fill(std::string text, int port, const std::string& token) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"PORT", std::to_string(port)}, {"TOKEN", token}}) {
    // The search goes on behind the inserted value, so a value that held its own key could not
    // make this loop forever.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

TEST_F(TransportTest, AccessRules) {
  for (const AccessCase& c : kAccessCases) {
    SCOPED_TRACE(c.name);
    commands_run = 0;
    {
      // The lock is released at the end of this block, before the request goes out: open() takes
      // the same mutex, and holding it here would block the server while the test waits for its
      // answer.
      std::lock_guard lock(opener.mu);
      opener.opened.clear();
    }
    std::string request = std::string(c.method) + " " + fill(c.path, port, token) + " HTTP/1.1\r\n";
    const std::string h = c.host ? fill(c.host, port, token) : host;
    if (!h.empty()) request += "Host: " + h + "\r\n";
    // The default is a complete header line, to match the form of the table's auth column.
    const std::string auth = c.auth ? fill(c.auth, port, token) : "Authorization: Bearer " + token;
    if (!auth.empty()) request += auth + "\r\n";
    const std::string origin = c.origin ? fill(c.origin, port, token) : "http://" + host;
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    if (c.custom_ok) request += "X-Pagewick: 1\r\n";
    const std::string body = c.body;
    // A GET goes out without body headers; other methods state a length even when the body is
    // empty.
    if (std::string(c.method) != "GET") {
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "Connection: close\r\n\r\n" + body;
    const auto response = raw_http(port, request);
    EXPECT_EQ(response.status, c.status) << response.head << "\n" << response.body;
    EXPECT_EQ(response.head.find("Set-Cookie"), std::string::npos) << response.head;
    EXPECT_NE(response.head.find("\r\nX-Content-Type-Options: nosniff"), std::string::npos) << response.head;
    // Every path but the page at "/" must forbid caching, and that holds for refusals as well as
    // for served answers.
    if (std::string_view(c.path).rfind("/", 0) == 0 && std::string_view(c.path) != "/") {
      EXPECT_NE(response.head.find("\r\nCache-Control: no-store"), std::string::npos) << response.head;
    }
    std::lock_guard lock(opener.mu);
    // Commands leave their mark in the counter and open-url in the list, so one expression covers
    // both kinds of route.
    const bool ran = commands_run > 0 || !opener.opened.empty();
    EXPECT_EQ(ran, c.runs);
  }
  // The opener got the serialised URL, never the raw text.
  std::lock_guard lock(opener.mu);
  // The list is cleared before each row, so the single entry here is from the last one. Its space
  // has become %20.
  ASSERT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(opener.opened[0], "https://example.test/a%20b");
}

// Sends a request that passes the access checks and returns status and body as one string, such as
// "200 [2]", so one comparison covers both. `extra_headers` is spliced in right after the Origin
// value: it must begin with \r\n and must not end with one.
std::string post(int port, const std::string& host, const std::string& token, const std::string& path,
                 const std::string& body, std::string* head = nullptr, const std::string& extra_headers = "") {
  const auto r = raw_http(port, "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token +
                                    "\r\nOrigin: http://" + host + extra_headers +
                                    "\r\nX-Pagewick: 1\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  if (head) *head = r.head;
  return std::to_string(r.status) + " " + r.body;
}

// A raw loopback connection for the tests that hold connections open.
class Socket {
 public:
  // A failed connect does not throw; it leaves fd_ at -1, which ok() reports and the destructor
  // skips.
  explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes the descriptor, so a copy would close it twice. Tests that keep many
  // sockets hold them by unique_ptr.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // connection the peer has closed into an error return; without it SIGPIPE would end the
      // whole test process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives until the peer closes or `wait` passes without a byte.
  std::string read_all(std::chrono::milliseconds wait) {
    // `wait` starts afresh after every chunk, so it bounds the silence and not the total time. A
    // wait of 0 takes just what has already arrived.
    std::string all;
    while (true) {
      pollfd pfd{fd_, POLLIN, 0};
      // Silence or a poll error returns what was gathered without marking the connection closed.
      if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return all;
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 is an orderly close and a negative result an error such as a reset; both count as closed
      // by the peer.
      if (n <= 0) {
        closed_ = true;
        return all;
      }
      all.append(buf, static_cast<std::size_t>(n));
    }
  }
  // What arrives until `marker` is among it, the peer closes, or `wait` passes.
  std::string read_until(std::string_view marker, std::chrono::milliseconds wait) {
    // The marker is looked for in everything gathered so far, so one split over two chunks is
    // still found. The result may run on past the marker.
    std::string all;
    const auto deadline = pagewick_app_test::Clock::now() + wait;
    while (all.find(marker) == std::string::npos && !closed_ && pagewick_app_test::Clock::now() < deadline) {
      all += read_all(std::chrono::milliseconds(50));
    }
    return all;
  }
  // Whether the peer closed within `wait` (reading and dropping what comes).
  bool closed_within(std::chrono::milliseconds wait) {
    // Returns at once if an earlier read already met the close, because closed_ is never cleared.
    const auto deadline = pagewick_app_test::Clock::now() + wait;
    while (!closed_ && pagewick_app_test::Clock::now() < deadline) read_all(std::chrono::milliseconds(100));
    return closed_;
  }

 private:
  int fd_;
  // Set by read_all alone, so a close goes unnoticed until something reads.
  bool closed_ = false;
};

TEST_F(TransportTest, HeaderBlockIsBoundedBeforeAnyCheck) {
  // Too many lines, too many bytes, and a flood that never ends: 431 or a
  // closed connection, never a server that keeps reading.
  struct Case {
    const char* name;
    int lines;
    std::size_t line_bytes;
  };
  // The first case sends 150 lines of at most 26 bytes, under 4 KB in all and less than the single
  // 8000-byte header accepted at the end, so it can fail only on the number of lines. The second
  // sends 20 lines of about 4 KB, some 80 KB, to fail on size. The third would come to about 320
  // MB if it were read to its end.
  for (const Case c : {Case{"lines", 150, 10}, Case{"bytes", 20, 4000}, Case{"flood", 40000, 8000}}) {
    SCOPED_TRACE(c.name);
    Socket sock(port);
    ASSERT_TRUE(sock.ok());
    std::string head = "POST /ipc/echo HTTP/1.1\r\nHost: " + host + "\r\n";
    bool sent_all = sock.send(head);
    std::string answer;
    for (int i = 0; i < c.lines && sent_all; ++i) {
      sent_all = sock.send("X-Filler-" + std::to_string(i) + ": " + std::string(c.line_bytes, 'a') + "\r\n");
      // Looks for an early answer while still sending. A server that closes with unread input can
      // cause a reset, and an answer not yet read may be lost with it.
      if (i % 64 == 0) answer += sock.read_all(std::chrono::milliseconds(0));
      if (!answer.empty()) break;
    }
    // The head is completed only if nothing has come back yet.
    if (sent_all && answer.empty()) sock.send("Content-Length: 0\r\n\r\n");
    answer += sock.read_all(std::chrono::milliseconds(2000));
    // The code asks for both: an answer that starts with 431, and then a close.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431") << answer.substr(0, 200);
    EXPECT_TRUE(sock.closed_within(std::chrono::seconds(10)));
  }
  // Checked before the ordinary request below, which does run a command.
  EXPECT_EQ(commands_run, 0);
  // A head of ordinary size still goes through.
  EXPECT_EQ(post(port, host, token, "/ipc/echo", "[1]", nullptr, std::string("\r\nX-Big: ") + std::string(8000, 'b')),
            "200 [1]");
}

TEST_F(TransportTest, SlowAndIdleConnectionsAreClosedAndNeverStarveTheTokenHolder) {
  // Small limits keep the test short: a head is due within one second, and 64 sockets are enough
  // to exceed the connection bound fourfold.
  start([](ipc::ServerOptions& o) {
    o.head_timeout = std::chrono::milliseconds(1000);
    o.max_connections = 16;
    o.threads = 4;
  });
  // A head trickling a byte every 200 ms is closed although bytes keep
  // coming: its whole head is due within the head time-out.
  Socket slow(port);
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: "));
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {  // 20 s at most
    // The result is ignored, since the server may close at any moment. With up to 200 ms a round
    // and a one-second limit, the close is due after about five rounds.
    slow.send("a");
    closed = slow.closed_within(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(closed);

  // Four times the connection bound held idle, plus trickling heads: the
  // token holder's calls are answered all the same.
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<Socket>(port));
    // Every fourth socket, 16 in all, sends a head without its closing blank line; the other 48
    // send nothing.
    if (i % 4 == 0) idle.back()->send("POST /ipc/echo HTTP/1.1\r\nHost: " + host + "\r\n");
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post(port, host, token, "/ipc/echo", "[2]"), "200 [2]");
  // The oldest idle ones made room.
  EXPECT_TRUE(idle.front()->closed_within(std::chrono::seconds(10)));
}

TEST_F(TransportTest, EventStreamSlotsAreTakenOnlyByTheTokenHolderAndFreedWhenItLeaves) {
  // Carries the right token, but in a cookie. Neither request has an Origin or X-Pagewick header:
  // the event stream is granted on Host and bearer token.
  const std::string refused = "GET /events HTTP/1.1\r\nHost: " + host + "\r\nCookie: pagewick_token=" + token + "\r\n\r\n";
  const std::string allowed = "GET /events HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  // Refused requests kept open take no slot.
  std::vector<std::unique_ptr<Socket>> strangers;
  // Twice the number of slots, all kept open, so if a refusal held a slot the loop below could not
  // fill every one.
  for (int i = 0; i < 2 * ipc::EventHub::kMaxStreams; ++i) {
    strangers.push_back(std::make_unique<Socket>(port));
    strangers.back()->send(refused);
    EXPECT_EQ(strangers.back()->read_until("forbidden", std::chrono::seconds(10)).substr(0, 12), "HTTP/1.1 403");
  }
  std::vector<std::unique_ptr<Socket>> streams;
  for (int i = 0; i < ipc::EventHub::kMaxStreams; ++i) {
    streams.push_back(std::make_unique<Socket>(port));
    streams.back()->send(allowed);
    // Waiting for the greeting makes sure this stream holds its slot before the next one asks.
    const std::string head = streams.back()->read_until(": connected\n\n", std::chrono::seconds(10));
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200") << i;
    EXPECT_NE(head.find(": connected"), std::string::npos);
  }
  Socket extra(port);
  extra.send(allowed);
  EXPECT_EQ(extra.read_until("too many", std::chrono::seconds(10)).substr(0, 12), "HTTP/1.1 503");

  // A client that goes away gives its slot back while its stream is idle.
  streams.front().reset();
  std::string got;
  // The server may take a while to notice the departure, so the request is repeated, each time on
  // a new connection because a refused one has already had its answer.
  for (int i = 0; i < 50 && got.substr(0, 12) != "HTTP/1.1 200"; ++i) {  // 25 s at most
    Socket again(port);
    again.send(allowed);
    got = again.read_until("\r\n\r\n", std::chrono::milliseconds(2000));
    if (got.substr(0, 12) == "HTTP/1.1 200") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200");

  // The streams still carry events.
  hub.publish("crawl://stage", R"({"handle":"crawl-1"})");
  // The marker is the end of the payload plus the blank line that ends an event, so the whole
  // frame has been read before it is compared.
  const std::string frame = streams.back()->read_until("crawl-1\"}\n\n", std::chrono::seconds(10));
  EXPECT_NE(frame.find("event: crawl://stage\ndata: {\"handle\":\"crawl-1\"}"), std::string::npos) << frame;
}

TEST(LogText, ControlCharactersAreEscapedAndLongTextCut) {
  // An unescaped line break would let a request path write a log line of its own, here one that
  // looks like the ready line. The backslash is escaped too, so a literal "\x0a" in the input
  // cannot be mistaken for an escaped line break.
  EXPECT_EQ(ipc::escape_for_log("/a\nPagewick is ready at http://x/\r\x7f\\", 100),
            "/a\\x0aPagewick is ready at http://x/\\x0d\\x7f\\x5c");
  // The limit counts the kept text and not the ellipsis added after it.
  EXPECT_EQ(ipc::escape_for_log(std::string(300, 'a'), 10), std::string(10, 'a') + "…");
  // Bytes of a multi-byte UTF-8 character are not control characters and pass unchanged.
  EXPECT_EQ(ipc::escape_for_log("caf\xc3\xa9", 100), "caf\xc3\xa9");
}


TEST_F(TransportTest, CommandAnswersKeepStatusTypeAndBody) {
  std::string head;
  EXPECT_EQ(post(port, host, token, "/ipc/echo", "", &head), "200 null");
  EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(post(port, host, token, "/ipc/missing_thing", "{}", &head),
            R"(404 {"code":"not_found","message":"that crawl is not open"})");
  // An unknown command is answered in plain text, unlike a command's own failure above, whose JSON
  // body and 404 come through as the handler gave them.
  EXPECT_EQ(post(port, host, token, "/ipc/no_such_command", "{}", &head), "400 Command no_such_command not found");
  EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);

  // Over loopback an answer is never compressed, even for a client that takes
  // every coding: compressing a grid page cost more than the query itself.
  const std::string big = "[\"" + std::string(64 * 1024, 'a') + "\"]";
  // The body is over 64 KB of one letter, so a server that compressed large answers would do so
  // here.
  EXPECT_EQ(post(port, host, token, "/ipc/echo", big, &head, "\r\nAccept-Encoding: gzip, deflate, br"), "200 " + big);
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
}

// The fixture gives the server an opener but no dialogs, and each dialog route must then say so
// with a 501.
TEST_F(TransportTest, DialogsWithoutDisplayAnswerNotAvailable) {
  for (const char* route : {"/shell/dialog/save", "/shell/dialog/open", "/shell/dialog/message"}) {
    std::string head;
    EXPECT_EQ(post(port, host, token, route, R"({"title":"x"})", &head), "501 not available without a display")
        << route;
    EXPECT_NE(head.find("text/plain"), std::string::npos);
  }
  // The file-system facility grants nothing: there is no route to reach it.
  EXPECT_EQ(post(port, host, token, "/shell/fs/read", R"({"path":"/etc/passwd"})").substr(0, 3), "404");
}

// Dialog answers as the UI reads them: a path, an array when multiple, null when cancelled.
class ScriptedDialogs final : public platform::Dialogs {
 public:
  std::vector<std::string> choose_files(const platform::FileDialog& dialog) override {
    // Keeps the request as parsed, so a test can check how the JSON fields were mapped.
    last = dialog;
    return answer;
  }
  void show_message(const std::string& title, const std::string& message, platform::MessageKind kind) override {
    // The kind is recorded as its enum number, so reordering MessageKind changes the expected
    // text.
    message_seen = title + "|" + message + "|" + std::to_string(static_cast<int>(kind));
  }
  std::vector<std::string> answer;
  platform::FileDialog last;
  std::string message_seen;
};

TEST(ShellRoutes, DialogRequestsAndAnswers) {
  ScriptedDialogs dialogs;
  dialogs.answer = {"/tmp/a.crawl"};
  // Calls the route function without HTTP or token. The opener is null because dialog routes have
  // no use for it.
  auto reply = ipc::shell_request(
      "dialog/save", R"({"title":"Save","defaultPath":"/tmp/x.crawl","filters":[{"name":"Crawl","extensions":["crawl"]}]})",
      &dialogs, nullptr);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"("/tmp/a.crawl")");
  EXPECT_EQ(dialogs.last.mode, platform::FileDialog::Mode::save);
  EXPECT_EQ(dialogs.last.default_path, "/tmp/x.crawl");
  ASSERT_EQ(dialogs.last.filters.size(), 1u);
  EXPECT_EQ(dialogs.last.filters[0].extensions, std::vector<std::string>{"crawl"});

  dialogs.answer = {"/a", "/b"};
  reply = ipc::shell_request("dialog/open", R"({"multiple":true,"directory":false})", &dialogs, nullptr);
  EXPECT_EQ(reply.body, R"(["/a","/b"])");
  // An empty list is how a dialog reports a cancel.
  dialogs.answer = {};
  reply = ipc::shell_request("dialog/open", R"({"directory":true})", &dialogs, nullptr);
  EXPECT_EQ(reply.body, "null");
  EXPECT_TRUE(dialogs.last.directory);
  reply = ipc::shell_request("dialog/message", R"({"title":"T","message":"M","kind":"warning"})", &dialogs, nullptr);
  EXPECT_EQ(reply.body, "null");
  EXPECT_EQ(dialogs.message_seen, "T|M|1");
  // A path that is not UTF-8 is shown with replacement characters, not a crash.
  dialogs.answer = {"/tmp/\xff.crawl"};
  // An empty object is enough, as every field is optional. The byte 0xFF occurs in no UTF-8 text
  // and comes out as EF BF BD, the encoding of U+FFFD.
  reply = ipc::shell_request("dialog/open", "{}", &dialogs, nullptr);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "\"/tmp/\xEF\xBF\xBD.crawl\"");
  // Valid JSON, but not an object, so it is refused with a 400.
  reply = ipc::shell_request("dialog/open", "[1,2]", &dialogs, nullptr);
  EXPECT_EQ(reply.status, 400);
}

TEST(ProgramOpener, RunsTheProgramWithTheUrlAsItsOneArgument) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char dir_template[] = "/tmp/pw-opener-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string script = dir + "/fake-open";
  const std::string out = dir + "/args";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The script writes its argument count and first argument to a temporary file and then renames
    // it, so the loop below sees either no file or a complete one.
    std::fprintf(f, "#!/bin/sh\nprintf '%%s\\n' \"$#\" \"$1\" > %s.tmp && mv %s.tmp %s\n", out.c_str(), out.c_str(),
                 out.c_str());
    // Closed before the script is run, since Linux refuses to execute a file that is still open
    // for writing.
    std::fclose(f);
    ::chmod(script.c_str(), 0755);
  }
  platform::ProgramOpener opener(script);
  // Holds shell syntax on purpose: if a shell read the URL, the $(...) would be replaced and the ;
  // would end the command, and the recorded text would differ.
  const std::string url = "https://example.test/?q=$(touch /tmp/pw-pwned);x";
  ASSERT_TRUE(opener.open(url).has_value());
  std::string text;
  const auto deadline = pagewick_app_test::Clock::now() + std::chrono::seconds(30);
  // The program's output is waited for separately, as a successful open need not mean that the
  // program has finished.
  while (pagewick_app_test::Clock::now() < deadline) {
    if (FILE* f = std::fopen(out.c_str(), "r")) {
      char buf[512] = {};
      text = std::string(buf, std::fread(buf, 1, sizeof buf - 1, f));
      std::fclose(f);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The leading 1 is the argument count, which shows that the URL was not split.
  EXPECT_EQ(text, "1\n" + url + "\n");

  platform::ProgramOpener missing(dir + "/no-such-program");
  // A program that cannot be started must be reported by open itself.
  EXPECT_FALSE(missing.open(url).has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pagewick_app
