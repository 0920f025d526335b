#pragma once
// Everything the desktop run starts around the application state, stopped in
// reverse order on every way out. A crawl still running at exit is stopped
// and waited for (bounded), so its writer commits its last batch and the
// file is not left marked as running.
//
// One thread only: the main thread builds and destroys it.

#include <chrono>
#include <memory>
#include <thread>

#include "bridge.h"
#include "ipc/event_hub.h"
#include "ipc/server.h"
#include "pagewick_service/state.h"

namespace pagewick_app {

inline constexpr std::chrono::milliseconds kCrawlStopWait{10000};

class DesktopSession {
 public:
  DesktopSession(pagewick_service::state::AppState state, ipc::EventHub& hub,
                 std::chrono::milliseconds crawl_stop_wait = kCrawlStopWait)
      : state_(std::move(state)), hub_(hub), crawl_stop_wait_(crawl_stop_wait) {}
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;
  // Stops a running crawl and waits for it, closes the event streams, stops
  // the server, closes the bus and joins the bridge.
  ~DesktopSession();

  // Starts the event bridge on a thread of its own, feeding the hub.
  void start_bridge(BridgeCounters* counters = nullptr);

  void keep_server(std::unique_ptr<ipc::IpcServer> server) { server_ = std::move(server); }
  ipc::IpcServer& server() { return *server_; }

 private:
  pagewick_service::state::AppState state_;
  ipc::EventHub& hub_;
  const std::chrono::milliseconds crawl_stop_wait_;
  std::unique_ptr<ipc::IpcServer> server_;
  std::thread bridge_;
};

}  // namespace pagewick_app
