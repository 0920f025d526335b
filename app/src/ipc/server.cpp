#include "ipc/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <microhttpd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "ipc/auth.h"
#include "ipc/shell_routes.h"
#include "pagewick_core/log.h"
#include "pagewick_core/rt/thread_pool.h"

namespace pagewick_app::ipc {

using pagewick_core::Error;
using pagewick_core::Result;
using Clock = std::chrono::steady_clock;

namespace {

// A stream that wrote nothing for this long sends a comment line, which keeps
// the client's idle timers quiet.
constexpr auto kStreamPing = std::chrono::seconds(15);
// How often deadlines are looked at: head deadlines, streams whose client
// went away, pings, the refusal count.
constexpr auto kSweepEvery = std::chrono::milliseconds(250);
// Inactivity of a connection in the middle of a request (a body, an answer
// the client reads slowly) before it is closed.
constexpr unsigned kInactivitySeconds = 30;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = pagewick_core::log::get("pagewick_app::ipc");
  return l;
}

struct ResponseFree {
  void operator()(MHD_Response* r) const { MHD_destroy_response(r); }
};
using ResponseHandle = std::unique_ptr<MHD_Response, ResponseFree>;

struct DaemonStop {
  void operator()(MHD_Daemon* d) const { MHD_stop_daemon(d); }
};
using DaemonHandle = std::unique_ptr<MHD_Daemon, DaemonStop>;

// Whether the client takes brotli (a "br" coding whose q is not 0).
bool accepts_brotli(std::string_view value) {
  std::string_view rest = value;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const std::size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (coding.size() != 2 || std::tolower(coding[0]) != 'b' || std::tolower(coding[1]) != 'r') continue;
    if (semi == std::string_view::npos) return true;
    const std::string params(item.substr(semi + 1));
    const std::size_t q = params.find("q=");
    return q == std::string::npos || std::strtod(params.c_str() + q + 2, nullptr) > 0.0;
  }
  return false;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_command_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// One TCP connection, from accept to close. Guarded by Impl::mu.
struct Conn {
  int fd = -1;
  Clock::time_point idle_since;  // accepted, or its last request answered
  bool busy = false;             // a whole head came: a request is being served
  bool evicted = false;          // shut down by us; its close is on the way
};

// One command or shell call: its body, then its answer from a worker.
struct Call {
  std::string route;  // "ipc", "shell", or for a GET "asset" or "events"
  std::string name;
  std::string body;
  bool too_large = false;
  bool started = false;
  IpcReply reply;  // written by the worker before it resumes the connection
};

// One event stream. Owned by its MHD response; registered in Impl::streams
// while it lives. Fields below `mu` of Impl are guarded by it.
struct Stream {
  IpcServer::Impl* impl = nullptr;
  MHD_Connection* connection = nullptr;
  int fd = -1;
  EventHub::Receiver receiver;
  std::string pending;  // a frame only partly written
  std::size_t offset = 0;
  bool greeted = false;
  // guarded by Impl::mu
  bool suspended = false;
  bool wake_ping = false;
  bool wake_pending = false;  // woken while not suspended
  bool gone = false;      // the client closed its end
  bool closing = false;   // the server is stopping
  Clock::time_point last_write = Clock::now();
};

// Whether a request of this method and path needs the token.
bool is_guarded(std::string_view path) {
  return path == "/events" || path == "/ipc" || starts_with(path, "/ipc/") || path == "/shell" ||
         starts_with(path, "/shell/");
}

}  // namespace

std::string escape_for_log(std::string_view text, std::size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 8);
  for (std::size_t i = 0; i < text.size() && i < max_bytes; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > max_bytes) out += "…";
  return out;
}

void RefusalLog::refused(std::string_view what, Clock::time_point now) {
  std::string line;
  {
    std::lock_guard lock(mu_);
    if (logged_ && now - last_ < std::chrono::seconds(1)) {
      ++held_;
      return;
    }
    line = std::string(what);
    if (held_ > 0) line += " (and " + std::to_string(held_) + " more refused requests in the last second)";
    held_ = 0;
    last_ = now;
    logged_ = true;
  }
  logger()->warn("{}", line);
}

