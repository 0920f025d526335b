#pragma once
// The loopback transport between the UI and the app: the embedded UI, the
// commands (POST /ipc/<command>), the event stream (GET /events) and the
// shell routes (POST /shell/...), all on 127.0.0.1 behind this launch's token.
//
// Thread-safe: start() once, then stop() from any thread; commands run on the
// server's pool, which is large enough that streams and long commands do not
// starve short ones.

#include <memory>
#include <string>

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
  int threads = 32;
  std::size_t max_body_bytes = 64u << 20;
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

 private:
  struct Impl;
  explicit IpcServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The answer of an empty command table.
IpcReply command_not_found(const std::string& name);

}  // namespace pagewick_app::ipc
