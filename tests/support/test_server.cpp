/*
 * Runs a small HTTP server on a loopback port whose answers the test scripts, including slow,
 * truncated, raw and endless ones. One thread accepts clients and starts a thread per connection,
 * which reads a request, logs it, picks a handler by route and sends what the handler returns,
 * looping while the connection may stay open. The test and the connection threads share the routes
 * and the log under one mutex; a second one guards the connection list and its count. Socket waits
 * also watch an eventfd, so destruction can interrupt them before it joins the threads.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace pagewick_test {
namespace {

// Limits a request head and, in a chunked body, the bytes that may pile up while a line's end is
// missing.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// A request under way, or a client reading a response, may stall this long.
constexpr int kIoTimeoutMs = 5000;

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can hold.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads errno, so call it before anything else can overwrite it.
std::system_error sys_error(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The swap hands the old descriptor to the moved-from object, which closes it. In listener_ =
  // Fd(::socket(...)) the temporary ends up with -1 and closes nothing, so the errno of a failed
  // socket() survives for sys_error.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// window_bits also selects the wrapper: up to 15 gives a zlib header, and adding 16 gives a gzip
// header instead.
std::string zlib_compress(std::string_view data, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Frees the deflate state on every way out, exceptions included.
  struct End {
    z_stream* zs;
    ~End() { deflateEnd(zs); }
  } end{&zs};
  std::string out;
  char buf[64 * 1024];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  std::size_t left = data.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // avail_in is 32 bits wide: feed large inputs in slices.
    if (zs.avail_in == 0 && left > 0) {
      zs.avail_in = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
      left -= zs.avail_in;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // left reaches 0 when the last slice is handed over, so that slice already goes in with
    // Z_FINISH. An input of 2.5 GiB takes slices of 1, 1 and 0.5 GiB, the third one finishing; an
    // empty input finishes at once and still yields a valid stream.
    rc = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    out.append(buf, sizeof buf - zs.avail_out);
  }
  return out;
}

std::string brotli_compress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t size = out.size();
  // Quality 5: the highest levels take seconds on the megabytes a bomb needs.
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("BrotliEncoderCompress failed");
  }
  out.resize(size);
  return out;
}

std::string_view encoding_token(Encoding e) {
  switch (e) {
    case Encoding::gzip: return "gzip";
    case Encoding::deflate: return "deflate";
    case Encoding::brotli: return "br";
    case Encoding::identity: break;
  }
  return "identity";
}

struct Parsed {
  Request request;
  bool keep_alive = true;
};

// closed also covers a timeout, a socket error and a stopping server, and ends the connection
// without an answer; bad is answered with 400 and too_large with 413.
enum class ReadFailure { none, closed, bad, too_large };

}  // namespace

// Returns a copy of the first match; later headers of the same name are ignored.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string compress(Encoding encoding, std::string_view data) {
  switch (encoding) {
    case Encoding::gzip: return zlib_compress(data, 15 + 16);
    // HTTP's deflate coding is the zlib format, not a bare deflate stream, hence 15 with its zlib
    // header.
    case Encoding::deflate: return zlib_compress(data, 15);
    case Encoding::brotli: return brotli_compress(data);
    case Encoding::identity: break;
  }
  return std::string(data);
}

Response Response::html(std::string body, int status) {
  return Response{.status = status,
                  .headers = {{"Content-Type", "text/html; charset=utf-8"}},
                  .body = std::move(body)};
}

Response Response::redirect(int status, std::string location) {
  return Response{.status = status, .headers = {{"Location", std::move(location)}}};
}

struct TestServer::Impl {
  explicit Impl(ServerOptions o);
  ~Impl();

  void accept_loop();
  void serve(Fd fd, std::uint64_t connection, int remote_port);

  // Socket waits that end early when the server stops.
  enum class Wait { ready, timeout, stopped };
  Wait wait_for(int fd, short events, int timeout_ms) const;
  bool pause_ms(std::int64_t ms) const;  // false when stopped
  bool send_all(int fd, std::string_view data) const;
  bool fill(int fd, std::string& in, int timeout_ms) const;  // reads more; false on close/stop

  ReadFailure read_request(int fd, std::string& in, Parsed& out) const;
  ReadFailure read_chunked_body(int fd, std::string& in, std::string& body) const;
  Handler find_handler(const Request& request) const;
  // Sends one answer; false when the connection must end.
  bool respond(int fd, const Request& request, bool keep_alive, const Response& r) const;
  void refuse(int fd, int status) const;

  // Const, so the threads read it without a lock.
  const ServerOptions options_;
  Fd listener_;
  Fd wake_;  // an eventfd, readable once the server stops
  int port_ = 0;
  std::atomic<bool> stopping_{false};

  // Held for short accesses to the routes and the log, not while a handler runs, and not together
  // with conn_mu_.
  mutable std::mutex mu_;
  std::vector<std::pair<Route, Handler>> routes_;  // guarded by mu_
  std::vector<Request> log_;                       // guarded by mu_

  struct Connection {
    std::thread thread;
    bool done = false;
  };
  std::mutex conn_mu_;
  std::condition_variable conn_cv_;
  // A list, because each thread keeps a reference to its own element, which must stay valid while
  // others are added or spliced out.
  std::list<Connection> connections_;  // guarded by conn_mu_
  std::size_t active_ = 0;             // guarded by conn_mu_

  std::thread acceptor_;  // last: started once everything above exists
};

TestServer::Impl::Impl(ServerOptions o) : options_(o) {
  listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener_.get() < 0) throw sys_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, so servers running at once don't collide;
  // getsockname below reads the choice.
  addr.sin_port = 0;
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw sys_error("bind 127.0.0.1:0");
  }
  if (::listen(listener_.get(), 512) != 0) throw sys_error("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw sys_error("getsockname");
  }
  port_ = ntohs(addr.sin_port);
  wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_.get() < 0) throw sys_error("eventfd");
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Blocks until every thread has ended. Waits on sockets and pauses are cut short, but a handler
// still running is waited for. The flag is set before the wake-ups, so whoever wakes sees it.
TestServer::Impl::~Impl() {
  stopping_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  conn_cv_.notify_all();
  acceptor_.join();
  // No new connection can appear now; the remaining ones see the wake fd.
  for (auto& c : connections_) c.thread.join();
}

// Waits for fd or the stop signal; a negative fd leaves just the stop signal to poll. Nothing
// reads the eventfd, so once written it stays readable and ends later waits too. Stopping outranks
// ready data. A hang-up on fd comes back as ready, and the caller's next send or recv reports it.
TestServer::Impl::Wait TestServer::Impl::wait_for(int fd, short events, int timeout_ms) const {
  pollfd fds[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
  const int nfds = fd >= 0 ? 2 : 1;
  pollfd* first = fd >= 0 ? fds : fds + 1;
  for (;;) {
    int rc = ::poll(first, nfds, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (stopping_ || fds[1].revents != 0) return Wait::stopped;
    if (rc == 0) return Wait::timeout;
    return Wait::ready;
  }
}

bool TestServer::Impl::pause_ms(std::int64_t ms) const {
  if (ms <= 0) return !stopping_;
  // With no socket to watch, a timeout means the full pause has passed, which is the success here.
  return wait_for(-1, 0, static_cast<int>(ms)) == Wait::timeout;
}

// Sends first and polls when the socket buffer is full, so the timeout applies to each stall and
// not to the whole transfer. MSG_NOSIGNAL turns a write to a closed peer into an error instead of
// a SIGPIPE, which would kill the test process.
bool TestServer::Impl::send_all(int fd, std::string_view data) const {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for(fd, POLLOUT, kIoTimeoutMs) != Wait::ready) return false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Appends what one recv delivers, at most 16 KiB, so callers loop until they have enough. A
// timeout counts as failure, like a close.
bool TestServer::Impl::fill(int fd, std::string& in, int timeout_ms) const {
  for (;;) {
    char buf[16 * 1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (wait_for(fd, POLLIN, timeout_ms) != Wait::ready) return false;
  }
}

void TestServer::Impl::accept_loop() {
  std::uint64_t next_connection = 0;
  for (;;) {
    // Ended connections are moved here under the lock and joined outside it, so a slow join
    // doesn't hold up other threads that need the lock.
    std::list<Connection> finished;
    {
      std::unique_lock lock(conn_mu_);
      // At max_connections the loop stops accepting; further clients wait in the listen backlog
      // until a connection ends and signals conn_cv_.
      conn_cv_.wait(lock, [&] { return stopping_ || active_ < options_.max_connections; });
      if (stopping_) return;
      for (auto it = connections_.begin(); it != connections_.end();) {
        // Taken before the splice, which moves the node into the other list and so changes its
        // successor.
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), connections_, it);
        it = next;
      }
    }
    for (auto& c : finished) c.thread.join();

    if (wait_for(listener_.get(), POLLIN, -1) == Wait::stopped) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // The listener is non-blocking because a client may vanish between poll and accept4, which
    // would otherwise block and miss a stop.
    Fd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                    SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.get() < 0) {
      // A client that gave up costs nothing; out of descriptors, back off
      // rather than spin on a listener that stays readable.
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) pause_ms(10);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::lock_guard lock(conn_mu_);
    auto& c = connections_.emplace_back();
    ++active_;
    // The thread owns the socket from here. serve() takes it by value, so it is closed before
    // active_ drops and another client gets the slot.
    c.thread = std::thread([this, &c, fd = std::move(fd), id = ++next_connection,
                            remote_port = static_cast<int>(ntohs(peer.sin_port))]() mutable {
      serve(std::move(fd), id, remote_port);
      std::lock_guard lock(conn_mu_);
      c.done = true;
      --active_;
      conn_cv_.notify_all();
    });
  }
}

// Decodes chunks from in into body, with pos as the cursor. Consumed bytes are erased once at the
// end, so the start of a following request stays in the buffer.
ReadFailure TestServer::Impl::read_chunked_body(int fd, std::string& in, std::string& body) const {
  std::size_t pos = 0;
  auto need = [&](std::size_t n) {
    while (in.size() < pos + n) {
      if (!fill(fd, in, kIoTimeoutMs)) return false;
    }
    return true;
  };
  // out points into in and is valid only until the next fill(), so callers must finish with it
  // before they read more.
  auto line = [&](std::string_view& out) {
    for (;;) {
      auto eol = in.find("\r\n", pos);
      if (eol != std::string::npos) {
        out = std::string_view(in).substr(pos, eol - pos);
        pos = eol + 2;
        return true;
      }
      if (in.size() - pos > kMaxHeadBytes || !fill(fd, in, kIoTimeoutMs)) return false;
    }
  };
  for (;;) {
    std::string_view size_line;
    if (!line(size_line)) return ReadFailure::closed;
    // Drops a chunk extension: "1a;x" leaves "1a", a size of 26.
    size_line = trim(size_line.substr(0, size_line.find(';')));
    std::size_t size = 0;
    auto [end, ec] =
        std::from_chars(size_line.data(), size_line.data() + size_line.size(), size, 16);
    if (ec != std::errc() || end != size_line.data() + size_line.size() || size_line.empty()) {
      return ReadFailure::bad;
    }
    // body stays within the limit, so the subtraction can't wrap. With a limit of 100 and 90 bytes
    // decoded, a chunk of 10 passes and one of 11 is refused before its data is awaited.
    if (size > options_.max_request_body_bytes - body.size()) return ReadFailure::too_large;
    if (size == 0) break;
    if (!need(size + 2)) return ReadFailure::closed;
    body.append(in, pos, size);
    if (in.compare(pos + size, 2, "\r\n") != 0) return ReadFailure::bad;
    pos += size + 2;
  }
  for (std::string_view trailer;;) {  // trailers are read and dropped
    if (!line(trailer)) return ReadFailure::closed;
    if (trailer.empty()) break;
  }
  in.erase(0, pos);
  return ReadFailure::none;
}

// in carries over between calls: bytes beyond this request stay there and begin the next one.
ReadFailure TestServer::Impl::read_request(int fd, std::string& in, Parsed& out) const {
  // The first byte of a request may take keep_alive_ms; the rest must follow promptly.
  std::size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kMaxHeadBytes) return ReadFailure::too_large;
    int timeout = in.empty() ? static_cast<int>(options_.keep_alive_ms) : kIoTimeoutMs;
    if (!fill(fd, in, timeout)) return ReadFailure::closed;
  }
  // The check in the loop stops a head that never ends; this one catches a head whose end came in
  // the same read that passed the limit.
  if (head_end > kMaxHeadBytes) return ReadFailure::too_large;
  Request& r = out.request;
  // Taken once the head is complete, so a slow body doesn't move it.
  r.arrived = std::chrono::steady_clock::now();
  std::string_view head = std::string_view(in).substr(0, head_end);
  auto first_eol = head.find("\r\n");
  std::string_view request_line = head.substr(0, first_eol);
  // The first and last spaces delimit the target, so "GET /a b HTTP/1.1" yields "/a b". In "GET /"
  // both searches find the same space and the line is bad.
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return ReadFailure::bad;
  r.method = std::string(request_line.substr(0, sp1));
  r.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = request_line.substr(sp2 + 1);
  if (r.method.empty() || r.target.empty() || !version.starts_with("HTTP/1.")) {
    return ReadFailure::bad;
  }
  r.path = r.target.substr(0, r.target.find('?'));

  std::string_view rest = first_eol == std::string_view::npos ? "" : head.substr(first_eol + 2);
  while (!rest.empty()) {
    auto eol = rest.find("\r\n");
    std::string_view field = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? "" : rest.substr(eol + 2);
    auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return ReadFailure::bad;
    r.headers.emplace_back(std::string(field.substr(0, colon)),
                           std::string(trim(field.substr(colon + 1))));
  }
  in.erase(0, head_end + 4);

  auto connection = r.header("Connection").value_or("");
  out.keep_alive =
      version == "HTTP/1.0" ? iequals(connection, "keep-alive") : !iequals(connection, "close");

  auto transfer = r.header("Transfer-Encoding");
  auto length_text = r.header("Content-Length");
  std::size_t length = 0;
  // Transfer-Encoding wins: when it is present, Content-Length isn't even parsed. Otherwise an
  // empty value or "12x" is bad, and a number too big for size_t is too large.
  if (!transfer && length_text) {
    auto [end, ec] =
        std::from_chars(length_text->data(), length_text->data() + length_text->size(), length);
    if (ec == std::errc::result_out_of_range) return ReadFailure::too_large;
    if (ec != std::errc() || end != length_text->data() + length_text->size()) {
      return ReadFailure::bad;
    }
    if (length > options_.max_request_body_bytes) return ReadFailure::too_large;
  }
  // If body bytes are already here, the client isn't waiting for permission. A declared length
  // over the limit was refused above, before the client is told to send.
  if (iequals(r.header("Expect").value_or(""), "100-continue") && in.empty()) {
    if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return ReadFailure::closed;
  }
  if (transfer) {
    if (!iequals(trim(*transfer), "chunked")) return ReadFailure::bad;
    return read_chunked_body(fd, in, r.body);
  }
  while (in.size() < length) {
    if (!fill(fd, in, kIoTimeoutMs)) return ReadFailure::closed;
  }
  r.body = in.substr(0, length);
  in.erase(0, length);
  return ReadFailure::none;
}

// Returns a copy, so the handler runs after mu_ is released: it may itself call on() or
// requests(), and a route replaced meanwhile doesn't affect it.
Handler TestServer::Impl::find_handler(const Request& request) const {
  std::lock_guard lock(mu_);
  const Handler* best = nullptr;
  // Exact paths rank above every prefix; then longer prefixes; a method breaks ties.
  std::size_t best_rank = 0;
  for (const auto& [route, handler] : routes_) {
    if (!route.method.empty() && route.method != request.method) continue;
    bool matches = route.prefix ? request.path.starts_with(route.path) : request.path == route.path;
    if (!matches) continue;
    // A prefix "/a" with a method ranks 2*2+2+1 = 7 and a prefix "/ab" without one 3*2+2 = 8, so
    // length beats method. The added 2 lets even an empty prefix beat the initial 0.
    std::size_t rank =
        (route.prefix ? route.path.size() * 2 : (1u << 30)) + 2 + (route.method.empty() ? 0 : 1);
    if (rank > best_rank) {
      best_rank = rank;
      best = &handler;
    }
  }
  if (best) return *best;
  return [](const Request&) { return Response{.status = 404, .body = "not found"}; };
}

// Best effort: the connection ends whether or not this is delivered.
void TestServer::Impl::refuse(int fd, int status) const {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(reason_phrase(status)) +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  send_all(fd, text);
}

// Plays the response in order: the delay, then either the raw bytes or head and body. True means
// the connection may take another request; false makes serve() return, which closes the socket.
bool TestServer::Impl::respond(int fd, const Request& request, bool keep_alive,
                               const Response& r) const {
  if (!pause_ms(r.delay_ms)) return false;

  // Pieces of at most `piece` bytes, with the trickle pause between them.
  auto send_pieces = [&](std::string_view data, bool as_chunks) {
    std::size_t piece =
        r.trickle_bytes > 0 ? r.trickle_bytes : std::max<std::size_t>(data.size(), 1);
    // Ten bytes with trickle_bytes 4 go out as 4, 4 and 2, with a pause before the second and the
    // third. Empty data sends nothing, so no zero-size chunk can end a chunked body early.
    for (std::size_t off = 0; off < data.size(); off += piece) {
      if (off > 0 && !pause_ms(r.trickle_interval_ms)) return false;
      std::string_view part = data.substr(off, piece);
      // Each piece becomes one chunk, so trickle_bytes also sets the chunk size; 26 bytes are
      // announced as "1a".
      if (as_chunks) {
        char size[32];
        auto [end, ec] = std::to_chars(size, size + sizeof size, part.size(), 16);
        std::string frame(size, end);
        frame += "\r\n";
        frame += part;
        frame += "\r\n";
        if (!send_all(fd, frame)) return false;
      } else if (!send_all(fd, part)) {
        return false;
      }
    }
    return true;
  };

  // Raw bytes replace status line, headers and body altogether, and the connection ends after
  // them.
  if (r.raw) {
    if (!send_pieces(*r.raw, false)) return false;
    // The limit is checked before each block and blocks go out whole: a limit of 100 with a
    // 64-byte block sends 128. stopping_ is tested here because send_all notices a stop only when
    // it has to wait.
    for (std::uint64_t sent = 0; !r.endless.empty() && sent < r.endless_limit_bytes && !stopping_;
         sent += r.endless.size()) {
      if (!send_all(fd, r.endless)) break;
    }
    return false;
  }

  // Compressed before the headers are built, because Content-Length must count the encoded bytes.
  const std::string body = compress(r.encoding, r.body);
  const bool bodiless_status =
      (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  const bool closing = r.close || r.cut != Cut::none || !keep_alive;
  Headers headers = r.headers;
  // A header the handler set itself wins, whatever its case, so a test can announce a false length
  // or encoding.
  auto add_missing = [&](std::string_view name, std::string value) {
    if (!find_header(headers, name)) headers.emplace_back(std::string(name), std::move(value));
  };
  if (r.encoding != Encoding::identity)
    add_missing("Content-Encoding", std::string(encoding_token(r.encoding)));
  if (r.chunked) {
    add_missing("Transfer-Encoding", "chunked");
  } else if (!bodiless_status) {
    add_missing("Content-Length", std::to_string(body.size()));
  }
  if (closing) add_missing("Connection", "close");

  std::string head =
      "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reason_phrase(r.status)) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  if (!send_all(fd, head)) return false;
  // HEAD gets the headers worked out for the full body, its length included, but no body; cuts and
  // trickling don't apply.
  if (request.method == "HEAD" || bodiless_status) return !closing;

  std::string_view payload = body;
  // The headers were built from the whole body, so with 100 bytes and cut_after_bytes 40 the
  // client is promised 100 and gets 40. A cut beyond the end sends everything.
  if (r.cut != Cut::none) payload = payload.substr(0, r.cut_after_bytes);
  if (!send_pieces(payload, r.chunked)) return false;
  if (r.cut == Cut::reset) {
    // A zero linger time makes close() send RST instead of FIN.
    linger lin{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
    return false;
  }
  if (r.cut == Cut::close) return false;
  // The zero chunk marks the end of the body. Cut responses have returned by now without it, so a
  // client can tell they are incomplete.
  if (r.chunked && !send_all(fd, "0\r\n\r\n")) return false;
  return !closing;
}

void TestServer::Impl::serve(Fd fd, std::uint64_t connection, int remote_port) {
  // Outlives a single request, so bytes read ahead are kept for the next.
  std::string in;
  while (!stopping_) {
    Parsed parsed;
    switch (read_request(fd.get(), in, parsed)) {
      case ReadFailure::none: break;
      case ReadFailure::closed: return;
      case ReadFailure::bad: return refuse(fd.get(), 400);
      case ReadFailure::too_large: return refuse(fd.get(), 413);
    }
    parsed.request.remote_port = remote_port;
    parsed.request.connection = connection;
    {
      std::lock_guard lock(mu_);
      // Logged before the handler runs, so a test that has its answer finds the request in the
      // log. Requests refused above don't appear.
      log_.push_back(parsed.request);
    }
    Response response;
    try {
      response = find_handler(parsed.request)(parsed.request);
    } catch (const std::exception& e) {
      // An exception leaving the thread function would end the process, so it becomes a 500 with
      // its message as the body.
      response = Response{.status = 500, .body = e.what(), .close = true};
    } catch (...) {
      response = Response{.status = 500, .body = "handler threw", .close = true};
    }
    if (!respond(fd.get(), parsed.request, parsed.keep_alive, response)) return;
  }
}

TestServer::TestServer(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
TestServer::~TestServer() = default;

int TestServer::port() const { return impl_->port_; }

std::string TestServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port_);
}

std::string TestServer::url(std::string_view path) const {
  std::string u = base_url();
  if (!path.starts_with('/')) u += '/';
  u += path;
  return u;
}

// An identical route gets the new handler in place, so a test can change an answer midway. This
// also keeps routes distinct, so two matching ones can't tie in find_handler.
void TestServer::on(Route route, Handler handler) {
  std::lock_guard lock(impl_->mu_);
  for (auto& [r, h] : impl_->routes_) {
    if (r.path == route.path && r.method == route.method && r.prefix == route.prefix) {
      h = std::move(handler);
      return;
    }
  }
  impl_->routes_.emplace_back(std::move(route), std::move(handler));
}

void TestServer::on(Route route, Response response) {
  on(std::move(route),
     Handler([response = std::move(response)](const Request&) { return response; }));
}

void TestServer::on(Route route, std::vector<Response> sequence) {
  if (sequence.empty()) throw std::invalid_argument("a response sequence needs a response");
  // Shared because find_handler copies the handler for each request and the copies must advance
  // one counter; atomic because connection threads call them without a lock.
  struct State {
    std::vector<Response> responses;
    std::atomic<std::size_t> next{0};
  };
  auto state = std::make_shared<State>();
  state->responses = std::move(sequence);
  on(std::move(route), Handler([state](const Request&) {
       std::size_t i = state->next.fetch_add(1);
       // Once the sequence runs out, its last response repeats: with three, successive requests
       // get indexes 0, 1, 2, 2.
       return state->responses[std::min(i, state->responses.size() - 1)];
     }));
}

// Returns a snapshot, since connection threads may go on appending.
std::vector<Request> TestServer::requests() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->log_;
}

// Compares the path without its query, so a request for "/a?x=1" counts for "/a".
std::size_t TestServer::count(std::string_view path) const {
  std::lock_guard lock(impl_->mu_);
  return static_cast<std::size_t>(std::count_if(impl_->log_.begin(), impl_->log_.end(),
                                                [&](const Request& r) { return r.path == path; }));
}

void TestServer::clear_log() {
  std::lock_guard lock(impl_->mu_);
  impl_->log_.clear();
}

}  // namespace pagewick_test