void RefusalLog::flush(Clock::time_point now) {
  std::uint64_t held = 0;
  {
    std::lock_guard lock(mu_);
    if (held_ == 0 || now - last_ < std::chrono::seconds(1)) return;
    held = std::exchange(held_, 0);
    last_ = now;
  }
  logger()->warn("{} more refused requests", held);
}

IpcReply command_not_found(const std::string& name) {
  return {400, "text/plain; charset=utf-8", "Command " + name + " not found"};
}

struct IpcServer::Impl {
  Impl(ServerOptions o, EventHub& h)
      : options(std::move(o)),
        hub(h),
        workers(static_cast<std::size_t>(std::max(4, options.threads)), options.max_connections * 2 + 64) {}

  // MHD callbacks (the daemon's thread).
  MHD_Result accept(const sockaddr* addr);
  void connection_event(MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code);
  MHD_Result handle(MHD_Connection* connection, const char* url, const char* method, const char* upload_data,
                    std::size_t* upload_data_size, void** req_cls);
  void completed(MHD_Connection* connection, void** req_cls);
  ssize_t read_stream(Stream& stream, char* buf, std::size_t max);
  void free_stream(Stream* stream);

  MHD_Result queue(MHD_Connection* connection, int status, std::string_view content_type, std::string body,
                   bool guarded);
  MHD_Result refuse(MHD_Connection* connection, int status, std::string_view text, std::string_view method,
                    std::string_view url, std::string_view why);
  MHD_Result serve_asset(MHD_Connection* connection, std::string_view path);
  MHD_Result serve_events(MHD_Connection* connection);
  MHD_Result run_call(MHD_Connection* connection, Call& call);

  // Wakes every stream (an event came, or the server stops).
  void wake_streams(bool closing = false);
  // Resumes `s` through `resume` (after `mu` is released) when suspended, or
  // tells it to look again before suspending. Needs `mu`.
  static void wake(Stream& s, std::vector<MHD_Connection*>& resume);
  void sweep_loop();
  void sweep(Clock::time_point now);

  ServerOptions options;
  EventHub& hub;
  int port = 0;
  RefusalLog refusals;

  std::mutex mu;
  std::unordered_map<MHD_Connection*, Conn*> conns;  // guarded by mu
  std::unordered_set<Stream*> streams;               // guarded by mu

  std::mutex pool_mu;
  bool stopping = false;  // guarded by pool_mu: no call is queued after this
  pagewick_core::rt::ThreadPool workers;

  std::mutex sweep_mu;
  std::condition_variable sweep_cv;
  bool sweep_stop = false;  // guarded by sweep_mu
  std::thread sweeper;

  DaemonHandle daemon;
  std::once_flag stop_once;
};

namespace {

IpcServer::Impl* impl_of(void* cls) { return static_cast<IpcServer::Impl*>(cls); }

void add_hardening_headers(MHD_Response* r, bool guarded) {
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  if (guarded) MHD_add_response_header(r, "Cache-Control", "no-store");
}

struct HeaderScan {
  std::size_t lines = 0;
  std::size_t bytes = 0;
  int hosts = 0;
  int origins = 0;
};

MHD_Result scan_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* scan = static_cast<HeaderScan*>(cls);
  ++scan->lines;
  scan->bytes += std::strlen(key) + (value ? std::strlen(value) : 0) + 4;
  if (strcasecmp(key, "Host") == 0) ++scan->hosts;
  if (strcasecmp(key, "Origin") == 0) ++scan->origins;
  return MHD_YES;
}

