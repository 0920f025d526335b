/*
 * Runs the event bridge thread and shuts the desktop run down in a fixed order.
 */
#include "session.h"

#include "pagewick_core/log.h"

namespace pagewick_app {

void DesktopSession::start_bridge(BridgeCounters* counters) {
  // The thread has its own copy of the state but a reference to the hub, so the hub must outlive
  // this session.
  bridge_ = std::thread([state = state_, &hub = hub_, counters] {
    event_bridge(
        state, [&hub](std::string_view name, std::string_view json) { hub.publish(name, json); }, counters);
  });
}

DesktopSession::~DesktopSession() {
  const auto logger = pagewick_core::log::get("pagewick_app");
  // The crawl ends first, while hub, server and bus are still open for its last events.
  if (state_->running_handle()) {
    logger->info("stopping the running crawl before exit");
    if (!state_->stop_and_wait(crawl_stop_wait_)) {
      logger->warn("the running crawl did not end within {} ms; exiting anyway", crawl_stop_wait_.count());
    }
  }
  hub_.close();
  if (server_) server_->stop();
  state_->bus().close();
  if (bridge_.joinable()) bridge_.join();
}

}  // namespace pagewick_app
