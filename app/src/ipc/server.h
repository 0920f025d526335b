#pragma once
// The loopback transport between the UI and the app: the embedded UI, the
// commands (POST /ipc/<command>), the event stream (GET /events) and the
// shell routes (POST /shell/...), all on 127.0.0.1 behind this launch's token.
//
// One event-driven thread (libmicrohttpd on epoll) reads every connection, so
// idle and slow connections cost a little memory and no thread: a request
// head must come whole within `head_timeout` of the connection's start or its
// last answer, its header block is bounded (431 beyond), and when the
// connections are at their bound the one idle the longest is closed to make
// room. Only a call whose head and body came whole, from the token's holder,
// takes a worker. Event streams wait off the loop until an event comes.
//
// Thread-safe: start() once, then stop() from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "assets.h"
#include "ipc/command_handler.h"
#include "ipc/event_hub.h"
#include "pagewick_core/error.h"
#include "platform/shell.h"

namespace pagewick_app::ipc {

struct ServerOptions {
  std::string token;                         // from make_token()
  CommandHandler commands;                   // every /ipc/<name>
  const assets::AssetTable* assets = nullptr;  // the UI; null serves none
  platform::Dialogs* dialogs = nullptr;      // null: no display, dialogs answer 501
  platform::UrlOpener* opener = nullptr;     // null: links cannot be opened
  int threads = 32;                          // workers for calls (commands, dialogs)
  std::size_t max_body_bytes = 64u << 20;
  std::size_t max_header_bytes = 64u << 10;  // the header block, beyond: 431
  std::size_t max_header_lines = 100;        // header lines, beyond: 431
  std::size_t max_connections = 256;         // the oldest idle one closes for one more
  std::chrono::milliseconds head_timeout{5000};
};

class IpcServer {
 public:
  // Binds 127.0.0.1 on a port the system picks and starts serving on a
  // thread of its own. `hub` and everything the options point at must
  // outlive the server.
  static pagewick_core::Result<std::unique_ptr<IpcServer>> start(ServerOptions options, EventHub& hub);

  ~IpcServer();  // stops
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>/"
  std::string origin_url() const;
  // The address that hands the token to a browser: "http://127.0.0.1:<port>/?t=<token>".
  std::string ready_url() const;

  // Stops accepting, ends the event streams and waits for the requests in
  // flight. Idempotent. The hub is closed by the caller before this.
  void stop();

  struct Impl;  // opaque; public only so the transport's callbacks can name it

 private:
  explicit IpcServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Request text fit for a log line: control characters and backslashes as
// \xNN (so a "%0a" in a path cannot start a forged line), cut at `max_bytes`.
std::string escape_for_log(std::string_view text, std::size_t max_bytes);

// Refused requests logged at most once a second; the ones held back are
// counted into the next line, or into a line of their own by flush().
// Thread-safe.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  void refused(std::string_view what, Clock::time_point now);
  void flush(Clock::time_point now);

 private:
  std::mutex mu_;
  bool logged_ = false;        // guarded by mu_
  Clock::time_point last_;     // guarded by mu_
  std::uint64_t held_ = 0;     // guarded by mu_
};

// The answer of an empty command table.
IpcReply command_not_found(const std::string& name);

}  // namespace pagewick_app::ipc