std::optional<std::string_view> lookup(MHD_Connection* connection, const char* name) {
  const char* v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

MHD_Result IpcServer::Impl::accept(const sockaddr*) {
  // Full: the connection idle the longest makes room. Only when every
  // connection is in the middle of a request is the new one refused.
  std::lock_guard lock(mu);
  std::size_t live = 0;
  Conn* oldest = nullptr;
  for (auto& [c, conn] : conns) {
    if (conn->evicted) continue;
    ++live;
    if (!conn->busy && (oldest == nullptr || conn->idle_since < oldest->idle_since)) oldest = conn;
  }
  if (live < options.max_connections) return MHD_YES;
  if (oldest == nullptr) {
    refusals.refused("refused a connection: every connection is serving a request", Clock::now());
    return MHD_NO;
  }
  oldest->evicted = true;
  ::shutdown(oldest->fd, SHUT_RDWR);
  return MHD_YES;
}

void IpcServer::Impl::connection_event(MHD_Connection* connection, void** socket_context,
                                       MHD_ConnectionNotificationCode code) {
  std::lock_guard lock(mu);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* conn = new Conn();
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    conn->fd = info != nullptr ? info->connect_fd : -1;
    conn->idle_since = Clock::now();
    *socket_context = conn;
    conns[connection] = conn;
    return;
  }
  // Called before MHD closes the socket, so a sweep holding `mu` never
  // shuts down a descriptor that already belongs to someone else.
  conns.erase(connection);
  delete static_cast<Conn*>(*socket_context);
  *socket_context = nullptr;
}

MHD_Result IpcServer::Impl::queue(MHD_Connection* connection, int status, std::string_view content_type,
                                  std::string body, bool guarded) {
  ResponseHandle r(MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY));
  if (!r) return MHD_NO;
  MHD_add_response_header(r.get(), "Content-Type", std::string(content_type).c_str());
  add_hardening_headers(r.get(), guarded);
  if (status == 405) MHD_add_response_header(r.get(), "Allow", "POST");
  return MHD_queue_response(connection, static_cast<unsigned>(status), r.get());
}

MHD_Result IpcServer::Impl::refuse(MHD_Connection* connection, int status, std::string_view text,
                                   std::string_view method, std::string_view url, std::string_view why) {
  refusals.refused("refused " + escape_for_log(method, 16) + " " + escape_for_log(url, 200) + ": " + std::string(why),
                   Clock::now());
  return queue(connection, status, "text/plain; charset=utf-8", std::string(text), true);
}

MHD_Result IpcServer::Impl::serve_asset(MHD_Connection* connection, std::string_view path) {
  if (options.assets == nullptr || options.assets->assets.empty()) {
    return queue(connection, 503, "text/plain; charset=utf-8", "the user interface is not built into this executable",
                 false);
  }
  auto resolved = assets::resolve(*options.assets, path);
  if (!resolved.has_value()) return queue(connection, 404, "text/plain; charset=utf-8", resolved.error().chain(), false);
  const assets::EmbeddedAsset& asset = *resolved->asset;
  const auto encoding = lookup(connection, "Accept-Encoding");
  const bool brotli = encoding && accepts_brotli(*encoding);
  ResponseHandle r;
  if (brotli) {
    // The table lives as long as the executable: no copy.
    r.reset(MHD_create_response_from_buffer(asset.brotli.size(), const_cast<char*>(asset.brotli.data()),
                                            MHD_RESPMEM_PERSISTENT));
  } else {
    auto plain_bytes = assets::decompress(asset);
    if (!plain_bytes.has_value()) {
      logger()->error("{}", plain_bytes.error().chain());
      return queue(connection, 500, "text/plain; charset=utf-8", plain_bytes.error().chain(), false);
    }
    r.reset(MHD_create_response_from_buffer(plain_bytes->size(), plain_bytes->data(), MHD_RESPMEM_MUST_COPY));
  }
  if (!r) return MHD_NO;
  MHD_add_response_header(r.get(), "Content-Type", std::string(asset.mime).c_str());
  if (brotli) MHD_add_response_header(r.get(), "Content-Encoding", "br");
  MHD_add_response_header(r.get(), "Vary", "Accept-Encoding");
  add_hardening_headers(r.get(), false);
  if (!resolved->content_security_policy.empty()) {
    MHD_add_response_header(r.get(), "Content-Security-Policy", resolved->content_security_policy.c_str());
    MHD_add_response_header(r.get(), "X-Frame-Options", "DENY");
    MHD_add_response_header(r.get(), "Referrer-Policy", "no-referrer");
    MHD_add_response_header(r.get(), "Cache-Control", "no-cache");
  } else if (starts_with(asset.key, "/assets/")) {
    MHD_add_response_header(r.get(), "Cache-Control", "max-age=31536000, immutable");  // names carry a content hash
  }
  return MHD_queue_response(connection, 200, r.get());
}

MHD_Result IpcServer::Impl::serve_events(MHD_Connection* connection) {
  if (!hub.try_open_stream()) return queue(connection, 503, "text/plain; charset=utf-8", "too many event streams", true);
  auto* stream = new Stream{this, connection, -1, hub.subscribe()};
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  stream->fd = info != nullptr ? info->connect_fd : -1;
  {
    std::lock_guard lock(mu);
    streams.insert(stream);
  }
  ResponseHandle r(MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, 16 * 1024,
      [](void* cls, uint64_t, char* buf, std::size_t max) -> ssize_t {
        auto* s = static_cast<Stream*>(cls);
        return s->impl->read_stream(*s, buf, max);
      },
      stream, [](void* cls) {
        auto* s = static_cast<Stream*>(cls);
        s->impl->free_stream(s);
      }));
  if (!r) {
    free_stream(stream);
    return MHD_NO;
  }
  MHD_add_response_header(r.get(), "Content-Type", "text/event-stream");
  add_hardening_headers(r.get(), true);
  return MHD_queue_response(connection, 200, r.get());
}

void IpcServer::Impl::free_stream(Stream* stream) {
  {
    std::lock_guard lock(mu);
    streams.erase(stream);
  }
  hub.close_stream();
  delete stream;
}

ssize_t IpcServer::Impl::read_stream(Stream& s, char* buf, std::size_t max) {
  std::size_t written = 0;
  const auto put = [&](std::string_view bytes) {
    const std::size_t n = std::min(bytes.size(), max - written);
    std::memcpy(buf + written, bytes.data(), n);
    written += n;
    return n;
  };
  bool gone = false;
  bool closing = false;
  bool ping = false;
  {
    std::lock_guard lock(mu);
    gone = s.gone;
    closing = s.closing;
    ping = std::exchange(s.wake_ping, false);
    s.wake_pending = false;
  }
  if (gone) return MHD_CONTENT_READER_END_WITH_ERROR;
  // A comment first, so the client sees the stream open at once; the
  // subscription already holds every event from here on.
  if (!s.greeted) {
    s.greeted = true;
    s.pending = ": connected\n\n";
    s.offset = 0;
  }
  bool ended = false;
  while (written < max) {
    if (s.offset < s.pending.size()) {
      s.offset += put(std::string_view(s.pending).substr(s.offset));
      continue;
    }
    auto got = s.receiver.recv_until(Clock::now());  // never waits: this is the daemon's thread
    if (got.status == pagewick_core::rt::BroadcastStatus::value) {
      s.pending = **got.value;
      s.offset = 0;
    } else if (got.status == pagewick_core::rt::BroadcastStatus::lagged) {
      hub.count_lost(got.lost);
      logger()->warn("an event stream fell behind: {} events lost", got.lost);
    } else {
      ended = got.status == pagewick_core::rt::BroadcastStatus::closed;
      break;
    }
  }
  if (written == 0 && ping) {
    // Keeps the client's idle timers quiet and finds clients that went away.
    s.pending = ": ping\n\n";
    s.offset = put(s.pending);
  }
  if (written > 0) {
    std::lock_guard lock(mu);
    s.last_write = Clock::now();
    return static_cast<ssize_t>(written);
  }
  if (ended || closing) return MHD_CONTENT_READER_END_OF_STREAM;
  // Nothing to send: off the daemon's loop until an event, a ping or a
  // departure wakes it (wake). No MHD call is made under `mu`; a wake that
  // came while this suspended is taken here.
  MHD_suspend_connection(s.connection);
  bool resume_now = false;
  {
    std::lock_guard lock(mu);
    resume_now = std::exchange(s.wake_pending, false) || s.gone || s.closing;
    s.suspended = !resume_now;
  }
  if (resume_now) MHD_resume_connection(s.connection);
  return 0;
}

void IpcServer::Impl::wake(Stream& s, std::vector<MHD_Connection*>& resume) {
  if (s.suspended) {
    s.suspended = false;
    resume.push_back(s.connection);
  } else {
    s.wake_pending = true;
  }
}

void IpcServer::Impl::wake_streams(bool closing) {
  std::vector<MHD_Connection*> resume;
  {
    std::lock_guard lock(mu);
    for (Stream* s : streams) {
      if (closing) s->closing = true;
      wake(*s, resume);
    }
  }
  // A connection taken off `suspended` under the lock stays suspended (and
  // so alive) until this resumes it.
  for (MHD_Connection* c : resume) MHD_resume_connection(c);
}

MHD_Result IpcServer::Impl::run_call(MHD_Connection* connection, Call& call) {
  call.started = true;
  std::unique_lock lock(pool_mu);
  if (stopping) return queue(connection, 503, "text/plain; charset=utf-8", "the application is shutting down", true);
  // The worker may finish before this returns; MHD takes a resume that
  // comes right after the suspend.
  MHD_suspend_connection(connection);
  workers.spawn([this, connection, &call] {
    try {
      if (call.route == "shell") {
        call.reply = shell_request(call.name, call.body, options.dialogs, options.opener);
      } else {
        call.reply = options.commands ? options.commands(call.name, call.body) : command_not_found(call.name);
      }
    } catch (const std::exception& e) {
      logger()->error("{} {} failed: {}", call.route, call.name, e.what());
      call.reply = {500, "application/json",
                    nlohmann::json{{"code", "internal"}, {"message", e.what()}}.dump(
                        -1, ' ', false, nlohmann::json::error_handler_t::replace)};
    } catch (...) {
      call.reply = {500, "application/json", R"({"code":"internal","message":"unknown error"})"};
    }
    MHD_resume_connection(connection);
  });
  return MHD_YES;
}

MHD_Result IpcServer::Impl::handle(MHD_Connection* connection, const char* url_c, const char* method_c,
                                   const char* upload_data, std::size_t* upload_data_size, void** req_cls) {
  if (*req_cls != nullptr) {
    Call& call = *static_cast<Call*>(*req_cls);
    if (*upload_data_size > 0) {
      if (call.body.size() + *upload_data_size > options.max_body_bytes) call.too_large = true;
      if (!call.too_large) call.body.append(upload_data, *upload_data_size);
      *upload_data_size = 0;
      return MHD_YES;
    }
    if (call.too_large) return queue(connection, 413, "text/plain; charset=utf-8", "the request body is too large", true);
    if (call.route == "asset") return serve_asset(connection, call.name);
    if (call.route == "events") return serve_events(connection);
    if (!call.started) return run_call(connection, call);
    return queue(connection, call.reply.status, call.reply.content_type, std::move(call.reply.body), true);
  }

  const std::string_view url = url_c;
  const std::string_view method = method_c;

  HeaderScan scan;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, scan_header, &scan);
  if (scan.lines > options.max_header_lines || scan.bytes > options.max_header_bytes) {
    return refuse(connection, 431, "request header fields too large", method, url, "header block too large");
  }
  // Two Host lines (RFC 9112) or two Origin lines leave it open which one a
  // check read: neither is taken.
  if (scan.hosts > 1 || scan.origins > 1) {
    return refuse(connection, 400, "bad request", method, url, scan.hosts > 1 ? "two Host lines" : "two Origin lines");
  }

  const RequestFacts facts{method, lookup(connection, "Host").value_or(""), lookup(connection, "Origin"),
                           lookup(connection, "Authorization"), lookup(connection, std::string(kCustomHeader).c_str())};
  const bool guarded = is_guarded(url);
  // The page and its assets hold no secret: they only need our exact Host.
  const Verdict verdict = guarded                         ? check_request(facts, port, options.token)
                          : is_our_host(facts.host, port) ? Verdict::allowed
                                                          : Verdict::wrong_host;
  if (verdict != Verdict::allowed) return refuse(connection, 403, "forbidden", method, url, to_string(verdict));
  if (guarded) {
    // The token holder's request: its connection is not taken for idle
    // until the answer is sent. Anyone's page and asset requests stay
    // subject to the head deadline and to eviction, so a stranger who never
    // reads an answer cannot pin connections.
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
      std::lock_guard lock(mu);
      if (auto* conn = static_cast<Conn*>(info->socket_context)) conn->busy = true;
    }
  }

  const bool is_get = method == "GET" || method == "HEAD";
  if (method == "POST" && (starts_with(url, "/ipc/") || starts_with(url, "/shell/"))) {
    auto call = std::make_unique<Call>();
    if (starts_with(url, "/ipc/")) {
      call->route = "ipc";
      call->name = std::string(url.substr(5));
      if (!is_command_name(call->name)) {
        return queue(connection, 400, "text/plain; charset=utf-8", "Command " + call->name + " not found", true);
      }
    } else {
      call->route = "shell";
      call->name = std::string(url.substr(7));
      static const std::unordered_set<std::string_view> kShellRoutes = {"dialog/save", "dialog/open", "dialog/message",
                                                                         "open-url"};
      if (kShellRoutes.count(call->name) == 0) {
        return queue(connection, 404, "text/plain; charset=utf-8", "no such shell route", true);
      }
    }
    if (const auto length = lookup(connection, "Content-Length")) {
      if (std::strtoull(std::string(*length).c_str(), nullptr, 10) > options.max_body_bytes) {
        return queue(connection, 413, "text/plain; charset=utf-8", "the request body is too large", true);
      }
    }
    *req_cls = call.release();
    return MHD_YES;
  }
  if (is_get && (url == "/ipc" || starts_with(url, "/ipc/"))) {
    return queue(connection, 405, "text/plain; charset=utf-8", "commands are called with POST", true);
  }
  // Answered on the next call: a response queued before MHD has taken the
  // whole request closes the connection, and the page's assets should share one.
  if (is_get && (url == "/events" || !guarded)) {
    // A body on a GET is refused rather than read: nobody's bytes are held
    // for a request that needs none.
    if (lookup(connection, "Transfer-Encoding") || lookup(connection, "Content-Length").value_or("0") != "0") {
      return queue(connection, 400, "text/plain; charset=utf-8", "a GET request has no body", guarded);
    }
    auto call = std::make_unique<Call>();
    call->route = url == "/events" ? "events" : "asset";
    call->name = std::string(url);
    *req_cls = call.release();
    return MHD_YES;
  }
  return queue(connection, 404, "text/plain; charset=utf-8", "not found", guarded);
}

void IpcServer::Impl::completed(MHD_Connection* connection, void** req_cls) {
  delete static_cast<Call*>(*req_cls);
  *req_cls = nullptr;
  if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
    std::lock_guard lock(mu);
    if (auto* conn = static_cast<Conn*>(info->socket_context)) {
      conn->busy = false;
      conn->idle_since = Clock::now();
    }
  }
}

void IpcServer::Impl::sweep(Clock::time_point now) {
  std::vector<MHD_Connection*> resume;
  std::unique_lock lock(mu);
  // A head must come whole within the head time-out of the connection's
  // start or its last answer, however slowly its bytes trickle: idle and
  // slow connections hold no worker, and not for long a connection either.
  for (auto& [c, conn] : conns) {
    if (conn->busy || conn->evicted || now - conn->idle_since < options.head_timeout) continue;
    conn->evicted = true;
    if (conn->fd >= 0) ::shutdown(conn->fd, SHUT_RDWR);
  }
  // A suspended stream's socket is not watched by MHD: a client that left
  // shows as readable (end of file) here, and its slot is freed at once.
  std::vector<pollfd> fds;
  std::vector<Stream*> watched;
  for (Stream* s : streams) {
    if (!s->suspended) continue;
    if (s->fd >= 0) {
      fds.push_back({s->fd, POLLIN | POLLRDHUP, 0});
      watched.push_back(s);
    }
  }
  if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      watched[i]->gone = true;
      wake(*watched[i], resume);
    }
  }
  for (Stream* s : streams) {
    if (s->suspended && now - s->last_write >= kStreamPing) {
      s->wake_ping = true;
      wake(*s, resume);
    }
  }
  lock.unlock();
  for (MHD_Connection* c : resume) MHD_resume_connection(c);
}

void IpcServer::Impl::sweep_loop() {
  std::unique_lock lock(sweep_mu);
  while (!sweep_stop) {
    sweep_cv.wait_for(lock, kSweepEvery);
    if (sweep_stop) break;
    lock.unlock();
    const auto now = Clock::now();
    sweep(now);
    refusals.flush(now);
    lock.lock();
  }
}

namespace {

// MHD's own messages (a malformed request, a failed accept) go to our log,
// escaped and counted with the refusals.
void mhd_log(void* cls, const char* format, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, ap);
  std::string_view t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  impl_of(cls)->refusals.refused("transport: " + escape_for_log(t, 300), Clock::now());
}

// Many idle connections need many descriptors; the soft limit is often 1024.
void raise_descriptor_limit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, wanted);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

Result<std::unique_ptr<IpcServer>> IpcServer::start(ServerOptions options, EventHub& hub) {
  if (options.token.empty()) return Error::invalid("the transport needs a token");
  if (options.max_connections < 8) options.max_connections = 8;
  auto impl = std::make_unique<Impl>(std::move(options), hub);
  Impl* raw = impl.get();
  raise_descriptor_limit(raw->options.max_connections * 2 + 1024);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Room above our own limit for the connections that were shut down to make
  // room and whose close the daemon has yet to see.
  const unsigned hard_limit = static_cast<unsigned>(raw->options.max_connections * 2 + 64);
  const unsigned memory_limit =
      static_cast<unsigned>(raw->options.max_header_bytes + raw->options.max_header_bytes / 2 + 16 * 1024);
  raw->daemon.reset(MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0,
      [](void* cls, const sockaddr* a, socklen_t) { return impl_of(cls)->accept(a); }, raw,
      [](void* cls, MHD_Connection* c, const char* url, const char* method, const char*, const char* data,
         std::size_t* size, void** req_cls) { return impl_of(cls)->handle(c, url, method, data, size, req_cls); },
      raw,                                                                           //
      MHD_OPTION_EXTERNAL_LOGGER, &mhd_log, raw,                                     // first, as MHD wants
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),                      //
      MHD_OPTION_CONNECTION_LIMIT, hard_limit,                                       //
      MHD_OPTION_CONNECTION_TIMEOUT, kInactivitySeconds,                             //
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(memory_limit),    //
      MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u,                                         //
      MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1,                                          //
      MHD_OPTION_NOTIFY_COMPLETED,
      +[](void* cls, MHD_Connection* c, void** req_cls, MHD_RequestTerminationCode) {
        impl_of(cls)->completed(c, req_cls);
      },
      raw,  //
      MHD_OPTION_NOTIFY_CONNECTION,
      +[](void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
        impl_of(cls)->connection_event(c, socket_context, code);
      },
      raw,  //
      MHD_OPTION_END));
  if (!raw->daemon) return Error::io("could not listen on 127.0.0.1");
  const MHD_DaemonInfo* info = MHD_get_daemon_info(raw->daemon.get(), MHD_DAEMON_INFO_BIND_PORT);
  raw->port = info != nullptr ? info->port : 0;
  if (raw->port <= 0) return Error::io("could not learn the port the transport listens on");
  hub.set_on_publish([raw] { raw->wake_streams(); });
  raw->sweeper = std::thread([raw] { raw->sweep_loop(); });
  return std::unique_ptr<IpcServer>(new IpcServer(std::move(impl)));
}

IpcServer::IpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

IpcServer::~IpcServer() { stop(); }

int IpcServer::port() const { return impl_->port; }

std::string IpcServer::origin_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }

std::string IpcServer::ready_url() const { return origin_url() + "?t=" + impl_->options.token; }

void IpcServer::stop() {
  std::call_once(impl_->stop_once, [this] {
    Impl& impl = *impl_;
    impl.hub.set_on_publish(nullptr);
    {
      std::lock_guard lock(impl.pool_mu);
      impl.stopping = true;
    }
    // Calls in flight finish and resume their connections; streams end.
    impl.workers.join();
    impl.wake_streams(true);
    {
      std::lock_guard lock(impl.sweep_mu);
      impl.sweep_stop = true;
    }
    impl.sweep_cv.notify_all();
    if (impl.sweeper.joinable()) impl.sweeper.join();
    // A stream resumed just now ends on the daemon's next turn; give it that
    // turn (bounded) before the daemon goes, since stopping it with a
    // suspended connection is not allowed.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(impl.mu);
        if (std::none_of(impl.streams.begin(), impl.streams.end(), [](Stream* s) { return s->suspended; })) break;
      }
      impl.wake_streams(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    impl.daemon.reset();
  });
}

}  // namespace pagewick_app::ipc
